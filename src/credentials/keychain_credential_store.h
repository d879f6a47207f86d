#pragma once

// The platform's credential store through QtKeychain: Secret Service on Linux, Credential
// Manager on Windows, Keychain on macOS. The unencrypted fallback is never used, so a platform
// without a secure store answers "unavailable".
//
// QtKeychain's jobs run on a Qt event loop. Every operation runs on one private thread of the
// process (QtKeychain queues its jobs on an object that must stay in one living thread), and the
// caller waits for its result, so the caller's own event loop is never re-entered. That thread
// needs a QCoreApplication (or QApplication) to exist: without one, every operation answers
// "unavailable" at once.

#include <chrono>

#include "credentials/credential_store.h"

namespace tindrel::credentials {

class KeychainCredentialStore final : public CredentialStore {
public:
    // An operation that has not finished after `timeout` (for instance a store waiting for the
    // user to unlock it) answers "timed out"; until the store has answered it, every later
    // operation of the process answers "timed out" at once instead of queueing behind it.
    explicit KeychainCredentialStore(std::chrono::milliseconds timeout = std::chrono::minutes(2));

    CredentialResult save_secret(std::string_view service, std::string_view account,
                                 std::string_view secret) override;
    CredentialResult load_secret(std::string_view service, std::string_view account) override;
    CredentialResult delete_secret(std::string_view service, std::string_view account) override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace tindrel::credentials
