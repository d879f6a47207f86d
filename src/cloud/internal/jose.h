#pragma once

// JSON Web Signatures of ID tokens, checked with libjwt over OpenSSL: the compact form, public
// keys from JSON Web Keys, and the signature of each of the ten algorithms the sign-in accepts (RSA
// PKCS #1 v1.5 and PSS, ECDSA on P-256, P-384 and P-521 with raw R||S signatures, Ed25519 and
// Ed448). The library only checks signatures here: its claim checks are off, and every claim is
// checked by the sign-in's own code against the client's clock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct jwk_set;
struct jwk_item;

namespace tindrel::cloud::internal {

// Selects the library's OpenSSL backend (once per process); false when it is not there.
bool openssl_backend_selected();

struct JwkSetDeleter {
    void operator()(jwk_set* set) const;
};

// One public key as the signature library holds it (a set of exactly that key).
class JwkKey {
public:
    JwkKey(std::unique_ptr<jwk_set, JwkSetDeleter> set, const jwk_item* item)
        : set_(std::move(set)), item_(item) {}
    const jwk_item* item() const { return item_; }

private:
    std::unique_ptr<jwk_set, JwkSetDeleter> set_;
    const jwk_item* item_;
};

// The public key of a JSON Web Key for that algorithm ("kty" RSA for RS* and PS*, EC on the
// algorithm's curve for ES*, OKP Ed25519 or Ed448 for EdDSA); absent when it does not read as one.
std::optional<JwkKey> jwk_public_key(const nlohmann::json& jwk, std::string_view algorithm);

// True when the compact token's signature is valid for `key` with exactly that algorithm (which
// its header must name). Nothing else of the token is judged.
bool verify_jws_signature(std::string_view token, std::string_view algorithm, const JwkKey& key);

// A token in compact form: three URL-safe Base64 segments joined by ".".
struct CompactJws {
    nlohmann::json header{};  // an object
    std::string payload{};    // the decoded payload bytes, not yet trusted
};

// Absent unless the token has exactly three canonical segments and a header that is a JSON object.
std::optional<CompactJws> read_compact_jws(std::string_view token);

// The token verifier and the cryptography library with their versions, and the verifier's backend
// (for the self-test).
std::string token_verifier_version();
std::string token_verifier_backend();
std::string crypto_library_version();

}  // namespace tindrel::cloud::internal
