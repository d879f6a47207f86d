#pragma once

// The sign-in's exchanges with the OpenID Connect provider: JSON documents (discovery, key set,
// user profile), token form posts and the revocation, each answer read to 1 MiB and parsed with a
// depth bound, every failure an AuthError with the provider call's own code. No redirect is
// followed, and a redirect answer is an error, never a success.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/auth_records.h"
#include "core/environment.h"
#include "core/http/http_client.h"

namespace tindrel::cloud::internal {

// How the sign-in reaches its provider.
struct ProviderChannel {
    const core::http::HttpClient* http = nullptr;
    core::http::ProxyMode proxy = core::http::ProxyMode::direct;
    core::http::HttpTimeouts timeouts{};
    bool allow_insecure_http = false;
    const core::Environment* environment = nullptr;
    // Throws to abort an exchange (the client was closed); the error leaves as thrown.
    std::function<void()> check_cancelled{};
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// GET with "Accept: application/json"; the answer must be a JSON object. Failures carry `code`:
// "The authentication service is unavailable" (transport, retryable), "The authentication
// service returned an error" (status 300 or above, retryable from 500), "The authentication
// service returned invalid JSON", "The authentication service returned an invalid response".
nlohmann::json get_provider_json(const ProviderChannel& channel, const std::string& url,
                                 const std::string& code);

// POST of the fields form-encoded to the token endpoint. AUTH_NETWORK_ERROR for a transport
// failure; AUTH_INVALID_GRANT or AUTH_TOKEN_REQUEST_FAILED for an error answer (the provider's
// error_description, cut to 500 characters, as the message); AUTH_TOKEN_RESPONSE_INVALID when a
// successful answer is not a JSON object.
nlohmann::json post_token_form(const ProviderChannel& channel, const std::string& url,
                               const FormFields& fields);

// The discovered endpoints of the configured issuer (without trailing "/"), checked: the exact
// issuer, valid endpoints, and the ID-token algorithms among the supported ones.
OidcDiscovery parse_discovery(const nlohmann::json& document, const std::string& issuer,
                              bool allow_insecure_http);

// The user of a set of claims: absent without claims or without a non-blank "sub".
std::optional<OidcUser> user_from_claims(const std::optional<nlohmann::json>& claims);

// The profile at the user-info endpoint (absent when none is advertised), as a user.
std::optional<OidcUser> fetch_userinfo(const ProviderChannel& channel, const OidcDiscovery& discovery,
                                       const std::string& access_token);

// Revokes a refresh token; AUTH_LOGOUT_REVOKE_FAILED for an error answer (retryable from 500).
// A transport failure raises core::http::HttpError.
void revoke_refresh_token(const ProviderChannel& channel, const std::string& endpoint,
                          const std::string& token, const std::string& client_id);

}  // namespace tindrel::cloud::internal
