/*
 * Runs an OpenID Connect provider on a free loopback port, for tests of a sign-in client. A code
 * flow starts at /authorize, which stores a grant and redirects with its code; /token checks the
 * code and its PKCE verifier, then mints tokens signed with keys that /jwks publishes. Handlers
 * run on the server's own threads and share the settings, grants, tokens and request log under one
 * mutex, so a test can change behaviour between requests. Stalled requests wait on a condition
 * variable that gives the mutex up, and shutdown has to wake them before it joins the server
 * thread.
 */
#include "support/fake_oidc_provider.h"

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/logging.h"

namespace tindrel::testing {

namespace {

// Lets a unique_ptr own an OpenSSL key, so a key is freed even when building its JWK throws.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// URL-safe Base64 without padding, made with OpenSSL's encoder rather than the program's.
std::string b64url(const std::string& bytes) {
    // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock writes. For 32
    // bytes that is a buffer of 45, of which 44 are text; dropping one "=" leaves 43, the length
    // /authorize checks for.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, which has to go before the padding can be seen at
    // the end.
    out.resize(static_cast<std::size_t>(length));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// The length counts random bytes, not characters: 24 bytes give 32 characters and 16 give 22.
std::string random_text(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return b64url(raw);
}

// Returns the 32 raw digest bytes, not hex, because a PKCE S256 challenge is the Base64 of the raw
// digest.
std::string sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// EVP_PKEY_Q_keygen takes variable arguments whose types depend on the key type: a size_t of bits
// for RSA, a curve name for EC, nothing for the Edwards curves. The cast on 2048 matters, since a
// plain int would be read with the wrong size.
Key generate(const char* type, const char* parameter = nullptr) {
    EVP_PKEY* key = nullptr;
    if (std::string(type) == "RSA") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    } else if (parameter != nullptr) {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, type, parameter);
    } else {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    }
    if (key == nullptr) throw std::runtime_error("fake provider: key generation failed");
    return Key(key);
}

// With a pad the number is written big-endian at that fixed width, zeros in front; without one it
// takes the fewest bytes. JWK wants the first for EC coordinates and the second for the RSA
// modulus and exponent.
std::string bn_bytes(EVP_PKEY* key, const char* name, int pad = 0) {
    // Has to start as null so that OpenSSL allocates the number; the caller then owns it and frees
    // it below.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        throw std::runtime_error("fake provider: no key parameter");
    std::string out(pad > 0 ? static_cast<std::size_t>(pad) : static_cast<std::size_t>(BN_num_bytes(number)),
                    '\0');
    if (pad > 0) {
        BN_bn2binpad(number, reinterpret_cast<unsigned char*>(out.data()), pad);
    } else {
        BN_bn2bin(number, reinterpret_cast<unsigned char*>(out.data()));
    }
    BN_free(number);
    return out;
}

// The private key together with its public half as the JSON entry for /jwks. The kid is held in
// both and has to be the same.
struct SigningKey {
    std::string kid;
    Key key;
    nlohmann::json jwk;
};

// keys() fills this by position, so the order of the members has to match the initializer there.
struct Keys {
    SigningKey rsa;
    SigningKey rsa_other;  // never published
    SigningKey ec256;
    SigningKey ec384;
    SigningKey ec521;
    SigningKey ed25519;
    SigningKey ed448;
    std::string rsa_public_pem;
};

SigningKey rsa_key(const std::string& kid) {
    SigningKey made{kid, generate("RSA"), {}};
    made.jwk = {{"kty", "RSA"},
                {"kid", kid},
                {"use", "sig"},
                {"n", b64url(bn_bytes(made.key.get(), OSSL_PKEY_PARAM_RSA_N))},
                {"e", b64url(bn_bytes(made.key.get(), OSSL_PKEY_PARAM_RSA_E))}};
    return made;
}

// The coordinate is the curve's field size in whole bytes: 32 for P-256, 48 for P-384, and 66 for
// P-521, as 521 bits don't fit in 65. Without the fixed width, a coordinate with a leading zero
// byte would come out short now and then.
SigningKey ec_key(const std::string& kid, const char* curve, const char* jwk_curve, int coordinate) {
    SigningKey made{kid, generate("EC", curve), {}};
    made.jwk = {{"kty", "EC"},
                {"kid", kid},
                {"crv", jwk_curve},
                {"x", b64url(bn_bytes(made.key.get(), OSSL_PKEY_PARAM_EC_PUB_X, coordinate))},
                {"y", b64url(bn_bytes(made.key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, coordinate))}};
    return made;
}

// Edwards keys have one raw public value and no x and y pair. The first call, with a null buffer,
// only asks for its length (32 bytes for Ed25519, 57 for Ed448); the second fills the string.
SigningKey okp_key(const std::string& kid, const char* type, const char* jwk_curve) {
    SigningKey made{kid, generate(type), {}};
    std::size_t length = 0;
    EVP_PKEY_get_raw_public_key(made.key.get(), nullptr, &length);
    std::string raw(length, '\0');
    EVP_PKEY_get_raw_public_key(made.key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    made.jwk = {{"kty", "OKP"}, {"kid", kid}, {"crv", jwk_curve}, {"x", b64url(raw)}};
    return made;
}

// Made once per process: generating RSA keys takes a while.
const Keys& keys() {
    static const Keys made = [] {
        // Both RSA keys carry the kid "rsa-1" on purpose: a token signed by the second names a
        // published key whose signature check then fails.
        Keys k{rsa_key("rsa-1"),
               rsa_key("rsa-1"),
               ec_key("ec256-1", "P-256", "P-256", 32),
               ec_key("ec384-1", "P-384", "P-384", 48),
               ec_key("ec521-1", "P-521", "P-521", 66),
               okp_key("ed25519-1", "ED25519", "Ed25519"),
               okp_key("ed448-1", "ED448", "Ed448"),
               {}};
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, k.rsa.key.get());
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        // The data pointer leads into the BIO's own memory, so the text is copied before the BIO
        // is freed.
        k.rsa_public_pem.assign(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        return k;
    }();
    return made;
}

// Goes by the suffix, so RS384, PS384 and ES384 share SHA-384. Anything that doesn't end in 384 or
// 512 gets SHA-256.
const EVP_MD* digest_of(const std::string& algorithm) {
    if (algorithm.ends_with("384")) return EVP_sha384();
    if (algorithm.ends_with("512")) return EVP_sha512();
    return EVP_sha256();
}

// Signs the input as a JWS needs it for the named algorithm. The key has to suit the algorithm,
// which key_for() sees to.
std::string evp_sign(EVP_PKEY* key, const std::string& algorithm, const std::string& input) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* key_context = nullptr;
    // Ed25519 and Ed448 hash internally, and OpenSSL refuses a digest given for them.
    const EVP_MD* md = algorithm == "EdDSA" ? nullptr : digest_of(algorithm);
    if (EVP_DigestSignInit(context, &key_context, md, nullptr, key) != 1)
        throw std::runtime_error("sign init");
    // RSA keys sign with PKCS #1 v1.5 padding by default, which is right for RS256 and its kin.
    // The PS algorithms need PSS, with the same digest for MGF1 and a salt as long as the digest.
    // The key context belongs to the digest context and is not freed separately.
    if (algorithm.starts_with("PS")) {
        EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, md);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST);
    }
    // The call without a buffer gives the largest possible length. A DER-encoded ECDSA signature
    // is often shorter, so the string is cut to the real length after signing.
    std::size_t length = 0;
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string signature(length, '\0');
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        EVP_MD_CTX_free(context);
        throw std::runtime_error("sign");
    }
    EVP_MD_CTX_free(context);
    signature.resize(length);
    if (!algorithm.starts_with("ES")) return signature;
    // ECDSA signatures of a JWS are raw R||S, not DER.
    const int coordinate = algorithm == "ES256" ? 32 : algorithm == "ES384" ? 48 : 66;
    const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
    std::string raw(2 * static_cast<std::size_t>(coordinate), '\0');
    // R and S are each padded to the coordinate width, as a verifier splits the signature in the
    // middle. ES256 gives 64 bytes, ES384 96 and ES512 132.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), coordinate);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + coordinate,
                 coordinate);
    ECDSA_SIG_free(parsed);
    return raw;
}

