/*
 * Carries out the sign-in's calls to the OpenID Connect provider and turns the answers into
 * checked records or AuthErrors. Each call builds its request from the caller's channel, runs it
 * through the bounded exchange and judges the status; where the body matters, it must be a JSON
 * object. Parsing the discovery document sends nothing: it checks a document already fetched, and
 * the user-info call takes its address from the result. No state is kept between calls. The last
 * AuthError argument marks a failure as retryable.
 */
#include "cloud/internal/oidc_provider.h"

#include <algorithm>

#include "cloud/internal/bounded_exchange.h"
#include "core/http/url.h"
#include "core/json_bounded.h"
#include "core/text.h"

namespace tindrel::cloud::internal {

namespace {

using core::http::HttpRequest;

constexpr std::size_t MAX_ERROR_DESCRIPTION_CHARACTERS = 500;

// Gives every call the same proxy, timeouts and cancellation. The callers add body, content type
// or bearer token afterwards, and dereference the channel's client themselves, so it must be set.
HttpRequest request_to(const ProviderChannel& channel, std::string method, const std::string& url) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.proxy = channel.proxy;
    request.environment = channel.environment;
    request.timeouts = channel.timeouts;
    request.allow_insecure_token = channel.allow_insecure_http;
    request.check_cancelled = channel.check_cancelled;
    return request;
}

// Redirects are not followed, so a 302 arrives here as the final status and counts as a failure.
bool is_success(long status) {
    return status >= 200 && status < 300;
}

// A cut-off answer counts as unreadable JSON, so callers need no separate case for it.
std::optional<nlohmann::json> json_of(const BoundedAnswer& answer) {
    if (answer.too_large) return std::nullopt;
    return core::parse_json_bounded(answer.body);
}

bool is_nonblank_text(const nlohmann::json& value) {
    return value.is_string() && !core::strip_blanks(value.get_ref<const std::string&>()).empty();
}

// A missing, non-string or blank member comes back as the same empty string, which lets callers
// test for emptiness alone.
std::string trimmed_text(const nlohmann::json& object, const char* key) {
    const auto entry = object.find(key);
    if (entry == object.end() || !entry->is_string()) return {};
    return std::string(core::strip_blanks(entry->get_ref<const std::string&>()));
}

// http only to these three hosts exactly (other addresses of 127.0.0.0/8 do not pass here).
bool is_plain_http_host(const std::string& host) {
    const std::string lower = core::ascii_lower(host);
    return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

// User info or a non-empty fragment rules out a URL even over https, and the insecure flag does
// not lift that; the flag only admits http to hosts other than the local ones.
bool is_valid_endpoint(const std::string& url, bool allow_insecure_http) {
    const auto parts = core::http::split_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->user_info ||
        (parts->fragment && !parts->fragment->empty())) {
        return false;
    }
    return parts->scheme == "https" || allow_insecure_http || is_plain_http_host(parts->host);
}

// Null counts as absent. An optional endpoint that is present but invalid still throws instead of
// being dropped. With `required` set the result always holds a value, which parse_discovery relies
// on when it dereferences it.
std::optional<std::string> endpoint(const nlohmann::json& document, const char* key, bool required,
                                    bool allow_insecure_http) {
    const auto entry = document.find(key);
    if (entry == document.end() || entry->is_null()) {
        if (required)
            throw AuthError("AUTH_DISCOVERY_INVALID", std::string("OIDC discovery is missing ") + key);
        return std::nullopt;
    }
    if (!entry->is_string() ||
        !is_valid_endpoint(entry->get_ref<const std::string&>(), allow_insecure_http)) {
        throw AuthError("AUTH_DISCOVERY_INVALID", std::string("OIDC discovery contains an invalid ") + key);
    }
    return entry->get<std::string>();
}

}  // namespace

