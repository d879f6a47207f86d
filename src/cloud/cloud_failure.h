#pragma once

// The one error of cloud processing, with what kind of failure it is and what the window may
// offer (a new sign-in, local processing, or just a report), and the rules that turn any error
// met on the way (of the API client, of the sign-in, or any other) into it.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tindrel::cloud {

enum class CloudFailureKind { auth, quota, unavailable, invalid_request, local_state, cancelled };
enum class CloudFallbackAction { none, authenticate, use_local, retry_remote_or_use_local };

// "auth", "quota", "unavailable", "invalid_request", "local_state", "cancelled".
std::string_view to_text(CloudFailureKind kind);
// "none", "authenticate", "use_local", "retry_remote_or_use_local".
std::string_view to_text(CloudFallbackAction action);

class CloudProcessingError : public std::runtime_error {
public:
    // An empty code is "CLOUD_PROCESSING_ERROR", an empty message "Cloud processing failed"; the
    // details are copied (a non-object counts as empty); the fallback defaults by kind.
    CloudProcessingError(CloudFailureKind kind, std::string code, std::string message,
                         std::optional<int> status_code = std::nullopt,
                         nlohmann::json details = nlohmann::json::object(), bool retryable = false,
                         std::optional<CloudFallbackAction> fallback = std::nullopt);

    CloudFailureKind kind() const { return kind_; }
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    std::optional<int> status_code() const { return status_code_; }
    // Ids, counters and the fields of the service's error body only: never recognised text,
    // audio, tokens or presigned URLs.
    const nlohmann::json& details() const { return details_; }
    bool retryable() const { return retryable_; }
    CloudFallbackAction fallback() const { return fallback_; }
    bool should_offer_authentication() const { return fallback_ == CloudFallbackAction::authenticate; }

    // The classified error of any error: one of this type unchanged; a CloudApiError or AuthError
    // with its code, message, status, details and retry flag; anything else as
    // CLOUD_REQUEST_FAILED with its text.
    static CloudProcessingError from_exception(std::exception_ptr error);
    static CloudProcessingError from_exception(const std::exception& error);

private:
    CloudFailureKind kind_;
    std::string code_;
    std::string message_;
    std::optional<int> status_code_;
    nlohmann::json details_;
    bool retryable_;
    CloudFallbackAction fallback_;
};

// The kind of a failure by its code (trimmed, upper-cased) and status; the first rule that
// matches decides, and within a rule the status or the code suffices: auth (401, 403, "AUTH_..."
// and five more), quota (402, codes holding "QUOTA" and four more), cancelled, unavailable (408,
// 425, 429, 500 and above, and eight codes), else invalid_request.
CloudFailureKind classify_cloud_failure(std::string_view code, std::optional<int> status_code = std::nullopt);

CloudFallbackAction default_fallback(CloudFailureKind kind, bool retryable);

// The fallback the service prescribes in details["fallback"], when it names a known one.
std::optional<CloudFallbackAction> fallback_from_details(const nlohmann::json& details);

// A service answer that breaks the protocol: unavailable, INVALID_CLOUD_RESPONSE, retryable.
CloudProcessingError invalid_response(const std::string& message);

// A problem of the local dialog map: local_state, CLOUD_DIALOG_MAPPING_ERROR, not retryable;
// with the kind of the underlying failure under "error_class" when there was one.
CloudProcessingError mapping_error(const std::string& message,
                                   std::optional<std::string> error_class = std::nullopt);

}  // namespace tindrel::cloud
