#include "cloud/oidc_auth_client.h"

#include "cloud/internal/jose.h"
#include "cloud/internal/oidc_provider.h"
#include "cloud/internal/oidc_tokens.h"
#include "cloud/loopback_receiver.h"
#include "core/base64url.h"
#include "core/digest.h"
#include "core/http/url.h"
#include "core/random_id.h"
#include "core/wall_clock.h"

namespace tindrel::cloud {

namespace {

using internal::JwkKey;

constexpr std::size_t STATE_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 32;
constexpr std::size_t VERIFIER_BYTES = 64;

std::string random_url_safe(std::size_t bytes) {
    return core::base64url_encode(core::secure_random_bytes(bytes));
}

// The code challenge of S256: URL-safe Base64 of SHA-256 over the verifier's ASCII bytes.
std::string code_challenge(const std::string& verifier) {
    return core::base64url_encode(core::sha256_bytes(verifier));
}

std::string scope_text() {
    std::string text;
    for (const char* scope : OIDC_SCOPES) text += (text.empty() ? "" : " ") + std::string(scope);
    return text;
}

std::string with_query(const std::string& endpoint, const std::string& query) {
    const auto parts = core::http::split_url(endpoint);
    if (parts && parts->query) {
        const bool open = parts->query->empty() || endpoint.back() == '&';
        return endpoint + (open ? "" : "&") + query;
    }
    return endpoint + "?" + query;
}

bool is_rejected_grant(const AuthError& error) {
    return error.code() == "AUTH_INVALID_GRANT" || error.code() == "AUTH_REFRESH_REJECTED";
}

void finish_receiver(std::recursive_mutex& state_mutex, std::shared_ptr<LoopbackReceiver>& active,
                     const std::shared_ptr<LoopbackReceiver>& receiver) {
    receiver->close();
    std::lock_guard state(state_mutex);
    if (active == receiver) active.reset();
}

JwkKey find_signing_key(const std::function<nlohmann::json(bool force)>& key_set, const std::string& key_id,
                        const std::string& algorithm) {
    // At most two passes: the cached set, then one fetched afresh.
    for (const bool force : {false, true}) {
        const nlohmann::json set = key_set(force);
        const auto keys = set.find("keys");
        if (keys == set.end() || !keys->is_array()) break;
        for (const nlohmann::json& key : *keys) {
            if (!key.is_object()) continue;
            const auto id = key.find("kid");
            if (id == key.end() || !id->is_string() || id->get_ref<const std::string&>() != key_id) continue;
            const auto named = key.find("alg");
            if (named != key.end() && !named->is_null() && *named != algorithm) continue;
            if (auto public_key = internal::jwk_public_key(key, algorithm)) return std::move(*public_key);
        }
    }
    throw AuthError("AUTH_SIGNING_KEY_NOT_FOUND", "The OIDC signing key was not found", true);
}

}  // namespace

std::string token_verifier_description() {
    return "JWS verifier " + internal::token_verifier_version() +
           " (RS, PS, ES, EdDSA), backend=" + internal::token_verifier_backend() +
           ", cryptography=" + internal::crypto_library_version();
}

OidcAuthClient::OidcAuthClient(std::optional<CloudConfig> config, OidcAuthClientOptions options)
    : config_(config ? config->normalized() : CloudConfig::from_environment()),
      store_(std::move(options.credential_store)),
      http_(std::move(options.http_client)),
      opener_(std::move(options.browser_opener)),
      clock_(std::move(options.clock)),
      environment_(options.environment),
      proxy_(trust_environment_proxy_for_url(config_.oidc_issuer) ? core::http::ProxyMode::environment
                                                                  : core::http::ProxyMode::direct) {
    if (!store_)
        store_ = std::make_shared<SecureCredentialStore>(config_.oidc_issuer, config_.oidc_client_id);
    if (!http_) http_ = std::make_shared<const core::http::HttpClient>();
    if (!clock_) clock_ = core::wall_clock_seconds;
}

OidcAuthClient::~OidcAuthClient() {
    close();
}

void OidcAuthClient::refuse_if_closed() const {
    std::lock_guard state(state_mutex_);
    if (closed_) throw AuthError("AUTH_CLIENT_CLOSED", "The authentication client is closed");
}

internal::ProviderChannel OidcAuthClient::channel() const {
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(config_.timeout_seconds * 1000.0));
    return internal::ProviderChannel{
        .http = http_.get(),
        .proxy = proxy_,
        .timeouts = {.connect = timeout, .read = timeout},
        .allow_insecure_http = config_.allow_insecure_http,
        .environment = environment_,
        .check_cancelled =
            [this] {
                if (closing_.load()) throw AuthError("AUTH_CANCELLED", "Authentication was cancelled", true);
            },
    };
}

