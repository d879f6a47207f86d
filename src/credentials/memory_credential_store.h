#pragma once

// A credential store in memory, for tests: it can play an unavailable or a failing store.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "credentials/credential_store.h"

namespace tindrel::credentials {

class InMemoryCredentialStore final : public CredentialStore {
public:
    CredentialResult save_secret(std::string_view service, std::string_view account,
                                 std::string_view secret) override;
    CredentialResult load_secret(std::string_view service, std::string_view account) override;
    CredentialResult delete_secret(std::string_view service, std::string_view account) override;

    // Every operation answers `status` (unavailable or failed) until reset with ok.
    void set_status(CredentialStatus status);
    // Only saves fail with `status` (loads and deletes work), until reset with ok.
    void set_save_status(CredentialStatus status);

    std::optional<std::string> secret(std::string_view service, std::string_view account) const;
    std::size_t size() const;
    // Operations answered so far, of every kind.
    int operation_count() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    CredentialStatus status_ = CredentialStatus::ok;
    CredentialStatus save_status_ = CredentialStatus::ok;
    int operations_ = 0;
};

}  // namespace tindrel::credentials
