#include <jwt.h>
#include <openssl/crypto.h>

#include <mutex>

#include "cloud/internal/jose.h"
#include "core/base64url.h"
#include "core/json_bounded.h"

namespace tindrel::cloud::internal {

namespace {

struct CheckerDeleter {
    void operator()(jwt_checker_t* checker) const { jwt_checker_free(checker); }
};

// The ten algorithms, as the library names them; none of the others (HMAC, "none", ES256K).
jwt_alg_t library_algorithm(std::string_view name) {
    static constexpr std::pair<std::string_view, jwt_alg_t> ALGORITHMS[] = {
        {"RS256", JWT_ALG_RS256}, {"RS384", JWT_ALG_RS384}, {"RS512", JWT_ALG_RS512},
        {"PS256", JWT_ALG_PS256}, {"PS384", JWT_ALG_PS384}, {"PS512", JWT_ALG_PS512},
        {"ES256", JWT_ALG_ES256}, {"ES384", JWT_ALG_ES384}, {"ES512", JWT_ALG_ES512},
        {"EdDSA", JWT_ALG_EDDSA},
    };
    for (const auto& [text, algorithm] : ALGORITHMS)
        if (text == name) return algorithm;
    return JWT_ALG_INVAL;
}

}  // namespace

bool openssl_backend_selected() {
    // Chosen once, before any key or token reaches the library, whatever JWT_CRYPTO names: the
    // library's selection is process-wide and not safe to change while it is in use.
    static const bool selected = jwt_set_crypto_ops_t(JWT_CRYPTO_OPS_OPENSSL) == 0 &&
                                 jwt_get_crypto_ops_t() == JWT_CRYPTO_OPS_OPENSSL &&
                                 jwt_crypto_ops_supports_jwk() == 1;
    return selected;
}

bool verify_jws_signature(std::string_view token, std::string_view algorithm, const JwkKey& key) {
    const jwt_alg_t library_alg = library_algorithm(algorithm);
    if (library_alg == JWT_ALG_INVAL || key.item() == nullptr || !openssl_backend_selected()) return false;
    const std::unique_ptr<jwt_checker_t, CheckerDeleter> checker(jwt_checker_new());
    if (!checker) return false;
    // The library would judge "exp" and "nbf" by the system clock without leeway; the sign-in
    // judges every claim itself by its own clock, so the library checks the signature only.
    if (jwt_checker_time_leeway(checker.get(), JWT_CLAIM_EXP, -1) != 0 ||
        jwt_checker_time_leeway(checker.get(), JWT_CLAIM_NBF, -1) != 0 ||
        jwt_checker_setkey(checker.get(), library_alg, key.item()) != 0) {
        return false;
    }
    return jwt_checker_verify(checker.get(), std::string(token).c_str()) == 0;
}

std::optional<CompactJws> read_compact_jws(std::string_view token) {
    const std::size_t first = token.find('.');
    const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    const auto header_bytes = core::base64url_decode(token.substr(0, first));
    auto payload = core::base64url_decode(token.substr(first + 1, second - first - 1));
    if (!header_bytes || !payload || !core::base64url_decode(token.substr(second + 1))) return std::nullopt;
    auto header = core::parse_json_bounded(*header_bytes);
    if (!header || !header->is_object()) return std::nullopt;
    return CompactJws{.header = std::move(*header), .payload = std::move(*payload)};
}

std::string token_verifier_version() {
    return std::string("libjwt ") + JWT_VERSION_STRING;
}

std::string token_verifier_backend() {
    return openssl_backend_selected() ? jwt_get_crypto_ops() : "unavailable";
}

std::string crypto_library_version() {
    return OpenSSL_version(OPENSSL_VERSION);
}

}  // namespace tindrel::cloud::internal