std::optional<AuthSession> OidcAuthClient::session_locked() const {
    if (!tokens_) return std::nullopt;
    return AuthSession{
        .user = user_, .persistent = store_->persistent(), .storage_warning = store_->fallback_reason()};
}

std::optional<AuthSession> OidcAuthClient::session() const {
    std::lock_guard state(state_mutex_);
    return session_locked();
}

bool OidcAuthClient::is_authenticated() const {
    std::lock_guard state(state_mutex_);
    return tokens_.has_value();
}

void OidcAuthClient::drop_tokens() {
    std::lock_guard state(state_mutex_);
    tokens_.reset();
    user_.reset();
}

const OidcDiscovery& OidcAuthClient::discover() {
    if (discovery_) return *discovery_;
    std::string issuer = config_.oidc_issuer;
    while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
    const nlohmann::json document = internal::get_provider_json(
        channel(), issuer + "/.well-known/openid-configuration", "AUTH_DISCOVERY_FAILED");
    discovery_ = internal::parse_discovery(document, issuer, config_.allow_insecure_http);
    return *discovery_;
}

nlohmann::json OidcAuthClient::key_set(const OidcDiscovery& discovery, bool force) {
    const double now = clock_();
    const double age = now - jwks_cached_at_;
    if (!force && jwks_payload_ && age >= 0.0 && age < JWKS_CACHE_SECONDS) return *jwks_payload_;
    nlohmann::json payload = internal::get_provider_json(channel(), discovery.jwks_uri, "AUTH_JWKS_FAILED");
    jwks_payload_ = payload;
    jwks_cached_at_ = now;
    return payload;
}

internal::IdTokenCheck OidcAuthClient::id_token_check(const OidcDiscovery& discovery,
                                                      const std::optional<std::string>& nonce) {
    return internal::IdTokenCheck{
        .discovery = &discovery,
        .client_id = config_.oidc_client_id,
        .nonce = nonce,
        .now = clock_(),
        .signing_key =
            [this, &discovery](const std::string& key_id, const std::string& algorithm) {
                return find_signing_key([&](bool force) { return key_set(discovery, force); }, key_id,
                                        algorithm);
            },
    };
}

void OidcAuthClient::open_browser(const std::string& url, const std::shared_ptr<LoopbackReceiver>& receiver) {
    const AuthError failed("AUTH_BROWSER_OPEN_FAILED", "Could not open the system browser", true);
    if (!opener_) throw failed;
    std::weak_ptr<LoopbackReceiver> waiting = receiver;
    try {
        opener_(url, [waiting, failed](bool opened) {
            if (opened) return;
            if (const auto target = waiting.lock()) target->deliver(failed);
        });
    } catch (...) {
        throw failed;
    }
}

