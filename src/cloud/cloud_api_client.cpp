/*
 * Sends JSON calls to one configured cloud origin and uploads bytes to storage URLs given by the
 * caller, turning transport failures and error answers into CloudApiError. Both calls start from
 * base_request and go through send_bounded, which passes on a size limit for the answer. Only
 * request asks the token providers, and it sends at most twice. The shared state is the closed
 * flag: close sets it, check_open reads it between steps, and each request carries it as a
 * cancellation check. Bad arguments surface as std::invalid_argument instead.
 */
#include "cloud/cloud_api_client.h"

#include <cmath>

#include "cloud/auth_records.h"
#include "cloud/internal/bounded_exchange.h"
#include "core/http/url.h"
#include "core/json_bounded.h"
#include "core/text.h"

namespace tindrel::cloud {

namespace {

using core::http::HttpRequest;
using internal::BoundedAnswer;

constexpr const char* USER_AGENT = "Tindrel-Desktop";

// Headers the transport sets itself: a presigned upload's issuer does not get to choose them.
constexpr std::string_view TRANSPORT_HEADERS[] = {"authorization",     "host",       "content-length",
                                                  "transfer-encoding", "connection", "expect"};

// Thrown by the cancellation check of base_request and caught in send_bounded. A type of its own
// keeps a closed client apart from a transport failure, which would be reported as retryable.
struct Closed {};

// Changes only a to z, so the result does not depend on the locale and other bytes pass through as
// they are.
std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

bool is_success(long status) {
    return status >= 200 && status < 300;
}

// A missing key, a value that is not a string and a blank string all give the empty string, so
// callers need a single test.
std::string nonblank_trimmed(const nlohmann::json& object, const char* key) {
    const auto entry = object.find(key);
    if (entry == object.end() || !entry->is_string()) return {};
    return std::string(core::strip_blanks(entry->get_ref<const std::string&>()));
}

// The error answer's CloudApiError (status 300 and above).
[[noreturn]] void raise_for_error(const BoundedAnswer& answer, const char* default_code) {
    std::string code = default_code;
    std::string message = "Cloud request failed with HTTP " + std::to_string(answer.status);
    nlohmann::json details = nlohmann::json::object();
    // An oversized, unparsable or non-object body leaves the default code, the HTTP message and
    // the empty details in place, so an error is raised either way.
    const auto body = answer.too_large ? std::nullopt : core::parse_json_bounded(answer.body);
    if (body && body->is_object()) {
        if (std::string given = nonblank_trimmed(*body, "code"); !given.empty()) code = std::move(given);
        if (std::string given = nonblank_trimmed(*body, "message"); !given.empty())
            message = std::move(given);
        if (const auto given = body->find("details"); given != body->end() && given->is_object())
            details = *given;
        // The top-level id is copied into details so that callers find it in one place; an id
        // already in details wins.
        if (const auto id = body->find("request_id"); id != body->end() && id->is_string() &&
                                                      !id->get_ref<const std::string&>().empty() &&
                                                      !details.contains("request_id")) {
            details["request_id"] = *id;
        }
    }
    const int status = static_cast<int>(answer.status);
    // Must be worked out before the throw below, which moves code away.
    const bool retryable = retryable_status(status, code);
    throw CloudApiError(std::move(code), std::move(message), status, std::move(details), retryable);
}

// Names are compared in lower case, so "Authorization" is caught too. An API call drops only that
// header, because its token travels in bearer_token; an upload drops the whole transport list.
bool drops(std::string_view name, bool upload) {
    const std::string lower = core::ascii_lower(name);
    if (!upload) return lower == "authorization";
    for (const std::string_view header : TRANSPORT_HEADERS)
        if (lower == header) return true;
    return false;
}

// One exchange; a transport failure is the call's network error, named by its kind only (the
// error's own text names the URL, which may carry a presigned query).
BoundedAnswer send_bounded(const core::http::HttpClient& http, HttpRequest request, std::size_t limit,
                           const char* code, const char* message) {
    try {
        return internal::bounded_exchange(http, std::move(request), limit);
    } catch (const Closed&) {
        throw CloudApiError("CLOUD_CLIENT_CLOSED", "The cloud API client is closed");
    } catch (const core::http::HttpError& error) {
        // There is no HTTP status to report here, so the retryable flag is given outright instead
        // of being derived from one.
        throw CloudApiError(code, message, std::nullopt,
                            {{"error_class", std::string(core::http::http_error_kind_name(error.kind()))}},
                            true);
    }
}

std::chrono::milliseconds milliseconds_of(double seconds) {
    // Rounds up so that a tiny positive timeout does not become zero: 0.0004 s gives 1 ms, 1.5 s
    // gives 1500 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

}  // namespace

// The base class copies message before message_ moves it. Details that are not a JSON object are
// replaced by an empty one, so readers can look up keys without checking the type.
CloudApiError::CloudApiError(std::string code, std::string message, std::optional<int> status_code,
                             nlohmann::json details, bool retryable)
    : std::runtime_error(message.empty() ? "Cloud request failed" : message),
      code_(code.empty() ? "CLOUD_API_ERROR" : std::move(code)),
      message_(message.empty() ? "Cloud request failed" : std::move(message)),
      status_code_(status_code),
      details_(details.is_object() ? std::move(details) : nlohmann::json::object()),
      retryable_(retryable) {}

bool retryable_status(std::optional<int> status, std::string_view code) {
    const std::string upper = ascii_upper(core::strip_blanks(code));
    // The code is tested before the status, because waiting does not help against a used-up
    // allowance: 429 with "quota_exceeded" gives false, while 429 with "RATE_LIMITED" gives true.
    if (upper.find("QUOTA") != std::string::npos || upper == "INSUFFICIENT_TOKENS" ||
        upper == "ENTITLEMENT_REQUIRED")
        return false;
    if (!status) return false;
    return *status == 408 || *status == 425 || *status == 429 || *status >= 500;
}

std::string validated_upload_url(std::string_view url, bool allow_insecure_http) {
    const std::string text(core::strip_blanks(url));
    const auto parts = core::http::split_url(text);
    // User info and a non-empty fragment are refused along with schemes other than http and https;
    // a bare trailing "#" passes.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->user_info ||
        (parts->fragment && !parts->fragment->empty())) {
        throw std::invalid_argument("The upload URL is invalid");
    }
    // Plain http passes only when the configuration allows it or the host is a loopback one.
    if (parts->scheme != "https" && !allow_insecure_http && !is_cloud_loopback_host(parts->host)) {
        throw std::invalid_argument("The upload URL must use HTTPS");
    }
    return text;
}

CloudApiClient::CloudApiClient(CloudConfig config, AccessTokenProvider access_token,
                               AccessTokenProvider refresh_access_token,
                               std::shared_ptr<const core::http::HttpClient> http_client,
                               const core::Environment* environment)
    : config_(config.normalized()),
      access_token_(std::move(access_token)),
      refresh_access_token_(std::move(refresh_access_token)),
      http_(std::move(http_client)),
      environment_(environment),
      proxy_(trust_environment_proxy_for_url(config_.api_base_url) ? core::http::ProxyMode::environment
                                                                   : core::http::ProxyMode::direct),
      closed_(std::make_shared<std::atomic<bool>>(false)) {
    if (!http_) http_ = std::make_shared<const core::http::HttpClient>();
}

CloudApiClient::CloudApiClient(std::string_view api_base_url, AccessTokenProvider access_token,
                               AccessTokenProvider refresh_access_token,
                               std::shared_ptr<const core::http::HttpClient> http_client)
    : CloudApiClient(CloudConfig{.api_base_url = std::string(api_base_url)}, std::move(access_token),
                     std::move(refresh_access_token), std::move(http_client)) {}

// Only sets the flag and does not wait for calls still running on other threads.
void CloudApiClient::close() {
    closed_->store(true);
}

void CloudApiClient::check_open() const {
    if (closed_->load()) throw CloudApiError("CLOUD_CLIENT_CLOSED", "The cloud API client is closed");
}

std::string CloudApiClient::api_url(std::string_view path) const {
    const std::string_view trimmed = core::strip_blanks(path);
    if (trimmed.empty()) throw std::invalid_argument("Cloud API path cannot be empty");
    const std::string origin_error = "Cloud API path cannot change the configured origin";
    // By the URL rules "//host/x" names a new host, so it is refused before the single leading
    // slash is removed below.
    if (trimmed.starts_with("//")) throw std::invalid_argument(origin_error);
    std::string_view relative = trimmed;
    if (relative.starts_with('/')) relative.remove_prefix(1);
    const std::string base = config_.api_base_url + "/";
    const auto resolved = core::http::resolve_url(base, relative);
    const auto base_parts = core::http::split_url(base);
    const auto parts = resolved ? core::http::split_url(*resolved) : std::nullopt;
    if (!parts) throw std::invalid_argument("Cloud API path is invalid");
    const auto same_port = [](const core::http::UrlParts& a, const core::http::UrlParts& b) {
        return a.port.value_or("") == b.port.value_or("");
    };
    // An absolute URL given as the path replaces the base when resolved, so the result is compared
    // by scheme, host and port. This keeps the bearer token on the configured origin.
    if (!base_parts || parts->scheme != base_parts->scheme ||
        core::ascii_lower(parts->host) != core::ascii_lower(base_parts->host) ||
        !same_port(*parts, *base_parts) || parts->user_info) {
        throw std::invalid_argument(origin_error);
    }
    return *resolved;
}

std::optional<std::string> CloudApiClient::provide_token(const AccessTokenProvider& provider) const {
    if (!provider) return std::nullopt;
    std::optional<std::string> token;
    // A CloudApiError passes unchanged and an AuthError keeps its code, message and retryable flag
    // under status 401. Other standard exceptions become a general message, so their own text does
    // not reach the caller.
    try {
        token = provider();
    } catch (const CloudApiError&) {
        throw;
    } catch (const AuthError& error) {
        throw CloudApiError(error.code(), error.message(), 401, nlohmann::json::object(), error.retryable());
    } catch (const std::exception&) {
        throw CloudApiError("AUTHENTICATION_REQUIRED", "Cloud authentication is unavailable", 401);
    }
    if (!token) return std::nullopt;
    const std::string_view trimmed = core::strip_blanks(*token);
    // A blank token counts as none, and the request then goes out without a bearer token.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

HttpRequest CloudApiClient::base_request() const {
    HttpRequest request;
    request.proxy = proxy_;
    request.environment = environment_;
    const auto timeout = milliseconds_of(config_.timeout_seconds);
    request.timeouts = {.connect = timeout, .read = timeout};
    // With redirects off, a 3xx answer comes back as it is and is raised as an error by the
    // callers.
    request.follow_redirects = false;
    request.default_headers = false;
    request.allow_insecure_token = config_.allow_insecure_http;
    // Captures the shared flag rather than this, so the check stays valid even if the request
    // outlives the client.
    request.check_cancelled = [closed = closed_] {
        if (closed->load()) throw Closed{};
    };
    return request;
}

nlohmann::json CloudApiClient::request(std::string_view method, std::string_view path,
                                       const CloudRequestOptions& options) const {
    if (options.json && options.content)
        throw std::invalid_argument("json and content are mutually exclusive");
    HttpRequest request = base_request();
    // Resolved before a token is asked for, so a bad path costs no provider call.
    request.url = api_url(path);
    request.method = ascii_upper(core::strip_blanks(method));
    request.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
    bool typed = false;
    for (const auto& [name, value] : options.headers) {
        if (drops(name, false)) continue;
        typed = typed || core::ascii_lower(name) == "content-type";
        request.headers.emplace_back(name, value);
    }
    if (options.json) {
        // The replace handler turns invalid UTF-8 into the replacement character, where the
        // default handler would throw.
        request.body = options.json->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        if (!typed) request.headers.emplace_back("Content-Type", "application/json");
    } else if (options.content) {
        request.body = *options.content;
    }
    if (options.timeout_seconds) {
        const auto timeout = milliseconds_of(*options.timeout_seconds);
        request.timeouts = {.connect = timeout, .read = timeout};
    }
    request.on_body_sent = options.on_sent;

    check_open();
    const auto send = [&](const std::optional<std::string>& token) {
        // Each attempt works on a copy, because sending consumes the request and a retry needs the
        // same headers and body again.
        HttpRequest attempt = request;
        attempt.bearer_token = token;
        return send_bounded(*http_, std::move(attempt), internal::API_BODY_LIMIT, "CLOUD_NETWORK_ERROR",
                            "The cloud service is unavailable");
    };
    const std::optional<std::string> token = provide_token(access_token_);
    // The provider may take a while, so the flag is read again before anything is sent.
    check_open();
    BoundedAnswer answer = send(token);
    if (answer.status == 401 && refresh_access_token_) {
        // A client closed meanwhile asks its providers nothing more and sends nothing more.
        check_open();
        // Another thread may have refreshed meanwhile: take its token rather than refresh again.
        std::optional<std::string> retry = provide_token(access_token_);
        check_open();
        // If token A was refused and the provider now gives B, B is sent without a refresh. If it
        // gives A again, or nothing, the refresh provider is asked.
        if (!retry || retry == token) {
            retry = provide_token(refresh_access_token_);
            check_open();
        }
        // The second answer is final: another 401 falls through to the error below.
        answer = send(retry);
    }
    if (!is_success(answer.status)) raise_for_error(answer, "CLOUD_API_ERROR");
    // Success without content gives an empty object, so callers need not tell it apart from a body
    // of "{}".
    if (answer.status == 204 || (!answer.too_large && answer.body.empty())) return nlohmann::json::object();
    const int status = static_cast<int>(answer.status);
    const auto body = answer.too_large ? std::nullopt : core::parse_json_bounded(answer.body);
    // An oversized answer ends here as well, even though its status was a success.
    if (!body)
        throw CloudApiError("INVALID_CLOUD_RESPONSE", "The cloud service returned invalid JSON", status);
    // Valid JSON that is a bare value, such as 42 or null, is refused, so callers receive only an
    // object or an array.
    if (!body->is_object() && !body->is_array()) {
        throw CloudApiError("INVALID_CLOUD_RESPONSE", "The cloud service returned an unsupported response",
                            status);
    }
    return *body;
}

void CloudApiClient::upload(std::string_view url, std::string_view data, const HeaderList& headers,
                            std::function<std::size_t()> written, std::function<void()> sent) const {
    HttpRequest request = base_request();
    // Checked before anything is sent; a refused URL leaves as std::invalid_argument, not as a
    // CloudApiError.
    request.url = validated_upload_url(url, config_.allow_insecure_http);
    request.method = "PUT";
    for (const auto& [name, value] : headers)
        if (!drops(name, true)) request.headers.emplace_back(name, value);
    // Only the view is stored, so the caller's bytes must stay in place and unchanged during the
    // call.
    request.borrowed_body = data;
    request.borrowed_body_written = std::move(written);
    request.on_body_sent = std::move(sent);
    request.allow_insecure_token = false;  // no token goes to storage at all
    check_open();
    // Sent once: a 401 from storage is raised like other failures, since no token is involved that
    // could be refreshed.
    const BoundedAnswer answer =
        send_bounded(*http_, std::move(request), internal::IDENTITY_BODY_LIMIT, "CLOUD_UPLOAD_NETWORK_ERROR",
                     "The audio upload service is unavailable");
    if (!is_success(answer.status)) raise_for_error(answer, "CLOUD_UPLOAD_FAILED");
}

}  // namespace tindrel::cloud
