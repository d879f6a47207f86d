/*
 * Turns a JSON Web Key into a key the signature check can use. The algorithm name picks the key
 * type and curves, libjwt parses the key, and the result must match that shape; every refusal is
 * an empty optional.
 */
#include <jwt.h>

#include <algorithm>
#include <array>

#include "cloud/internal/jose.h"

namespace tindrel::cloud::internal {

namespace {

// The key type an algorithm verifies with, and the curves allowed for it (none for RSA).
struct KeyShape {
    jwk_key_type_t type;
    std::array<std::string_view, 2> curves{};  // empty entries are unused
};

std::optional<KeyShape> shape_of(std::string_view algorithm) {
    if (algorithm == "RS256" || algorithm == "RS384" || algorithm == "RS512" || algorithm == "PS256" ||
        algorithm == "PS384" || algorithm == "PS512") {
        return KeyShape{JWK_KEY_TYPE_RSA, {}};
    }
    if (algorithm == "ES256") return KeyShape{JWK_KEY_TYPE_EC, {"P-256"}};
    if (algorithm == "ES384") return KeyShape{JWK_KEY_TYPE_EC, {"P-384"}};
    if (algorithm == "ES512") return KeyShape{JWK_KEY_TYPE_EC, {"P-521"}};
    if (algorithm == "EdDSA") return KeyShape{JWK_KEY_TYPE_OKP, {"Ed25519", "Ed448"}};
    return std::nullopt;
}

// Ties the key to the algorithm's curve: a P-384 key is refused for ES256, though both are EC. A
// null curve name is ruled out before it is compared as text.
bool fits(const jwk_item_t* item, const KeyShape& shape) {
    if (jwks_item_kty(item) != shape.type) return false;
    if (shape.type == JWK_KEY_TYPE_RSA) return true;
    const char* curve = jwks_item_curve(item);
    return curve != nullptr &&
           std::find(shape.curves.begin(), shape.curves.end(), curve) != shape.curves.end();
}

}  // namespace

void JwkSetDeleter::operator()(jwk_set* set) const {
    jwks_free(set);
}

std::optional<JwkKey> jwk_public_key(const nlohmann::json& jwk, std::string_view algorithm) {
    const auto shape = shape_of(algorithm);
    if (!shape || !jwk.is_object() || !openssl_backend_selected()) return std::nullopt;
    const std::string text = jwk.dump();
    std::unique_ptr<jwk_set, JwkSetDeleter> set(jwks_create_strn(text.data(), text.size()));
    // libjwt also reads whole key sets, so the count makes sure that exactly one key came out.
    if (!set || jwks_error_any(set.get()) != 0 || jwks_item_count(set.get()) != 1) return std::nullopt;
    const jwk_item_t* item = jwks_item_get(set.get(), 0);
    if (item == nullptr || jwks_item_error(item) != 0 || !fits(item, *shape)) return std::nullopt;
    // The item points into the set, so both travel together; moving the owner leaves the set where
    // it is.
    return JwkKey(std::move(set), item);
}

}  // namespace tindrel::cloud::internal
