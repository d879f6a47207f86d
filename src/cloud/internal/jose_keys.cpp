#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "cloud/internal/jose.h"
#include "core/base64url.h"

namespace tindrel::cloud::internal {

namespace {

struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ParamBuilderDeleter {
    void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct ParamsDeleter {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter>;

// The decoded bytes of a text member.
std::optional<std::string> member_bytes(const nlohmann::json& jwk, const char* name) {
    const auto entry = jwk.find(name);
    if (entry == jwk.end() || !entry->is_string()) return std::nullopt;
    return core::base64url_decode(entry->get_ref<const std::string&>());
}

bool member_is(const nlohmann::json& jwk, const char* name, std::string_view value) {
    const auto entry = jwk.find(name);
    return entry != jwk.end() && entry->is_string() && entry->get_ref<const std::string&>() == value;
}

Bignum bignum_of(const std::string& bytes) {
    return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()), nullptr));
}

EvpKey key_from_params(const char* type, OSSL_PARAM_BLD* builder) {
    const std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(builder));
    const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
    EvpKey key(made);
    // The point (or modulus and exponent) must make a valid public key, not merely parse.
    const KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

EvpKey rsa_key(const nlohmann::json& jwk) {
    if (!member_is(jwk, "kty", "RSA")) return nullptr;
    const auto modulus = member_bytes(jwk, "n");
    const auto exponent = member_bytes(jwk, "e");
    if (!modulus || !exponent || modulus->empty() || exponent->empty()) return nullptr;
    const Bignum n = bignum_of(*modulus);
    const Bignum e = bignum_of(*exponent);
    // An exponent of at least 3, odd and below the modulus.
    if (!n || !e || BN_num_bits(e.get()) < 2 || !BN_is_odd(e.get()) || BN_cmp(e.get(), n.get()) >= 0)
        return nullptr;
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBuilderDeleter> builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return nullptr;
    }
    return key_from_params("RSA", builder.get());
}

struct Curve {
    const char* jwk_name;
    const char* openssl_name;
    std::size_t coordinate_bytes;
};

EvpKey ec_key(const nlohmann::json& jwk, const Curve& curve) {
    if (!member_is(jwk, "kty", "EC") || !member_is(jwk, "crv", curve.jwk_name)) return nullptr;
    const auto x = member_bytes(jwk, "x");
    const auto y = member_bytes(jwk, "y");
    if (!x || !y || x->size() != curve.coordinate_bytes || y->size() != curve.coordinate_bytes)
        return nullptr;
    const std::string point = "\x04" + *x + *y;  // uncompressed
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBuilderDeleter> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.openssl_name, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        return nullptr;
    }
    return key_from_params("EC", builder.get());
}

EvpKey okp_key(const nlohmann::json& jwk) {
    if (!member_is(jwk, "kty", "OKP")) return nullptr;
    const auto x = member_bytes(jwk, "x");
    if (!x) return nullptr;
    int type = 0;
    std::size_t size = 0;
    if (member_is(jwk, "crv", "Ed25519")) {
        type = EVP_PKEY_ED25519;
        size = 32;
    } else if (member_is(jwk, "crv", "Ed448")) {
        type = EVP_PKEY_ED448;
        size = 57;
    } else {
        return nullptr;
    }
    if (x->size() != size) return nullptr;
    return EvpKey(EVP_PKEY_new_raw_public_key(type, nullptr,
                                              reinterpret_cast<const unsigned char*>(x->data()), x->size()));
}

}  // namespace

void EvpKeyDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

EvpKey jwk_public_key(const nlohmann::json& jwk, std::string_view algorithm) {
    if (!jwk.is_object()) return nullptr;
    if (algorithm == "RS256" || algorithm == "RS384" || algorithm == "RS512" || algorithm == "PS256" ||
        algorithm == "PS384" || algorithm == "PS512") {
        return rsa_key(jwk);
    }
    if (algorithm == "ES256") return ec_key(jwk, {"P-256", "prime256v1", 32});
    if (algorithm == "ES384") return ec_key(jwk, {"P-384", "secp384r1", 48});
    if (algorithm == "ES512") return ec_key(jwk, {"P-521", "secp521r1", 66});
    if (algorithm == "EdDSA") return okp_key(jwk);
    return nullptr;
}

}  // namespace tindrel::cloud::internal
