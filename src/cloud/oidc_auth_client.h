#pragma once

// The desktop sign-in to the cloud service: OpenID Connect's authorization code flow with PKCE
// (S256), a state and a nonce, run in the system browser, the redirect taken by a one-shot
// loopback receiver. The tokens stay in memory; the refresh token also goes to the refresh-token
// store, so a later start restores the session without the browser. Access tokens are handed to
// the cloud API client, refreshed shortly before they expire or after the API answered 401.
//
// Every operation blocks (the window runs them on its cloud pool). An operation lock serialises
// the operations; a state lock guards tokens, user, the waiting receiver and the closed flag and
// is never held across a network call, so session() and is_authenticated() answer at once, also
// while a sign-in waits for the browser. Lock order: operation lock, state lock, the store's own.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/auth_records.h"
#include "cloud/cloud_config.h"
#include "cloud/refresh_token_store.h"
#include "core/environment.h"
#include "core/http/http_client.h"

namespace tindrel::cloud {

class LoopbackReceiver;
namespace internal {
struct ProviderChannel;
struct IdTokenCheck;
}  // namespace internal

// Asks for the URL to be shown in the system browser and reports through `opened`, from any
// thread and at most once, whether that worked. It may also throw. The window hands in one that
// opens the URL on its own thread; the sign-in never waits for the report beyond its callback,
// its time-out or close(). The URL carries the sign-in's state and challenge: never log it.
using BrowserOpener = std::function<void(const std::string& url, std::function<void(bool opened)> opened)>;

struct OidcAuthClientOptions {
    // Default: a SecureCredentialStore over the platform store for the issuer and client id.
    std::shared_ptr<RefreshTokenStore> credential_store{};
    // Default: a client of its own.
    std::shared_ptr<const core::http::HttpClient> http_client{};
    // Without one a sign-in fails with AUTH_BROWSER_OPEN_FAILED.
    BrowserOpener browser_opener{};
    // Seconds since the epoch; the wall clock by default. Token expiry, the key set's cache and
    // the ID token's times are read from it.
    std::function<double()> clock{};
    // Where proxy variables and SSL_CERT_FILE are read; the process environment when absent.
    const core::Environment* environment = nullptr;
};

class OidcAuthClient {
public:
    // `config` defaults to CloudConfig::from_environment(); it is normalized (CloudConfigError).
    explicit OidcAuthClient(std::optional<CloudConfig> config = std::nullopt,
                            OidcAuthClientOptions options = {});
    ~OidcAuthClient();  // close()
    OidcAuthClient(const OidcAuthClient&) = delete;
    OidcAuthClient& operator=(const OidcAuthClient&) = delete;

    const CloudConfig& config() const { return config_; }

    // Absent while no tokens are held; else the user, whether the sign-in persists, and why not.
    std::optional<AuthSession> session() const;
    bool is_authenticated() const;

    // The interactive sign-in in the browser, waiting at most `timeout_seconds` for its callback.
    // A failed sign-in saves and installs nothing.
    AuthSession login(double timeout_seconds = 180.0);
    // The silent sign-in with the stored refresh token; absent when there is none (no request
    // made) or the provider refused it (the stored token is then cleared).
    std::optional<AuthSession> restore();
    // The access-token provider of the cloud API client: restores or refreshes as needed.
    std::optional<std::string> access_token();
    // The refresh-token grant.
    AuthSession refresh();
    // The refresh provider of the cloud API client, after an HTTP 401.
    std::optional<std::string> refresh_access_token();
    // Drops the local session and clears the store before any network call (also after close()),
    // then revokes the refresh token; revocation failures are raised only when `strict`.
    void logout(bool strict = false);
    // Final: cancels a sign-in waiting for the browser (AUTH_CANCELLED) and aborts exchanges in
    // flight; later calls fail with AUTH_CLIENT_CLOSED. A second call does nothing.
    void close();

private:
    void refuse_if_closed() const;
    internal::ProviderChannel channel() const;
    const OidcDiscovery& discover();
    nlohmann::json key_set(const OidcDiscovery& discovery, bool force);
    internal::IdTokenCheck id_token_check(const OidcDiscovery& discovery,
                                          const std::optional<std::string>& nonce);
    AuthSession refresh_with_token(const std::string& refresh_token);
    void drop_tokens();
    std::optional<AuthSession> session_locked() const;
    void open_browser(const std::string& url, const std::shared_ptr<LoopbackReceiver>& receiver);

    CloudConfig config_;
    std::shared_ptr<RefreshTokenStore> store_;
    std::shared_ptr<const core::http::HttpClient> http_;
    BrowserOpener opener_;
    std::function<double()> clock_;
    const core::Environment* environment_;
    core::http::ProxyMode proxy_;

    std::recursive_mutex operation_mutex_;
    mutable std::recursive_mutex state_mutex_;
    std::shared_ptr<LoopbackReceiver> active_receiver_;
    bool closed_ = false;
    std::atomic<bool> closing_{false};  // read by exchanges in flight, which then abort

    // Touched only under the operation lock.
    std::optional<OidcDiscovery> discovery_;
    std::optional<nlohmann::json> jwks_payload_;
    double jwks_cached_at_ = 0.0;

    // Guarded by the state lock.
    std::optional<OidcTokens> tokens_;
    std::optional<OidcUser> user_;
};

// What the self-test reports of the token verifier: libjwt with its version and backend, then
// "cryptography=" and the version OpenSSL reports.
std::string token_verifier_description();

}  // namespace tindrel::cloud
