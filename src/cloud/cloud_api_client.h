#pragma once

// The one synchronous client of the cloud REST API. It sends JSON requests to paths pinned below
// the configured base URL, adds the signed-in user's access token as a bearer token, retries once
// with a fresh token after a 401, turns the service's error answers into CloudApiErrors with a
// stable code and a retry hint, and uploads audio to presigned URLs without ever sending the
// bearer token there. No call follows a redirect; a redirect answer is an error.
//
// One client serves the four threads of the cloud pool at once; it keeps no per-call state.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_config.h"
#include "core/environment.h"
#include "core/http/http_client.h"

namespace tindrel::cloud {

// An operation that returns an access token, or none (no sign-in). It may throw (an AuthError of
// the sign-in, say); the client then reports an authentication failure with status 401.
using AccessTokenProvider = std::function<std::optional<std::string>()>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class CloudApiError : public std::runtime_error {
public:
    explicit CloudApiError(std::string code = "CLOUD_API_ERROR", std::string message = "Cloud request failed",
                           std::optional<int> status_code = std::nullopt,
                           nlohmann::json details = nlohmann::json::object(), bool retryable = false);

    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    std::optional<int> status_code() const { return status_code_; }
    // Ids and the fields of the service's error body; never a token, a presigned query or audio.
    const nlohmann::json& details() const { return details_; }
    bool retryable() const { return retryable_; }

private:
    std::string code_;
    std::string message_;
    std::optional<int> status_code_;
    nlohmann::json details_;
    bool retryable_;
};

struct CloudRequestOptions {
    std::optional<nlohmann::ordered_json> json{};  // sent as JSON (keys in their order)
    std::optional<std::string> content{};          // or raw bytes; not both
    HeaderList headers{};
    std::optional<double> timeout_seconds{};  // this call's own, instead of the configuration's
    // Work to do once the request has gone out, while its answer is awaited (see
    // HttpRequest::on_body_sent).
    std::function<void()> on_sent{};
};

class CloudApiClient {
public:
    // The configuration is normalized (CloudConfigError). The providers may be absent. Without an
    // HTTP client of the caller's the client makes its own.
    explicit CloudApiClient(CloudConfig config, AccessTokenProvider access_token = {},
                            AccessTokenProvider refresh_access_token = {},
                            std::shared_ptr<const core::http::HttpClient> http_client = {},
                            const core::Environment* environment = nullptr);
    // A configuration with that base URL and every other field at its default.
    explicit CloudApiClient(std::string_view api_base_url, AccessTokenProvider access_token = {},
                            AccessTokenProvider refresh_access_token = {},
                            std::shared_ptr<const core::http::HttpClient> http_client = {});

    const CloudConfig& config() const { return config_; }

    // The answer of a JSON request: an object or a list (an empty object for 204 or an empty
    // body). Raises CloudApiError; std::invalid_argument for a bad path or both bodies at once.
    nlohmann::json request(std::string_view method, std::string_view path,
                           const CloudRequestOptions& options = {}) const;

    // PUT of the bytes to a presigned URL with only the headers given (less Authorization and
    // the transport's own). Raises CloudApiError; std::invalid_argument for a refused URL (checked
    // before anything connects). The bytes are sent from where they lie, never copied. `written`,
    // when given, says how many leading bytes of `data` another thread has written so far: the
    // upload starts with those and waits for the rest (see HttpRequest::borrowed_body_written).
    // `sent`, when given, runs once all bytes have gone out while the storage's answer is awaited
    // (see HttpRequest::on_body_sent).
    void upload(std::string_view url, std::string_view data, const HeaderList& headers = {},
                std::function<std::size_t()> written = {}, std::function<void()> sent = {}) const;

    // Aborts requests in flight and refuses later ones (CLOUD_CLIENT_CLOSED); an HTTP client given
    // by the caller stays usable for its other users.
    void close();

    // The URL a path resolves to: below the base URL's path, on its origin.
    std::string api_url(std::string_view path) const;

private:
    std::optional<std::string> provide_token(const AccessTokenProvider& provider) const;
    core::http::HttpRequest base_request() const;
    void check_open() const;

    CloudConfig config_;
    AccessTokenProvider access_token_;
    AccessTokenProvider refresh_access_token_;
    std::shared_ptr<const core::http::HttpClient> http_;
    const core::Environment* environment_;
    core::http::ProxyMode proxy_;
    std::shared_ptr<std::atomic<bool>> closed_;
};

// Whether a failure with that status and code is worth retrying: never for the service's own
// usage limits (a code holding "QUOTA", INSUFFICIENT_TOKENS, ENTITLEMENT_REQUIRED); otherwise for
// 408, 425, 429 and 500 and above.
bool retryable_status(std::optional<int> status, std::string_view code);

// The checked presigned URL (trimmed): "The upload URL is invalid" or "The upload URL must use
// HTTPS" as std::invalid_argument.
std::string validated_upload_url(std::string_view url, bool allow_insecure_http);

}  // namespace tindrel::cloud