AuthSession OidcAuthClient::login(double timeout_seconds) {
    std::lock_guard operation(operation_mutex_);
    refuse_if_closed();
    const OidcDiscovery discovery = discover();
    const std::string state = random_url_safe(STATE_BYTES);
    const std::string nonce = random_url_safe(NONCE_BYTES);
    const std::string verifier = random_url_safe(VERIFIER_BYTES);

    auto receiver = std::make_shared<LoopbackReceiver>(state);
    {
        std::lock_guard state_lock(state_mutex_);
        if (closed_) {
            receiver->close();
            throw AuthError("AUTH_CANCELLED", "Authentication was cancelled", true);
        }
        active_receiver_ = receiver;
    }
    AuthorizationCallback callback;
    try {
        const std::string url =
            with_query(discovery.authorization_endpoint,
                       core::http::form_urlencode({{"response_type", "code"},
                                                   {"client_id", config_.oidc_client_id},
                                                   {"redirect_uri", receiver->redirect_uri()},
                                                   {"scope", scope_text()},
                                                   {"state", state},
                                                   {"nonce", nonce},
                                                   {"code_challenge", code_challenge(verifier)},
                                                   {"code_challenge_method", "S256"}}));
        open_browser(url, receiver);
        callback = receiver->wait(timeout_seconds);
    } catch (...) {
        finish_receiver(state_mutex_, active_receiver_, receiver);
        throw;
    }
    finish_receiver(state_mutex_, active_receiver_, receiver);

    if (callback.error) {
        const bool described = callback.error_description && !callback.error_description->empty();
        throw AuthError("AUTHORIZATION_DENIED",
                        described ? *callback.error_description : "Authorization was denied");
    }
    if (!callback.code)
        throw AuthError("AUTH_CALLBACK_INVALID", "The authorization callback did not contain a code");

    const nlohmann::json payload = internal::post_token_form(channel(), discovery.token_endpoint,
                                                             {{"grant_type", "authorization_code"},
                                                              {"client_id", config_.oidc_client_id},
                                                              {"code", *callback.code},
                                                              {"redirect_uri", receiver->redirect_uri()},
                                                              {"code_verifier", verifier}});
    const internal::IdTokenCheck check = id_token_check(discovery, nonce);
    const internal::TokenResponse response = internal::tokens_from_payload(payload, check, std::nullopt);
    std::optional<OidcUser> user = internal::user_from_claims(response.claims);
    if (const auto profile = internal::fetch_userinfo(channel(), discovery, response.tokens.access_token)) {
        if (user && user->subject != profile->subject) {
            throw AuthError("AUTH_SUBJECT_MISMATCH", "OIDC UserInfo belongs to another subject");
        }
        user = profile;
    }
    if (!user) throw AuthError("AUTH_ID_TOKEN_INVALID", "The OIDC ID token is invalid");

    store_->save_refresh_token(response.tokens.refresh_token);
    std::lock_guard state_lock(state_mutex_);
    tokens_ = response.tokens;
    user_ = user;
    return *session_locked();
}

AuthSession OidcAuthClient::refresh_with_token(const std::string& refresh_token) {
    const OidcDiscovery discovery = discover();
    const nlohmann::json payload = internal::post_token_form(channel(), discovery.token_endpoint,
                                                             {{"grant_type", "refresh_token"},
                                                              {"client_id", config_.oidc_client_id},
                                                              {"refresh_token", refresh_token}});
    const internal::IdTokenCheck check = id_token_check(discovery, std::nullopt);
    const internal::TokenResponse response = internal::tokens_from_payload(payload, check, refresh_token);
    const std::optional<OidcUser> token_user = internal::user_from_claims(response.claims);
    std::optional<OidcUser> held_user;
    {
        std::lock_guard state(state_mutex_);
        held_user = user_;
    }
    // Another account's token must not continue this one's session: sign out locally at once.
    if (token_user && held_user && token_user->subject != held_user->subject) {
        drop_tokens();
        store_->clear();
        throw AuthError("AUTH_SUBJECT_MISMATCH", "OIDC UserInfo belongs to another subject");
    }
    store_->save_refresh_token(response.tokens.refresh_token);  // a rotated token must survive
    std::optional<OidcUser> user = token_user ? token_user : held_user;
    if (!user) {
        // Without a user the window would show no account and scope the dialog map to nobody: no
        // tokens are installed then; the saved refresh token stays for a later attempt.
        if (!discovery.userinfo_endpoint) {
            drop_tokens();
            throw AuthError("AUTH_ID_TOKEN_MISSING", "The OIDC issuer did not return an ID token");
        }
        try {
            user = internal::fetch_userinfo(channel(), discovery, response.tokens.access_token);
        } catch (const AuthError&) {
            drop_tokens();
            throw;
        }
    }
    std::lock_guard state(state_mutex_);
    tokens_ = response.tokens;
    user_ = user;
    return *session_locked();
}