// RS and PS algorithms share the one RSA key, and so does a name not listed here. The flag matters
// only for EdDSA, which names two curves with one algorithm.
const SigningKey& key_for(const std::string& algorithm, bool ed448) {
    const Keys& k = keys();
    if (algorithm == "ES256") return k.ec256;
    if (algorithm == "ES384") return k.ec384;
    if (algorithm == "ES512") return k.ec521;
    if (algorithm == "EdDSA") return ed448 ? k.ed448 : k.ed25519;
    return k.rsa;
}

// Reads query and form parameters alike. A missing parameter looks the same as an empty one, which
// the callers' checks refuse or fail to find.
std::string form_value(const httplib::Request& request, const char* name) {
    return request.has_param(name) ? request.get_param_value(name) : std::string();
}

}  // namespace

// The port is set before the server thread starts and stays fixed, so it is read without the lock.
// The settings and everything recorded below them belong to the mutex.
struct FakeOidcProvider::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stall_released;
    bool stopping = false;
    // Goes up with each release. A stalled request waits for it to differ from the value it saw on
    // arrival.
    int stall_generation = 0;
    FakeOidcSettings settings;
    // What /authorize was given, kept for /token to compare. A spent code stays in the map marked
    // as used, so a replay is recognised.
    struct Grant {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        std::string nonce;
        bool used = false;
    };
    std::map<std::string, Grant> codes;
    std::set<std::string> refresh_tokens;
    // Tokens are only added here. Neither a refresh nor a revocation takes an access token back.
    std::set<std::string> access_tokens;
    std::vector<std::string> revoked;
    std::vector<std::string> secrets;
    std::vector<FakeOidcRequest> requests;
    // Stands in for an earlier sign-in's nonce until the first code has been exchanged.
    std::string previous_nonce = "an-earlier-nonce";
    std::string last_redirect;

    std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port) + "/realms/test"; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // A test can set its own clock to move token times without waiting. Reads the settings, so the
    // lock has to be held.
    double now() const {
        return settings.clock
                   ? settings.clock()
                   : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                         .count();
    }

    // Skips empty text, which would turn up in any output searched for these values.
    void remember(const std::string& secret) {
        if (!secret.empty()) secrets.push_back(secret);
    }

    // Called with the lock held.
    std::string mint(const std::string& nonce) const {
        // Builds a good header and claims first, then lets the chosen flaw change them, and signs
        // last. The signature therefore covers the changed values, and a refusal comes from the
        // flaw rather than from a broken signature, unless the signature is itself the flaw.
        const FakeOidcSettings& s = settings;
        std::string algorithm = s.signing_algorithm;
        const SigningKey* signer = &key_for(algorithm, s.eddsa_ed448);
        nlohmann::json header = {{"alg", algorithm}, {"kid", signer->kid}};
        if (!s.type_header.is_null()) header["typ"] = s.type_header;
        const double stamp = now();
        // Times are whole seconds, cut off rather than rounded: at 1000.9 the token has iat 1000
        // and exp 1300.
        nlohmann::json claims = {{"iss", issuer()},
                                 {"sub", s.subject},
                                 {"aud", FAKE_OIDC_CLIENT_ID},
                                 {"exp", static_cast<long long>(stamp) + 300},
                                 {"iat", static_cast<long long>(stamp)},
                                 {"nonce", nonce},
                                 {"name", "Test User"},
                                 {"email", "user@example.test"},
                                 {"preferred_username", "tester"}};
        if (s.not_before_offset) claims["nbf"] = static_cast<long long>(stamp) + *s.not_before_offset;
        switch (s.flaw) {
            case IdTokenFlaw::none:
                break;
            case IdTokenFlaw::wrong_issuer:
                // One slash more is enough, as issuers have to match exactly, character for
                // character.
                claims["iss"] = issuer() + "/";
                break;
            case IdTokenFlaw::wrong_audience:
                claims["aud"] = "another-client";
                break;
            case IdTokenFlaw::expired_31_seconds:
                claims["exp"] = static_cast<long long>(stamp) - 31;
                break;
            case IdTokenFlaw::not_yet_valid:
                claims["nbf"] = static_cast<long long>(stamp) + 31;
                break;
            case IdTokenFlaw::alg_none:
                header["alg"] = "none";
                break;
            case IdTokenFlaw::hs256_with_rsa_public_key:
                // Replaces the whole header, so the configured type header has no effect for this
                // flaw.
                header = {{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "rsa-1"}};
                break;
            case IdTokenFlaw::unknown_key_id:
                header["kid"] = "no-such-key";
                break;
            case IdTokenFlaw::other_key_same_id:
                // The header keeps the kid chosen above. With an RSA algorithm configured that is
                // "rsa-1", which /jwks publishes for the other key.
                signer = &keys().rsa_other;
                algorithm = "RS256";
                header["alg"] = "RS256";
                break;
            case IdTokenFlaw::stale_nonce:
                // The nonce of the exchange before this one; /token moves it on only after
                // minting.
                claims["nonce"] = previous_nonce;
                break;
            case IdTokenFlaw::two_audiences_no_azp:
                claims["aud"] = {FAKE_OIDC_CLIENT_ID, "another-client"};
                break;
            case IdTokenFlaw::two_audiences_azp_ok:
                claims["aud"] = {FAKE_OIDC_CLIENT_ID, "another-client"};
                claims["azp"] = FAKE_OIDC_CLIENT_ID;
                break;
            case IdTokenFlaw::missing_iat:
                claims.erase("iat");
                break;
            case IdTokenFlaw::no_kid:
                header.erase("kid");
                break;
            case IdTokenFlaw::exp_as_text:
                claims["exp"] = std::to_string(static_cast<long long>(stamp) + 300);
                break;
        }
        // Comes after the flaws, so a token minted without a nonce has no such claim whichever
        // flaw is set.
        if (nonce.empty()) claims.erase("nonce");
        const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
        // The closing dot leaves an empty third part, so the token still splits into three.
        if (s.flaw == IdTokenFlaw::alg_none) return input + ".";
        // The HMAC key is the PEM text of the RSA public key. The MAC itself is correct, so the
        // token tests whether a client lets the header pick the algorithm for its key.
        if (s.flaw == IdTokenFlaw::hs256_with_rsa_public_key) {
            unsigned char mac[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            const std::string& secret = keys().rsa_public_pem;
            HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
            return input + "." + b64url(std::string(reinterpret_cast<const char*>(mac), length));
        }
        return input + "." + b64url(evp_sign(signer->key.get(), algorithm, input));
    }

    // Needs the lock, as it adds to the token sets and mints. A first exchange gets a refresh
    // token whenever they are enabled; a refresh gets a new one only when rotation is on as well,
    // and otherwise the client goes on with the one it has.
    nlohmann::json token_answer(const std::optional<std::string>& nonce, bool refreshing) {
        const std::string access = "access-" + random_text(24);
        access_tokens.insert(access);
        remember(access);
        nlohmann::json answer = {{"access_token", access},
                                 {"token_type", "Bearer"},
                                 {"scope", "openid profile email offline_access"}};
        if (!settings.expires_in.is_null()) answer["expires_in"] = settings.expires_in;
        if (settings.return_refresh_token && (!refreshing || settings.rotate_refresh_tokens)) {
            const std::string refresh = "refresh-" + random_text(24);
            refresh_tokens.insert(refresh);
            remember(refresh);
            answer["refresh_token"] = refresh;
        }
        if (!refreshing || settings.id_token_on_refresh) {
            const std::string id_token = mint(nonce.value_or(""));
            remember(id_token);
            answer["id_token"] = id_token;
        }
        return answer;
    }

    // Handlers call this first, so stalled and refused requests are logged too. Only the presence
    // of the Authorization header is kept.
    void record(const httplib::Request& request) {
        requests.push_back({request.method, request.path, request.has_header("Authorization")});
    }

    // The lock is held. True when a stall or a raw answer took the request's place.
    bool answered_otherwise(const httplib::Request& request, httplib::Response& response,
                            std::unique_lock<std::mutex>& lock) {
        if (settings.stalled_path == request.path) {
            // Waiting gives up the mutex, so other requests and the test itself carry on
            // meanwhile. A request that arrived at generation 2 leaves once the count is 3, or
            // when the provider stops, and is answered 503.
            const int generation = stall_generation;
            stall_released.wait(lock, [&] { return stopping || stall_generation != generation; });
            response.status = 503;
            return true;
        }
        // The body goes out as given with status 200, even when it isn't valid JSON. Since this
        // runs before the other checks, it wins over a configured error status.
        const auto raw = settings.raw_answers.find(request.path);
        if (raw == settings.raw_answers.end()) return false;
        response.status = 200;
        response.set_content(raw->second, "application/json");
        return true;
    }

    static void json_answer(httplib::Response& response, int status, const nlohmann::json& body) {
        response.status = status;
        response.set_content(body.dump(), "application/json");
    }

    void routes() {
        server.Get("/realms/test/.well-known/openid-configuration",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       std::unique_lock lock(mutex);
                       record(request);
                       if (answered_otherwise(request, response, lock)) return;
                       if (settings.discovery_status)
                           return json_answer(response, *settings.discovery_status, {{"error", "down"}});
                       // Only the document states the overriding issuer; minted tokens keep the
                       // real one, so the two can be made to disagree.
                       nlohmann::json document = {{"issuer", settings.discovery_issuer.value_or(issuer())},
                                                  {"authorization_endpoint", base() + "/authorize"},
                                                  {"token_endpoint", base() + "/token"},
                                                  {"jwks_uri", base() + "/jwks"}};
                       if (settings.advertise_userinfo) document["userinfo_endpoint"] = base() + "/userinfo";
                       if (settings.advertise_revocation)
                           document["revocation_endpoint"] = base() + "/revoke";
                       if (!settings.algorithms.is_null())
                           document["id_token_signing_alg_values_supported"] = settings.algorithms;
                       json_answer(response, 200, document);
                   });
        // Has no stall or raw answer, unlike the other routes, so a plain lock_guard is enough.
        server.Get("/authorize", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            record(request);
            const std::string redirect = form_value(request, "redirect_uri");
            const std::string challenge = form_value(request, "code_challenge");
            // Accepts just the request the client is expected to send. The 43 characters are what
            // 32 bytes make in unpadded Base64, which for the challenge is a SHA-256 digest.
            const bool valid = form_value(request, "response_type") == "code" &&
                               form_value(request, "client_id") == FAKE_OIDC_CLIENT_ID &&
                               redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback") &&
                               form_value(request, "code_challenge_method") == "S256" &&
                               challenge.size() == 43 && form_value(request, "state").size() == 43 &&
                               form_value(request, "nonce").size() == 43 &&
                               form_value(request, "scope") == "openid profile email offline_access";
            if (!valid) {
                response.status = 400;
                response.set_content("bad authorization request", "text/plain");
                return;
            }
            const std::string code = "code-" + random_text(16);
            codes[code] = Grant{FAKE_OIDC_CLIENT_ID, redirect, challenge, form_value(request, "nonce")};
            remember(code);
            remember(form_value(request, "state"));
            remember(form_value(request, "nonce"));
            remember(challenge);
            // The code needs no escaping, as its prefix and URL-safe Base64 hold only characters
            // allowed in a query.
            last_redirect = redirect + "?code=" + code + "&state=" + form_value(request, "state");
            response.status = 302;
            response.set_header("Location", last_redirect);
        });
        server.Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex);
            record(request);
            if (answered_otherwise(request, response, lock)) return;
            if (settings.token_error_description) {
                return json_answer(
                    response, 400,
                    {{"error", "invalid_request"}, {"error_description", *settings.token_error_description}});
            }
            const nlohmann::json invalid_grant = {{"error", "invalid_grant"},
                                                  {"error_description", "The grant is not valid"}};
            if (form_value(request, "client_id") != FAKE_OIDC_CLIENT_ID)
                return json_answer(response, 401, {{"error", "invalid_client"}});
            const std::string grant = form_value(request, "grant_type");
            if (grant == "authorization_code") {
                const auto found = codes.find(form_value(request, "code"));
                const std::string verifier = form_value(request, "code_verifier");
                // Remembered before the check, so the verifier of a refused exchange is among the
                // secrets too.
                remember(verifier);
                // The missing code is tested first, as the later conditions read the grant. The
                // verifier has to hash to the stored challenge and be 86 characters long, which is
                // 64 bytes in unpadded Base64. A failed try spends the code, so repeating it with
                // the right verifier is refused as well.
                if (found == codes.end() || found->second.used ||
                    found->second.redirect_uri != form_value(request, "redirect_uri") ||
                    b64url(sha256(verifier)) != found->second.challenge || verifier.size() != 86) {
                    if (found != codes.end()) found->second.used = true;  // a replay spends nothing new
                    return json_answer(response, 400, invalid_grant);
                }
                found->second.used = true;
                const std::string nonce = found->second.nonce;
                json_answer(response, 200, token_answer(nonce, false));
                // Set after the answer is minted; earlier, the stale nonce would be the current
                // one and the flaw would vanish.
                previous_nonce = nonce;
                return;
            }
            if (grant == "refresh_token") {
                const std::string token = form_value(request, "refresh_token");
                if (!refresh_tokens.contains(token)) return json_answer(response, 400, invalid_grant);
                // The old token is dropped only when the answer brings a new one, or the client
                // would be left with none.
                if (settings.rotate_refresh_tokens && settings.return_refresh_token)
                    refresh_tokens.erase(token);
                // No nonce belongs to a refresh, so an ID token given here has no nonce claim.
                return json_answer(response, 200, token_answer(std::nullopt, true));
            }
            json_answer(response, 400, {{"error", "unsupported_grant_type"}});
        });
        server.Get("/jwks", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex);
            record(request);
            if (answered_otherwise(request, response, lock)) return;
            if (settings.jwks_status)
                return json_answer(response, *settings.jwks_status, {{"error", "down"}});
            const Keys& k = keys();
            // Leaves out the second RSA key, so tokens it signed can't be verified with what is
            // published.
            json_answer(
                response, 200,
                {{"keys", {k.rsa.jwk, k.ec256.jwk, k.ec384.jwk, k.ec521.jwk, k.ed25519.jwk, k.ed448.jwk}}});
        });
        server.Get("/userinfo", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex);
            record(request);
            if (answered_otherwise(request, response, lock)) return;
            if (settings.userinfo_status)
                return json_answer(response, *settings.userinfo_status, {{"error", "down"}});
            const std::string authorization = request.get_header_value("Authorization");
            // The 7 is the length of "Bearer " with its space. Any access token handed out so far
            // is accepted, whatever lifetime was stated for it.
            if (!authorization.starts_with("Bearer ") || !access_tokens.contains(authorization.substr(7))) {
                return json_answer(response, 401, {{"error", "invalid_token"}});
            }
            json_answer(response, 200,
                        {{"sub", settings.userinfo_subject.value_or(settings.subject)},
                         {"name", "Profile Name"},
                         {"email", "profile@example.test"},
                         {"preferred_username", "profile-user"}});
        });
        server.Post("/revoke", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex);
            record(request);
            if (answered_otherwise(request, response, lock)) return;
            // Records what was sent, known or not. The refresh token is dropped even when the
            // configured status reports a failure.
            revoked.push_back(form_value(request, "token"));
            refresh_tokens.erase(form_value(request, "token"));
            json_answer(response, settings.revocation_status, nlohmann::json::object());
        });
    }
};