nlohmann::json get_provider_json(const ProviderChannel& channel, const std::string& url,
                                 const std::string& code) {
    BoundedAnswer answer;
    try {
        // Only HttpError is translated below; an exception of another type thrown by
        // check_cancelled passes through to the caller unchanged.
        answer = bounded_exchange(*channel.http, request_to(channel, "GET", url), IDENTITY_BODY_LIMIT);
    } catch (const core::http::HttpError&) {
        throw AuthError(code, "The authentication service is unavailable", true);
    }
    if (!is_success(answer.status)) {
        // A 404 is final, while a 503 is marked as worth another try.
        throw AuthError(code, "The authentication service returned an error", answer.status >= 500);
    }
    const auto document = json_of(answer);
    if (!document) throw AuthError(code, "The authentication service returned invalid JSON");
    if (!document->is_object())
        throw AuthError(code, "The authentication service returned an invalid response");
    return *document;
}

nlohmann::json post_token_form(const ProviderChannel& channel, const std::string& url,
                               const FormFields& fields) {
    HttpRequest request = request_to(channel, "POST", url);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = core::http::form_urlencode(fields);
    BoundedAnswer answer;
    try {
        answer = bounded_exchange(*channel.http, std::move(request), IDENTITY_BODY_LIMIT);
    } catch (const core::http::HttpError&) {
        throw AuthError("AUTH_NETWORK_ERROR", "The authentication service is unavailable", true);
    }
    // Parsed before the status is judged, because an error answer also carries JSON that names the
    // reason.
    const auto body = json_of(answer);
    if (!is_success(answer.status)) {
        const bool object = body && body->is_object();
        // value() throws on anything but an object, so `object` has to be tested first. The null
        // default makes a missing "error" compare unequal.
        const bool invalid_grant = object && body->value("error", nlohmann::json()) == "invalid_grant";
        std::string message = "The OIDC token request was rejected";
        if (object) {
            const auto description = body->find("error_description");
            if (description != body->end() && is_nonblank_text(*description)) {
                // Cut by code points, not bytes, so a multi-byte character is not split. A blank
                // or non-string description leaves the general message in place.
                message = core::first_code_points(description->get_ref<const std::string&>(),
                                                  MAX_ERROR_DESCRIPTION_CHARACTERS);
            }
        }
        throw AuthError(invalid_grant ? "AUTH_INVALID_GRANT" : "AUTH_TOKEN_REQUEST_FAILED", message,
                        answer.status >= 500);
    }
    if (!body || !body->is_object())
        throw AuthError("AUTH_TOKEN_RESPONSE_INVALID", "The OIDC token response is invalid");
    return *body;
}

OidcDiscovery parse_discovery(const nlohmann::json& document, const std::string& issuer,
                              bool allow_insecure_http) {
    const auto named = document.find("issuer");
    // Compared byte for byte: an advertised issuer that differs from the configured one only by a
    // trailing "/" is refused.
    if (named == document.end() || !named->is_string() || named->get_ref<const std::string&>() != issuer) {
        throw AuthError("AUTH_ISSUER_MISMATCH", "OIDC discovery returned an unexpected issuer");
    }
    OidcDiscovery discovery{
        .issuer = issuer,
        .authorization_endpoint = *endpoint(document, "authorization_endpoint", true, allow_insecure_http),
        .token_endpoint = *endpoint(document, "token_endpoint", true, allow_insecure_http),
        .jwks_uri = *endpoint(document, "jwks_uri", true, allow_insecure_http),
        .userinfo_endpoint = endpoint(document, "userinfo_endpoint", false, allow_insecure_http),
        .revocation_endpoint = endpoint(document, "revocation_endpoint", false, allow_insecure_http),
    };
    // Without a usable list every supported algorithm is kept; an empty array keeps none and ends
    // in the error below. The result follows the order of the supported list, not the provider's.
    const auto advertised = document.find("id_token_signing_alg_values_supported");
    for (const char* algorithm : SUPPORTED_ID_TOKEN_ALGORITHMS) {
        const bool named_there =
            advertised == document.end() || !advertised->is_array() ||
            std::find(advertised->begin(), advertised->end(), algorithm) != advertised->end();
        if (named_there) discovery.id_token_algorithms.emplace_back(algorithm);
    }
    if (discovery.id_token_algorithms.empty()) {
        throw AuthError("AUTH_ALGORITHM_UNSUPPORTED",
                        "The OIDC issuer does not advertise a supported signing algorithm");
    }
    return discovery;
}

