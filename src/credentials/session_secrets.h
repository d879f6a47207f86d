#pragma once

// Secrets that a credential store refused to keep, held in this process's memory only, so the
// rest of the session still finds what the user entered. Never written anywhere.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tindrel::credentials {

// Safe to use from any thread.
class SessionSecrets {
public:
    void remember(std::string_view service, std::string_view account, std::string_view secret);
    void forget(std::string_view service, std::string_view account);
    std::optional<std::string> find(std::string_view service, std::string_view account) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

}  // namespace tindrel::credentials
