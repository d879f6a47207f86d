#pragma once

// JSON Web Signatures of ID tokens, checked with OpenSSL: the compact form, public keys from JSON
// Web Keys, and the signature of each of the ten algorithms the sign-in accepts (RSA PKCS #1 v1.5
// and PSS, ECDSA on P-256, P-384 and P-521 with raw R||S signatures, Ed25519 and Ed448).

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tindrel::cloud::internal {

struct EvpKeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

// The public key of a JSON Web Key for that algorithm ("kty" RSA for RS* and PS*, EC on the
// algorithm's curve for ES*, OKP Ed25519 or Ed448 for EdDSA); null when it does not read as one.
EvpKey jwk_public_key(const nlohmann::json& jwk, std::string_view algorithm);

// True when `signature` is a valid signature of `signing_input` by `key` with exactly that
// algorithm.
bool verify_jws_signature(std::string_view algorithm, EVP_PKEY* key, std::string_view signing_input,
                          std::string_view signature);

// A token in compact form: three URL-safe Base64 segments joined by ".".
struct CompactJws {
    nlohmann::json header{};      // an object
    std::string payload{};        // the decoded payload bytes, not yet trusted
    std::string signature{};      // the decoded signature bytes
    std::string signing_input{};  // the first two segments as sent
};

// Absent unless the token has exactly three canonical segments and a header that is a JSON object.
std::optional<CompactJws> read_compact_jws(std::string_view token);

// "OpenSSL 3.x.y ..." as the library reports its version (for the self-test).
std::string crypto_library_version();

}  // namespace tindrel::cloud::internal
