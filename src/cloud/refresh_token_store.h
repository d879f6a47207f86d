#pragma once

// The sign-in's refresh token across restarts: kept only in the platform's secure credential
// store, never in a file. When that store cannot be used the token lives in this process's memory
// only, and the store says why (the window then warns that the sign-in lasts until it closes).

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/credential_store.h"

namespace tindrel::cloud {

inline constexpr std::string_view KEYRING_SERVICE = credentials::CREDENTIAL_SERVICE;  // "Tindrel Desktop"

// What the sign-in client needs of a token store.
class RefreshTokenStore {
public:
    virtual ~RefreshTokenStore() = default;
    // The saved token survives a restart. Answers at once (never waits for the platform store).
    virtual bool persistent() const = 0;
    // Why the store is session-only; absent while persistent. Answers at once.
    virtual std::optional<std::string> fallback_reason() const = 0;
    // The token, trimmed; absent when there is none.
    virtual std::optional<std::string> load_refresh_token() = 0;
    // Keeps the token (trimmed); std::invalid_argument "The refresh token cannot be empty" for a
    // blank one, and nothing changes then.
    virtual void save_refresh_token(std::string_view refresh_token) = 0;
    virtual void clear() = 0;
};

// "oidc-refresh-" and the first 32 hexadecimal digits of SHA-256 over the issuer (trimmed, without
// trailing "/"), a line feed and the client id (trimmed): one entry per issuer and client.
std::string credential_username(std::string_view issuer, std::string_view client_id);

// A text trimmed; absent when blank.
std::optional<std::string> clean_token(std::string_view token);

// The store over the platform's credential store. The platform store is accepted when its first
// operation answers (ok, or no entry); any other answer, then or later, makes the store
// session-only for the rest of the run, with the reason naming the answer. No operation raises
// because of the platform store. The platform store is first used by the first operation, never
// by construction or the two properties, so the window's thread never waits for it.
class SecureCredentialStore final : public RefreshTokenStore {
public:
    SecureCredentialStore(std::string_view issuer, std::string_view client_id,
                          credentials::CredentialStore& platform = credentials::default_credential_store());

    const std::string& username() const { return username_; }
    // The platform store's type ("tindrel::credentials::KeychainCredentialStore"), for the self-test.
    std::string backend_name() const;

    bool persistent() const override;
    std::optional<std::string> fallback_reason() const override;
    std::optional<std::string> load_refresh_token() override;
    void save_refresh_token(std::string_view refresh_token) override;
    // Forgets the token and always asks the platform store to delete its entry, also once the
    // store is session-only: an entry written earlier in the run must not sign the user in again
    // at the next start.
    void clear() override;

private:
    enum class Standing { untried, persistent, session_only };

    Standing standing() const;
    void accept();
    void fall_back(credentials::CredentialStatus status);

    credentials::CredentialStore& platform_;
    std::string username_;
    std::recursive_mutex operation_mutex_;  // one operation at a time, platform calls included
    mutable std::mutex state_mutex_;        // the standing and the reason only, never held long
    Standing standing_ = Standing::untried;
    std::optional<std::string> fallback_reason_;
    std::optional<std::string> session_token_;
};

}  // namespace tindrel::cloud