// Keys are made first so that no request waits for them, and routes are added before the server
// listens. Binding comes before the thread starts because the issuer and the endpoint addresses
// contain the port. Waiting until the server is ready lets a test connect as soon as the
// constructor returns.
FakeOidcProvider::FakeOidcProvider() : impl_(std::make_unique<Impl>()) {
    (void)keys();
    impl_->routes();
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake provider: cannot listen");
    impl_->thread =
        std::thread(core::logged_thread("fake-oidc", [this] { impl_->server.listen_after_bind(); }));
    impl_->server.wait_until_ready();
}

// Wakes stalled handlers before stopping the server. The server thread waits for its running
// handlers to end, so a handler still stalled would keep the join from returning.
FakeOidcProvider::~FakeOidcProvider() {
    {
        // Changed under the lock so that a handler between checking its condition and going to
        // sleep can't miss the wake-up.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stall_released.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeOidcProvider::port() const {
    return impl_->port;
}
std::string FakeOidcProvider::issuer() const {
    return impl_->issuer();
}
std::string FakeOidcProvider::url(const std::string& path) const {
    return impl_->base() + path;
}

// Returns a copy; changing it has no effect until it is given to set_settings().
FakeOidcSettings FakeOidcProvider::settings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->settings;
}

void FakeOidcProvider::set_settings(FakeOidcSettings settings) {
    std::lock_guard lock(impl_->mutex);
    impl_->settings = std::move(settings);
}