// The subject is kept exactly as sent, surrounding blanks included, while the other texts are
// trimmed.
std::optional<OidcUser> user_from_claims(const std::optional<nlohmann::json>& claims) {
    if (!claims || !claims->is_object()) return std::nullopt;
    const auto subject = claims->find("sub");
    if (subject == claims->end() || !is_nonblank_text(*subject)) return std::nullopt;
    OidcUser user{.subject = subject->get<std::string>(), .name = trimmed_text(*claims, "name")};
    user.preferred_username = trimmed_text(*claims, "preferred_username");
    user.email = trimmed_text(*claims, "email");
    // The first non-empty text wins: with a blank name, no preferred_username and an email, the
    // email becomes the name. The subject ends the chain, so the name is never empty.
    if (user.name.empty()) user.name = user.preferred_username;
    if (user.name.empty()) user.name = user.email;
    if (user.name.empty()) user.name = user.subject;
    if (std::string picture = trimmed_text(*claims, "picture"); !picture.empty())
        user.picture = std::move(picture);
    return user;
}

// An absent result means only that no endpoint is advertised; a profile without a usable subject
// throws instead, so callers can tell the two apart.
std::optional<OidcUser> fetch_userinfo(const ProviderChannel& channel, const OidcDiscovery& discovery,
                                       const std::string& access_token) {
    if (!discovery.userinfo_endpoint) return std::nullopt;
    HttpRequest request = request_to(channel, "GET", *discovery.userinfo_endpoint);
    request.bearer_token = access_token;
    constexpr const char* unavailable = "Could not load the authenticated user profile";
    BoundedAnswer answer;
    try {
        answer = bounded_exchange(*channel.http, std::move(request), IDENTITY_BODY_LIMIT);
    } catch (const core::http::HttpError&) {
        throw AuthError("AUTH_USERINFO_FAILED", unavailable, true);
    }
    if (!is_success(answer.status))
        throw AuthError("AUTH_USERINFO_FAILED", unavailable, answer.status >= 500);
    const auto profile = json_of(answer);
    if (!profile || !profile->is_object())
        throw AuthError("AUTH_USERINFO_FAILED", "The OIDC user profile is invalid");
    // Reuses the claim rules, so a profile gets the same name fallbacks as any other set of
    // claims.
    auto user = user_from_claims(profile);
    if (!user) throw AuthError("AUTH_USERINFO_FAILED", "The OIDC user profile has no subject");
    return user;
}

// Unlike the other calls, this one lets HttpError through, so callers must handle both error
// types.
void revoke_refresh_token(const ProviderChannel& channel, const std::string& endpoint,
                          const std::string& token, const std::string& client_id) {
    HttpRequest request = request_to(channel, "POST", endpoint);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = core::http::form_urlencode(
        {{"token", token}, {"token_type_hint", "refresh_token"}, {"client_id", client_id}});
    const BoundedAnswer answer = bounded_exchange(*channel.http, std::move(request), IDENTITY_BODY_LIMIT);
    // The status alone decides and the body is never parsed: a 200 whose body went beyond the
    // bound still counts as revoked.
    if (!is_success(answer.status)) {
        throw AuthError("AUTH_LOGOUT_REVOKE_FAILED", "The remote session could not be revoked",
                        answer.status >= 500);
    }
}

}  // namespace tindrel::cloud::internal
