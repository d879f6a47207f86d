#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "cloud/internal/jose.h"
#include "core/base64url.h"
#include "core/json_bounded.h"

namespace tindrel::cloud::internal {

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct EcdsaSignatureDeleter {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

enum class Family { rsa_pkcs1, rsa_pss, ecdsa, eddsa };

struct Algorithm {
    Family family;
    const EVP_MD* digest;        // null for EdDSA
    int curve = 0;               // the key's curve for ECDSA
    std::size_t coordinate = 0;  // bytes of R and of S for ECDSA
};

std::optional<Algorithm> algorithm_of(std::string_view name) {
    if (name == "RS256") return Algorithm{Family::rsa_pkcs1, EVP_sha256()};
    if (name == "RS384") return Algorithm{Family::rsa_pkcs1, EVP_sha384()};
    if (name == "RS512") return Algorithm{Family::rsa_pkcs1, EVP_sha512()};
    if (name == "PS256") return Algorithm{Family::rsa_pss, EVP_sha256()};
    if (name == "PS384") return Algorithm{Family::rsa_pss, EVP_sha384()};
    if (name == "PS512") return Algorithm{Family::rsa_pss, EVP_sha512()};
    if (name == "ES256") return Algorithm{Family::ecdsa, EVP_sha256(), NID_X9_62_prime256v1, 32};
    if (name == "ES384") return Algorithm{Family::ecdsa, EVP_sha384(), NID_secp384r1, 48};
    if (name == "ES512") return Algorithm{Family::ecdsa, EVP_sha512(), NID_secp521r1, 66};
    if (name == "EdDSA") return Algorithm{Family::eddsa, nullptr};
    return std::nullopt;
}

bool key_fits(const Algorithm& algorithm, EVP_PKEY* key) {
    switch (algorithm.family) {
        case Family::rsa_pkcs1:
        case Family::rsa_pss:
            return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
        case Family::ecdsa: {
            if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
            char group[64] = {};
            std::size_t length = 0;
            if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length) != 1) return false;
            return OBJ_sn2nid(group) == algorithm.curve || OBJ_txt2nid(group) == algorithm.curve ||
                   EC_curve_nist2nid(group) == algorithm.curve;
        }
        case Family::eddsa:
            return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ||
                   EVP_PKEY_get_base_id(key) == EVP_PKEY_ED448;
    }
    return false;
}

// A raw R||S signature as the DER form OpenSSL verifies; absent when it has the wrong length.
std::optional<std::string> ecdsa_der(std::string_view raw, std::size_t coordinate) {
    if (raw.size() != 2 * coordinate) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(coordinate), nullptr);
    BIGNUM* s = BN_bin2bn(bytes + coordinate, static_cast<int>(coordinate), nullptr);
    const std::unique_ptr<ECDSA_SIG, EcdsaSignatureDeleter> signature(ECDSA_SIG_new());
    if (!signature || r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(signature.get(), &der);
    if (length <= 0) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

}  // namespace

bool verify_jws_signature(std::string_view algorithm_name, EVP_PKEY* key, std::string_view signing_input,
                          std::string_view signature) {
    const auto algorithm = algorithm_of(algorithm_name);
    if (!algorithm || key == nullptr || !key_fits(*algorithm, key)) return false;
    std::string der;
    if (algorithm->family == Family::ecdsa) {
        const auto converted = ecdsa_der(signature, algorithm->coordinate);
        if (!converted) return false;
        der = *converted;
        signature = der;
    }
    const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* key_context = nullptr;
    if (!context || EVP_DigestVerifyInit(context.get(), &key_context, algorithm->digest, nullptr, key) != 1)
        return false;
    if (algorithm->family == Family::rsa_pss) {
        // RFC 7518: MGF1 with the same hash, a salt as long as the hash.
        if (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, algorithm->digest) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) != 1) {
            return false;
        }
    } else if (algorithm->family == Family::rsa_pkcs1) {
        if (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1) return false;
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(signing_input.data()),
                            signing_input.size()) == 1;
}

std::optional<CompactJws> read_compact_jws(std::string_view token) {
    const std::size_t first = token.find('.');
    const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    const auto header_bytes = core::base64url_decode(token.substr(0, first));
    auto payload = core::base64url_decode(token.substr(first + 1, second - first - 1));
    auto signature = core::base64url_decode(token.substr(second + 1));
    if (!header_bytes || !payload || !signature) return std::nullopt;
    auto header = core::parse_json_bounded(*header_bytes);
    if (!header || !header->is_object()) return std::nullopt;
    return CompactJws{.header = std::move(*header),
                      .payload = std::move(*payload),
                      .signature = std::move(*signature),
                      .signing_input = std::string(token.substr(0, second))};
}

std::string crypto_library_version() {
    return OpenSSL_version(OPENSSL_VERSION);
}

}  // namespace tindrel::cloud::internal