// Changes settings in place as one step, with no request handled in between. The callback runs
// with the lock held, so it must not call a method of this object that locks, such as settings()
// or count(), or it would deadlock.
void FakeOidcProvider::update(const std::function<void(FakeOidcSettings&)>& change) {
    std::lock_guard lock(impl_->mutex);
    change(impl_->settings);
}

// Plays the browser's part at the provider. Redirects aren't followed, so the caller gets the
// callback address with its code and state and decides whether to visit it. The result is empty
// for another origin, a failed connection or a refused request.
std::string FakeOidcProvider::authorize(const std::string& authorization_url) {
    const std::string prefix = impl_->base();
    if (!authorization_url.starts_with(prefix)) return {};
    httplib::Client provider("127.0.0.1", impl_->port);
    provider.set_follow_location(false);
    const auto answer = provider.Get(authorization_url.substr(prefix.size()));
    if (!answer || answer->status != 302) return {};
    return answer->get_header_value("Location");
}

int FakeOidcProvider::visit(const std::string& loopback_url) {
    const std::string host = "http://127.0.0.1:";
    if (!loopback_url.starts_with(host)) return 0;
    const std::size_t slash = loopback_url.find('/', host.size());
    if (slash == std::string::npos) return 0;
    httplib::Client receiver("127.0.0.1", std::stoi(loopback_url.substr(host.size(), slash - host.size())));
    receiver.set_follow_location(false);
    const auto reply = receiver.Get(loopback_url.substr(slash));
    // Zero means that no answer came, or above, that the address was not a loopback one with a
    // path.
    return reply ? reply->status : 0;
}

