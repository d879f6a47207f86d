/*
 * Builds the requests to the hub and turns their failures into errors a user can act on.
 * fetch_json shows the usual path: request fills in the shared settings, guarded runs the transfer
 * and converts transport errors, check_status judges the answer, and only then is the body parsed.
 * Texts pass through scrubbed before they are thrown, since a URL or a peer's message may repeat
 * the token. The HTTP client and the environment are held by reference and must outlive the
 * connection.
 */
#include "acquisition/internal/hub_connection.h"

#include <algorithm>

#include "core/numbers.h"

namespace tindrel::acquisition::internal {

namespace http = core::http;

namespace {

// Chooses the wording by status, from the most specific case to the general one. An empty repo_id
// marks the account check, where a 401 or 403 can only concern the token, so that case is settled
// before the repository ones.
std::string status_text(const HubConnection& connection, const HubSubject& subject, long status,
                        const http::HttpResponse& response) {
    const std::string code = "HTTP " + std::to_string(status);
    const std::string repo = subject.repo_id.empty() ? std::string("the account check") : subject.repo_id;
    if (status == 401 || status == 403) {
        if (subject.repo_id.empty()) {
            return "the hub refused the token (" + code + "); check the token";
        }
        if (status == 401 && !connection.token) {
            return "access to " + repo + " was refused (" + code +
                   "): it is private or gated (or does not exist) and no token was sent; check the token "
                   "(HF_TOKEN, or the hub login)";
        }
        if (status == 401) {
            return "access to " + repo + " was refused (" + code + "): the hub did not accept the token; check the token";
        }
        return "access to " + repo + " was refused (" + code +
               "): the token has no access to it (a gated repository must have its terms accepted on the hub "
               "first); check the token";
    }
    if (status == 404) return subject.description + " was not found on the hub (" + code + ")";
    if (status == 429) {
        std::string text = "the hub is rate limiting requests for " + repo + " (" + code + ")";
        if (const auto wait = response.header("retry-after")) {
            // Retry-After may also carry a date; the wait is mentioned only when the value parses
            // as a whole number.
            if (const auto seconds = core::parse_whole_number(*wait)) {
                text += "; it asks to wait " + std::to_string(*seconds) + " s";
            }
        }
        return text + "; wait a while and try again";
    }
    if (status >= 500) {
        return "the hub failed to answer for " + subject.description + " (" + code + "); try again later";
    }
    return "the hub refused the request for " + subject.description + " (" + code + ")";
}

}  // namespace

http::HttpRequest HubConnection::request(std::string url, const http::HttpTimeouts& timeouts) const {
    http::HttpRequest request;
    request.url = std::move(url);
    request.bearer_token = token;
    request.proxy = proxy;
    // The request keeps a pointer to the environment, not a copy, so it must not be used after the
    // environment is gone.
    request.environment = &environment;
    request.timeouts = timeouts;
    return request;
}

void HubConnection::check_status(const HubSubject& subject, const http::HttpResponse& response, std::string_view url,
                                 std::initializer_list<long> accepted) const {
    if (std::find(accepted.begin(), accepted.end(), response.status) != accepted.end()) return;
    // The URL reported by the response is preferred, and the requested one is used when that is
    // empty.
    const std::string where = url_for_message(response.url.empty() ? url : std::string_view(response.url));
    if (response.status >= 400) {
        throw HubError(scrubbed(status_text(*this, subject, response.status, response) + ": " + where), response.status);
    }
    // Reached by a status below 400 that the caller did not accept, such as a 204 where only 200
    // will do.
    throw HubError(scrubbed("the hub answered HTTP " + std::to_string(response.status) + " for " + subject.description +
                            ": " + where),
                   response.status);
}

void HubConnection::guarded(const HubSubject& subject, const std::function<void()>& transfer) const {
    try {
        transfer();
    } catch (const http::HttpError& error) {
        // Only HttpError is converted, so a HubError or a cancellation of another type thrown
        // inside the transfer keeps its type.
        throw HubTransferError(scrubbed("could not get " + subject.description + " from the hub: " + error.what()));
    }
}

std::pair<http::HttpResponse, nlohmann::json> HubConnection::fetch_json(const HubSubject& subject,
                                                                        const std::string& url) const {
    http::HttpResponse response;
    guarded(subject, [&] { response = http.fetch(request(url, hub_metadata_timeouts(environment))); });
    // The status comes before the parsing, so an HTML error page is reported by its status and not
    // as broken JSON.
    check_status(subject, response, url, {200});
    try {
        nlohmann::json json = nlohmann::json::parse(response.body);
        return {std::move(response), std::move(json)};
    } catch (const nlohmann::json::exception&) {
        throw HubError(scrubbed("the hub sent an answer that is not JSON for " + subject.description + ": " +
                                url_for_message(url)));
    }
}

std::string HubConnection::scrubbed(std::string text) const {
    // An empty token would be found at every position, so it has to be ruled out before the loop.
    if (!token || token->empty()) return text;
    // The search resumes 3 characters on, just past the inserted "***". Starting again at the same
    // place would never end for a token that itself occurs in the stars, such as "*".
    for (std::size_t at = text.find(*token); at != std::string::npos; at = text.find(*token, at + 3)) {
        text.replace(at, token->size(), "***");
    }
    return text;
}

}  // namespace tindrel::acquisition::internal
