#pragma once

// What the desktop sign-in hands around: its error, the signed-in user, the tokens (held in
// memory only; never logged, shown or written anywhere but the refresh token's secure store), the
// session the window reads, and the provider's discovered endpoints.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tindrel::cloud {

inline constexpr const char* OIDC_SCOPES[] = {"openid", "profile", "email", "offline_access"};
inline constexpr const char* SUPPORTED_ID_TOKEN_ALGORITHMS[] = {"RS256", "RS384", "RS512", "ES256", "ES384",
                                                                "ES512", "PS256", "PS384", "PS512", "EdDSA"};
inline constexpr double ACCESS_TOKEN_REFRESH_LEEWAY_SECONDS = 60.0;
inline constexpr double JWKS_CACHE_SECONDS = 300.0;

// A failure of the sign-in, with a stable code the window decides by. Its text is the message.
class AuthError : public std::runtime_error {
public:
    explicit AuthError(std::string code = "AUTH_ERROR", std::string message = "Authentication failed",
                       bool retryable = false);

    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    bool retryable() const { return retryable_; }

private:
    std::string code_;
    std::string message_;
    bool retryable_;
};

struct OidcUser {
    std::string subject{};
    std::string name{};
    std::string email{};
    std::string preferred_username{};
    std::optional<std::string> picture{};

    bool operator==(const OidcUser&) const = default;
};

struct OidcTokens {
    std::string access_token{};
    std::string refresh_token{};
    double expires_at = 0.0;  // seconds since the epoch by the sign-in client's clock
    std::string token_type = "Bearer";
    std::optional<std::string> id_token{};
    std::vector<std::string> scopes{};

    // The token expires within `leeway_seconds` (never less than 0) of `now`.
    bool needs_refresh(double now, double leeway_seconds = ACCESS_TOKEN_REFRESH_LEEWAY_SECONDS) const;
    bool needs_refresh() const;  // by the wall clock
};

struct AuthSession {
    std::optional<OidcUser> user{};
    bool persistent = false;                       // the refresh token survives a restart
    std::optional<std::string> storage_warning{};  // why it does not, when it does not

    bool operator==(const AuthSession&) const = default;
};

struct OidcDiscovery {
    std::string issuer{};
    std::string authorization_endpoint{};
    std::string token_endpoint{};
    std::string jwks_uri{};
    std::optional<std::string> userinfo_endpoint{};
    std::optional<std::string> revocation_endpoint{};
    std::vector<std::string> id_token_algorithms{};
};

// What the browser brought back to the loopback receiver.
struct AuthorizationCallback {
    std::optional<std::string> code{};
    std::optional<std::string> error{};
    std::optional<std::string> error_description{};
};

}  // namespace tindrel::cloud