// A whole sign-in as the browser sees it. Zero covers both a refusal by the provider and a
// callback that can't be reached.
int FakeOidcProvider::browse(const std::string& authorization_url) {
    const std::string location = authorize(authorization_url);
    return location.empty() ? 0 : visit(location);
}

// Stays as it was when a later authorization request is refused, and is empty before the first
// accepted one.
std::string FakeOidcProvider::last_redirect() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_redirect;
}

bool FakeOidcProvider::is_valid_access_token(const std::string& token) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->access_tokens.contains(token);
}

std::vector<std::string> FakeOidcProvider::revoked_tokens() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->revoked;
}

// Later refreshes with tokens issued so far fail with invalid_grant, while access tokens and
// unspent codes keep working.
void FakeOidcProvider::forget_refresh_tokens() {
    std::lock_guard lock(impl_->mutex);
    impl_->refresh_tokens.clear();
}

// A copy in the order the values came up, possibly with repeats, for searching logs and stored
// files.
std::vector<std::string> FakeOidcProvider::secrets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->secrets;
}

void FakeOidcProvider::release_stalls() {
    {
        std::lock_guard lock(impl_->mutex);
        // Frees just the requests waiting now. The stalled path stays set, so the next request for
        // it stalls again at the new count.
        ++impl_->stall_generation;
    }
    impl_->stall_released.notify_all();
}

std::vector<FakeOidcRequest> FakeOidcProvider::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Compares the path without its query, and counts any method and outcome.
int FakeOidcProvider::count(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    int n = 0;
    for (const auto& request : impl_->requests) n += request.path == path ? 1 : 0;
    return n;
}

void FakeOidcProvider::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

// Follows the current settings, flaw included, as /token does. Unlike there, the token is not
// added to the secrets and the previous nonce stays as it is.
std::string FakeOidcProvider::mint_id_token(const std::string& nonce) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->mint(nonce);
}

}  // namespace tindrel::testing
