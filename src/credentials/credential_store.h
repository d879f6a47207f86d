#pragma once

// The platform's secure credential store, reached through one small interface so the settings
// (and the cloud sign-in) can be tested against an in-memory store.

#include <string>
#include <string_view>

#include "credentials/session_secrets.h"

namespace tindrel::credentials {

// The service name under which the program keeps every secret.
inline constexpr std::string_view CREDENTIAL_SERVICE = "Tindrel Desktop";

enum class CredentialStatus {
    ok,
    not_found,    // the store works but holds no entry for (service, account)
    unavailable,  // no store, or only one that would keep secrets unencrypted
    failed,       // the store refused or broke off this operation
    timed_out,    // the store did not answer in time (for instance waiting to be unlocked)
};

std::string_view credential_status_name(CredentialStatus status);

struct CredentialResult {
    CredentialStatus status = CredentialStatus::ok;
    std::string secret;  // the loaded secret when status is ok (load only)
    std::string detail;  // the store's own words on a failure; never holds a secret

    bool ok() const { return status == CredentialStatus::ok; }
};

// Synchronous operations; each call finishes before it returns. Implementations are safe to call
// from any thread.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Saves `secret` under (service, account), replacing an older one.
    virtual CredentialResult save_secret(std::string_view service, std::string_view account,
                                         std::string_view secret) = 0;
    // The secret of (service, account): ok with it, or not_found.
    virtual CredentialResult load_secret(std::string_view service, std::string_view account) = 0;
    // Deletes the entry of (service, account); a missing entry is ok.
    virtual CredentialResult delete_secret(std::string_view service, std::string_view account) = 0;

    // What callers keep for the rest of the process because this store refused to save it; the
    // store's own operations neither read nor change it.
    SessionSecrets& session_secrets() { return session_secrets_; }

private:
    SessionSecrets session_secrets_;
};

// The platform store of this process (QtKeychain). See keychain_credential_store.h for what it
// needs from the process.
CredentialStore& default_credential_store();

}  // namespace tindrel::credentials
