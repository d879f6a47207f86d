#pragma once

// An OpenID Connect provider on the loopback interface for tests and benchmarks: cpp-httplib on
// 127.0.0.1 at a free port, with keys made for the run (RSA 2048, EC on P-256, P-384 and P-521,
// Ed25519 and Ed448) and tokens signed through OpenSSL's EVP calls, never through the code under
// test. It serves:
//   GET  {issuer}/.well-known/openid-configuration   discovery
//   GET  /authorize   checks client id, redirect URI and an S256 challenge; 302 to the redirect URI
//   POST /token       one-time codes with their PKCE verifier, refresh with or without rotation
//   GET  /jwks        the public keys
//   GET  /userinfo    the profile of a bearer access token
//   POST /revoke      records revoked refresh tokens
// Answers are switched per test through FakeOidcSettings, and broken ID tokens of every kind are
// minted on request. Every secret it hands out is remembered, so a test can prove none reached a
// log.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tindrel::testing {

inline constexpr const char* FAKE_OIDC_CLIENT_ID = "tindrel-desktop";

// What is wrong with the ID tokens the provider mints.
enum class IdTokenFlaw {
    none,
    wrong_issuer,
    wrong_audience,
    expired_31_seconds,
    not_yet_valid,
    alg_none,
    hs256_with_rsa_public_key,
    unknown_key_id,
    other_key_same_id,  // signed by another RSA key under the published key id
    stale_nonce,        // the nonce of an earlier sign-in
    two_audiences_no_azp,
    two_audiences_azp_ok,
    missing_iat,
    no_kid,
    exp_as_text,
};

struct FakeOidcSettings {
    // The issuer the discovery document names (the real one when absent).
    std::optional<std::string> discovery_issuer{};
    // "id_token_signing_alg_values_supported"; omitted when null.
    nlohmann::json algorithms = nlohmann::json::array(
        {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA"});
    // The algorithm (and so the key) the ID tokens are signed with.
    std::string signing_algorithm = "RS256";
    // Sign EdDSA tokens with the Ed448 key instead of the Ed25519 one.
    bool eddsa_ed448 = false;
    IdTokenFlaw flaw = IdTokenFlaw::none;
    // The "typ" header of the ID tokens: omitted when null, else this value as it stands.
    nlohmann::json type_header = "JWT";
    // An "nbf" claim this many seconds after the tokens' stamp (none when absent).
    std::optional<long long> not_before_offset{};
    // "expires_in" of token answers: absent when null, else this value (a number or a text).
    nlohmann::json expires_in = 300;
    bool return_refresh_token = true;
    bool rotate_refresh_tokens = true;
    bool id_token_on_refresh = true;
    // Every token request fails with 400 invalid_request and this description.
    std::optional<std::string> token_error_description{};
    // The subject the user-info endpoint answers with (the ID token's when absent).
    std::optional<std::string> userinfo_subject{};
    // The subject of the ID tokens.
    std::string subject = "user-1";
    bool advertise_userinfo = true;
    bool advertise_revocation = true;
    int revocation_status = 200;
    // The discovery document, the key set or the user-info fail with this status when set.
    std::optional<int> discovery_status{};
    std::optional<int> jwks_status{};
    std::optional<int> userinfo_status{};
    // Paths (as requested, e.g. "/token") answered 200 with this body as it stands, in place of
    // their real answer: broken or partial documents.
    std::map<std::string, std::string> raw_answers{};
    // A path whose requests are accepted and never answered, until release_stalls() or the end.
    std::optional<std::string> stalled_path{};
    // Seconds since the epoch the tokens are stamped with; the wall clock when absent.
    std::function<double()> clock{};
};

struct FakeOidcRequest {
    std::string method{};
    std::string path{};
    bool had_authorization = false;
};

class FakeOidcProvider {
public:
    FakeOidcProvider();
    ~FakeOidcProvider();
    FakeOidcProvider(const FakeOidcProvider&) = delete;
    FakeOidcProvider& operator=(const FakeOidcProvider&) = delete;

    int port() const;
    // "http://127.0.0.1:{port}/realms/test"
    std::string issuer() const;
    std::string url(const std::string& path) const;

    FakeOidcSettings settings() const;
    void set_settings(FakeOidcSettings settings);
    void update(const std::function<void(FakeOidcSettings&)>& change);

    // The browser's part of a sign-in: GET the authorization URL, take the provider's redirect and
    // GET it at the loopback receiver. Returns the receiver's status (0 when nothing answered).
    int browse(const std::string& authorization_url);
    // The two halves: the provider's redirect for an authorization URL (empty when it refused),
    // and a GET of any loopback URL (the receiver's status, 0 when nothing answered).
    std::string authorize(const std::string& authorization_url);
    static int visit(const std::string& loopback_url);
    // The last redirect the provider made (the receiver's callback URL with code and state).
    std::string last_redirect() const;

    // Access tokens that are valid now; revoked refresh tokens.
    bool is_valid_access_token(const std::string& token) const;
    std::vector<std::string> revoked_tokens() const;
    // Makes every refresh token given out so far unknown (a revoked grant).
    void forget_refresh_tokens();
    // Every secret handed out or received: codes, tokens, states, nonces, verifiers, challenges.
    std::vector<std::string> secrets() const;

    // Ends every stalled request (with a 503).
    void release_stalls();

    std::vector<FakeOidcRequest> requests() const;
    int count(const std::string& path) const;
    void clear_requests();

    // An ID token as the provider would mint it now, for a nonce.
    std::string mint_id_token(const std::string& nonce) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tindrel::testing