std::optional<AuthSession> OidcAuthClient::restore() {
    std::lock_guard operation(operation_mutex_);
    refuse_if_closed();
    const std::optional<std::string> token = store_->load_refresh_token();
    if (!token) return std::nullopt;
    try {
        return refresh_with_token(*token);
    } catch (const AuthError& error) {
        if (!is_rejected_grant(error)) throw;
        store_->clear();
        drop_tokens();
        return std::nullopt;
    }
}

std::optional<std::string> OidcAuthClient::access_token() {
    std::lock_guard operation(operation_mutex_);
    refuse_if_closed();
    if (!is_authenticated() && !restore()) return std::nullopt;
    bool due = false;
    {
        std::lock_guard state(state_mutex_);
        due = tokens_ && tokens_->needs_refresh(clock_());
    }
    if (due) refresh();
    std::lock_guard state(state_mutex_);
    if (!tokens_) return std::nullopt;
    return tokens_->access_token;
}

AuthSession OidcAuthClient::refresh() {
    std::lock_guard operation(operation_mutex_);
    refuse_if_closed();
    std::optional<std::string> token;
    {
        std::lock_guard state(state_mutex_);
        if (tokens_) token = tokens_->refresh_token;
    }
    if (!token) token = store_->load_refresh_token();
    if (!token) throw AuthError("AUTH_REQUIRED", "No refresh token is available");
    try {
        return refresh_with_token(*token);
    } catch (const AuthError& error) {
        if (is_rejected_grant(error)) {
            store_->clear();
            drop_tokens();
        }
        throw;
    }
}

std::optional<std::string> OidcAuthClient::refresh_access_token() {
    std::lock_guard operation(operation_mutex_);
    refresh();
    std::lock_guard state(state_mutex_);
    if (!tokens_) return std::nullopt;
    return tokens_->access_token;
}

void OidcAuthClient::logout(bool strict) {
    std::lock_guard operation(operation_mutex_);
    std::optional<OidcTokens> held;
    {
        std::lock_guard state(state_mutex_);
        held = std::move(tokens_);
        tokens_.reset();
        user_.reset();
    }
    const std::optional<std::string> token =
        held ? std::optional<std::string>(held->refresh_token) : store_->load_refresh_token();
    store_->clear();  // the local sign-out holds before any network call
    if (!token || closing_.load()) return;
    try {
        const OidcDiscovery discovery = discover();
        if (!discovery.revocation_endpoint) return;
        internal::revoke_refresh_token(channel(), *discovery.revocation_endpoint, *token,
                                       config_.oidc_client_id);
    } catch (const AuthError&) {
        if (strict) throw;
    } catch (const core::http::HttpError&) {
        if (strict)
            throw AuthError("AUTH_LOGOUT_REVOKE_FAILED", "The remote session could not be revoked", true);
    }
}

void OidcAuthClient::close() {
    std::shared_ptr<LoopbackReceiver> receiver;
    {
        std::lock_guard state(state_mutex_);
        if (closed_) return;
        closed_ = true;
        closing_.store(true);
        receiver = std::move(active_receiver_);
        active_receiver_.reset();
    }
    if (receiver) receiver->cancel();
}

}  // namespace tindrel::cloud
