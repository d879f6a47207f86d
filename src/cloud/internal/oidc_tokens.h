#pragma once

// Reading a token endpoint's answer and checking the ID token in it: the signature with exactly
// the algorithm of its header and a key of the provider's key set, then issuer, audience, times
// (30 s leeway, by the sign-in client's clock), the nonce in constant time and the authorised
// party.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/auth_records.h"
#include "cloud/internal/jose.h"

namespace tindrel::cloud::internal {

inline constexpr double ID_TOKEN_LEEWAY_SECONDS = 30.0;
inline constexpr double DEFAULT_EXPIRES_IN_SECONDS = 300.0;

// The provider's public key for (key id, algorithm); raises AuthError when there is none.
using SigningKeyLookup = std::function<JwkKey(const std::string& key_id, const std::string& algorithm)>;

struct IdTokenCheck {
    const OidcDiscovery* discovery = nullptr;
    std::string client_id{};
    std::optional<std::string> nonce{};  // checked when present
    double now = 0.0;
    SigningKeyLookup signing_key{};
};

// The verified claims of the ID token, or AuthError AUTH_ID_TOKEN_INVALID, AUTH_NONCE_MISMATCH or
// AUTH_AUDIENCE_MISMATCH (or the key lookup's error).
nlohmann::json validate_id_token(const std::string& token, const IdTokenCheck& check);

struct TokenResponse {
    OidcTokens tokens;
    std::optional<nlohmann::json> claims{};  // of a validated ID token
};

// The tokens of an answer. With an expected nonce the answer must carry an ID token. A refresh
// token missing from the answer is the previous one (the provider need not rotate it).
TokenResponse tokens_from_payload(const nlohmann::json& payload, const IdTokenCheck& check,
                                  const std::optional<std::string>& previous_refresh_token);

}  // namespace tindrel::cloud::internal
