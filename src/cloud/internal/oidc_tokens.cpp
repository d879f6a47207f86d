#include "cloud/internal/oidc_tokens.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>

#include "core/json_bounded.h"
#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::cloud::internal {

namespace {

[[noreturn]] void invalid_id_token() {
    throw AuthError("AUTH_ID_TOKEN_INVALID", "The OIDC ID token is invalid");
}

[[noreturn]] void invalid_response(const std::string& message) {
    throw AuthError("AUTH_TOKEN_RESPONSE_INVALID", message);
}

std::optional<std::string> trimmed_text(const nlohmann::json& object, const char* key) {
    const auto entry = object.find(key);
    if (entry == object.end() || !entry->is_string()) return std::nullopt;
    const std::string_view trimmed = core::strip_blanks(entry->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A time claim: a finite JSON number.
std::optional<double> time_claim(const nlohmann::json& claims, const char* key) {
    const auto entry = claims.find(key);
    if (entry == claims.end() || !entry->is_number()) return std::nullopt;
    const double value = entry->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

bool equal_in_constant_time(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

void check_claims(const nlohmann::json& claims, const IdTokenCheck& check) {
    for (const char* required : {"exp", "iat", "iss", "aud", "sub"})
        if (!claims.contains(required)) invalid_id_token();
    const auto expires = time_claim(claims, "exp");
    const auto issued = time_claim(claims, "iat");
    if (!expires || !issued || *expires <= check.now - ID_TOKEN_LEEWAY_SECONDS) invalid_id_token();
    if (claims.contains("nbf")) {
        const auto not_before = time_claim(claims, "nbf");
        if (!not_before || *not_before > check.now + ID_TOKEN_LEEWAY_SECONDS) invalid_id_token();
    }
    const auto& issuer = claims["iss"];
    if (!issuer.is_string() || issuer.get_ref<const std::string&>() != check.discovery->issuer)
        invalid_id_token();
    const auto& audience = claims["aud"];
    if (audience.is_string()) {
        if (audience.get_ref<const std::string&>() != check.client_id) invalid_id_token();
    } else if (audience.is_array()) {
        const bool texts = std::all_of(audience.begin(), audience.end(),
                                       [](const auto& entry) { return entry.is_string(); });
        if (!texts || std::find(audience.begin(), audience.end(), check.client_id) == audience.end())
            invalid_id_token();
    } else {
        invalid_id_token();
    }
}

}  // namespace

nlohmann::json validate_id_token(const std::string& token, const IdTokenCheck& check) {
    const auto jws = read_compact_jws(token);
    if (!jws) invalid_id_token();
    const auto algorithm = jws->header.find("alg");
    const auto key_id = jws->header.find("kid");
    const auto& allowed = check.discovery->id_token_algorithms;
    if (algorithm == jws->header.end() || !algorithm->is_string() || key_id == jws->header.end() ||
        !key_id->is_string() ||
        std::find(allowed.begin(), allowed.end(), algorithm->get_ref<const std::string&>()) ==
            allowed.end()) {
        throw AuthError("AUTH_ID_TOKEN_INVALID", "The OIDC ID token uses an unsupported signing key");
    }
    const std::string& alg = algorithm->get_ref<const std::string&>();
    const JwkKey key = check.signing_key(key_id->get<std::string>(), alg);
    if (!verify_jws_signature(token, alg, key)) invalid_id_token();
    const auto claims = core::parse_json_bounded(jws->payload);
    if (!claims || !claims->is_object()) invalid_id_token();
    check_claims(*claims, check);
    if (check.nonce) {
        const auto nonce = claims->find("nonce");
        if (nonce == claims->end() || !nonce->is_string() ||
            !equal_in_constant_time(nonce->get_ref<const std::string&>(), *check.nonce)) {
            throw AuthError("AUTH_NONCE_MISMATCH", "The OIDC ID token nonce is invalid");
        }
    }
    const auto& audience = (*claims)["aud"];
    if (audience.is_array() && audience.size() > 1) {
        const auto party = claims->find("azp");
        if (party == claims->end() || !party->is_string() ||
            party->get_ref<const std::string&>() != check.client_id) {
            throw AuthError("AUTH_AUDIENCE_MISMATCH", "The OIDC authorized party is invalid");
        }
    }
    return *claims;
}

TokenResponse tokens_from_payload(const nlohmann::json& payload, const IdTokenCheck& check,
                                  const std::optional<std::string>& previous_refresh_token) {
    TokenResponse response;
    OidcTokens& tokens = response.tokens;
    const auto access = trimmed_text(payload, "access_token");
    if (!access) invalid_response("The OIDC token response has no access token");
    tokens.access_token = *access;

    const auto refresh = trimmed_text(payload, "refresh_token");
    const std::optional<std::string> kept = refresh ? refresh : previous_refresh_token;
    if (!kept)
        throw AuthError("AUTH_REFRESH_TOKEN_MISSING", "The OIDC issuer did not return a refresh token");
    tokens.refresh_token = *kept;

    if (const auto type = payload.find("token_type"); type != payload.end()) {
        const bool empty =
            type->is_null() || (type->is_string() && type->get_ref<const std::string&>().empty());
        const bool bearer =
            type->is_string() &&
            core::ascii_lower(core::strip_blanks(type->get_ref<const std::string&>())) == "bearer";
        if (!empty && !bearer) {
            throw AuthError("AUTH_TOKEN_TYPE_UNSUPPORTED",
                            "The OIDC issuer returned an unsupported token type");
        }
    }

    double expires_in = DEFAULT_EXPIRES_IN_SECONDS;
    if (const auto expiry = payload.find("expires_in"); expiry != payload.end()) {
        std::optional<double> value;
        if (expiry->is_number()) value = expiry->get<double>();
        if (expiry->is_string()) value = core::parse_decimal_number(expiry->get_ref<const std::string&>());
        // "NaN" as numeric text would never be due for a refresh; infinity neither.
        if (!value || !std::isfinite(*value) || *value < 0)
            invalid_response("The OIDC token expiry is invalid");
        expires_in = *value;
    }

    const auto id_token = trimmed_text(payload, "id_token");
    if (!id_token && check.nonce)
        throw AuthError("AUTH_ID_TOKEN_MISSING", "The OIDC issuer did not return an ID token");
    if (id_token) {
        response.claims = validate_id_token(*id_token, check);
        tokens.id_token = id_token;
    }

    if (const auto scope = payload.find("scope"); scope != payload.end() && scope->is_string()) {
        const std::string words = core::collapse_blanks(scope->get_ref<const std::string&>());
        for (std::size_t start = 0; start < words.size();) {
            const std::size_t end = std::min(words.find(' ', start), words.size());
            tokens.scopes.push_back(words.substr(start, end - start));
            start = end + 1;
        }
    } else {
        for (const char* requested : OIDC_SCOPES) tokens.scopes.emplace_back(requested);
    }
    tokens.expires_at = check.now + expires_in;
    tokens.token_type = "Bearer";
    return response;
}

}  // namespace tindrel::cloud::internal
