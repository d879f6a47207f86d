/*
 * Sorts failures met during cloud work into one error type that carries a kind, a retry flag and a
 * suggested next action. A caught exception enters through from_exception, which takes the code,
 * status and details it can find, has classify_cloud_failure pick the kind, and looks in the
 * details for an action named by the service. The constructor then fills whatever is still open,
 * taking the action from default_fallback when none was named. invalid_response and mapping_error
 * skip the classification and set the kind themselves. Nothing here keeps state between calls.
 */
#include "cloud/cloud_failure.h"

#include <algorithm>

#include "cloud/auth_records.h"
#include "cloud/cloud_api_client.h"
#include "core/text.h"

namespace tindrel::cloud {

namespace {

// Changes the bytes a to z and leaves the rest alone, so the result does not depend on the locale
// and multi-byte UTF-8 text passes through intact.
std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// The match is exact and case-sensitive, so callers normalise first: failure codes to upper case,
// fallback names to lower case.
bool is_one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::string_view to_text(CloudFailureKind kind) {
    switch (kind) {
        case CloudFailureKind::auth:
            return "auth";
        case CloudFailureKind::quota:
            return "quota";
        case CloudFailureKind::unavailable:
            return "unavailable";
        case CloudFailureKind::invalid_request:
            return "invalid_request";
        case CloudFailureKind::local_state:
            return "local_state";
        case CloudFailureKind::cancelled:
            return "cancelled";
    }
    // Reached for a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new kind is added without its text.
    return "invalid_request";
}

std::string_view to_text(CloudFallbackAction action) {
    switch (action) {
        case CloudFallbackAction::none:
            return "none";
        case CloudFallbackAction::authenticate:
            return "authenticate";
        case CloudFallbackAction::use_local:
            return "use_local";
        case CloudFallbackAction::retry_remote_or_use_local:
            return "retry_remote_or_use_local";
    }
    return "none";
}

// The order of the rules matters, because status and code can point to different kinds. Status 403
// with "QUOTA_EXCEEDED" is auth, since the first rule already matches on the status; the same code
// with 400 falls through to quota. The result is never local_state: that kind is set directly by
// mapping_error.
CloudFailureKind classify_cloud_failure(std::string_view raw_code, std::optional<int> status) {
    const std::string code = ascii_upper(core::strip_blanks(raw_code));
    const auto status_is = [&](std::initializer_list<int> statuses) {
        // Without a status this is false, so the code alone decides.
        return status && std::find(statuses.begin(), statuses.end(), *status) != statuses.end();
    };
    if (status_is({401, 403}) || code.starts_with("AUTH_") ||
        is_one_of(code, {"FORBIDDEN", "UNAUTHORIZED", "TOKEN_EXPIRED", "ACCESS_TOKEN_EXPIRED",
                         "INVALID_ACCESS_TOKEN", "AUTHENTICATION_REQUIRED"})) {
        return CloudFailureKind::auth;
    }
    // QUOTA may stand anywhere in the code, so " monthly_quota_reached" matches after trimming and
    // upper-casing, whereas the listed codes must match whole.
    if (status_is({402}) || code.find("QUOTA") != std::string::npos ||
        is_one_of(code, {"TOKENS_EXHAUSTED", "INSUFFICIENT_TOKENS", "ENTITLEMENT_REQUIRED",
                         "INSUFFICIENT_CREDITS"})) {
        return CloudFailureKind::quota;
    }
    // Stands before the unavailable rule so that a cancelled session answered with, say, 503 is
    // not taken for an outage and offered for a retry.
    if (is_one_of(code, {"CANCELLED", "SESSION_CANCELLED"})) return CloudFailureKind::cancelled;
    if (status_is({408, 425, 429}) || (status && *status >= 500) ||
        is_one_of(code, {"CLOUD_NETWORK_ERROR", "NO_HEALTHY_PROVIDER", "INVALID_CLOUD_RESPONSE",
                         "PROVIDER_NOT_CONFIGURED", "REMOTE_PROCESSING_TIMEOUT", "CLOUD_UPLOAD_NETWORK_ERROR",
                         "SUMMARY_PROVIDER_UNAVAILABLE", "SUMMARY_PROVIDER_INVALID_RESPONSE"})) {
        return CloudFailureKind::unavailable;
    }
    // The catch-all: an unknown code with status 404, or with no status, ends here and by default
    // gets no fallback action.
    return CloudFailureKind::invalid_request;
}

// The retry flag changes the outcome for unavailable alone; a retryable quota failure still leads
// to use_local.
CloudFallbackAction default_fallback(CloudFailureKind kind, bool retryable) {
    switch (kind) {
        case CloudFailureKind::auth:
            return CloudFallbackAction::authenticate;
        case CloudFailureKind::quota:
        case CloudFailureKind::cancelled:
            return CloudFallbackAction::use_local;
        case CloudFailureKind::unavailable:
            return retryable ? CloudFallbackAction::retry_remote_or_use_local
                             : CloudFallbackAction::use_local;
        case CloudFailureKind::invalid_request:
        case CloudFailureKind::local_state:
            return CloudFallbackAction::none;
    }
    return CloudFallbackAction::none;
}

// Reads the action from a JSON object and accepts several spellings, so " Login " gives
// authenticate. A missing field, a non-string or an unknown name gives nullopt rather than none,
// which leaves the choice to default_fallback in the constructor.
std::optional<CloudFallbackAction> fallback_from_details(const nlohmann::json& details) {
    if (!details.is_object()) return std::nullopt;
    const auto entry = details.find("fallback");
    if (entry == details.end() || !entry->is_string()) return std::nullopt;
    const std::string name = core::ascii_lower(core::strip_blanks(entry->get_ref<const std::string&>()));
    if (is_one_of(name, {"local", "use_local", "local_processing"})) return CloudFallbackAction::use_local;
    if (is_one_of(name, {"login", "authenticate", "reauthenticate"}))
        return CloudFallbackAction::authenticate;
    if (is_one_of(name, {"retry", "retry_or_local", "retry_remote_or_use_local"}))
        return CloudFallbackAction::retry_remote_or_use_local;
    return std::nullopt;
}

// The base class is initialised before the members, so it copies the message while the parameter
// is still whole; message_ may then move it. what() and message() therefore hold the same text,
// with the same replacement for an empty one.
CloudProcessingError::CloudProcessingError(CloudFailureKind kind, std::string code, std::string message,
                                           std::optional<int> status_code, nlohmann::json details,
                                           bool retryable, std::optional<CloudFallbackAction> fallback)
    : std::runtime_error(message.empty() ? "Cloud processing failed" : message),
      kind_(kind),
      code_(code.empty() ? "CLOUD_PROCESSING_ERROR" : std::move(code)),
      message_(message.empty() ? "Cloud processing failed" : std::move(message)),
      status_code_(status_code),
      details_(details.is_object() ? std::move(details) : nlohmann::json::object()),
      retryable_(retryable),
      fallback_(fallback.value_or(default_fallback(kind, retryable))) {}

// Collects the parts from the most specific type that matches, then classifies them. An AuthError
// brings no status, so its code alone sets the kind. For example, a CloudApiError with status 503,
// an unlisted code and no fallback in its details becomes unavailable, is marked retryable and
// gets retry_remote_or_use_local.
CloudProcessingError CloudProcessingError::from_exception(const std::exception& error) {
    // An error already classified is copied as it is, so passing through several layers cannot
    // change its kind or fallback.
    if (const auto* processing = dynamic_cast<const CloudProcessingError*>(&error)) return *processing;
    std::string code = "CLOUD_REQUEST_FAILED";
    std::string message;
    std::optional<int> status;
    nlohmann::json details = nlohmann::json::object();
    bool retryable = false;
    if (const auto* api = dynamic_cast<const CloudApiError*>(&error)) {
        if (!api->code().empty()) code = api->code();
        message = api->message();
        status = api->status_code();
        details = api->details();
        retryable = api->retryable();
    } else if (const auto* auth = dynamic_cast<const AuthError*>(&error)) {
        if (!auth->code().empty()) code = auth->code();
        message = auth->message();
        retryable = auth->retryable();
    }
    // The exception's own text fills in for a missing message, and the fixed text covers an empty
    // what().
    if (message.empty()) message = error.what();
    if (message.empty()) message = "Cloud request failed";
    const CloudFailureKind kind = classify_cloud_failure(code, status);
    // Overrides the flag of the source error, and must come before the constructor call because
    // default_fallback depends on the flag.
    if (kind == CloudFailureKind::unavailable) retryable = true;
    // Read in a statement of its own, because the next call moves details away and the order in
    // which arguments are evaluated is not fixed.
    const auto fallback = fallback_from_details(details);
    return CloudProcessingError(kind, std::move(code), std::move(message), status, std::move(details),
                                retryable, fallback);
}

// Rethrows to get at the object behind the pointer. A null pointer and an exception not derived
// from std::exception both end at the generic error below, which is not retryable and has no
// fallback action.
CloudProcessingError CloudProcessingError::from_exception(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return from_exception(caught);
    } catch (...) {
    }
    return CloudProcessingError(CloudFailureKind::invalid_request, "CLOUD_REQUEST_FAILED",
                                "Cloud request failed");
}

// Builds the error without throwing it; callers write the throw. Being unavailable and retryable,
// it gets retry_remote_or_use_local by default.
CloudProcessingError invalid_response(const std::string& message) {
    return CloudProcessingError(CloudFailureKind::unavailable, "INVALID_CLOUD_RESPONSE", message,
                                std::nullopt, nlohmann::json::object(), true);
}

// The local_state kind leads to the fallback none, so neither a retry nor local processing is
// suggested.
CloudProcessingError mapping_error(const std::string& message, std::optional<std::string> error_class) {
    nlohmann::json details = nlohmann::json::object();
    if (error_class) details["error_class"] = *error_class;
    return CloudProcessingError(CloudFailureKind::local_state, "CLOUD_DIALOG_MAPPING_ERROR", message,
                                std::nullopt, std::move(details), false);
}

}  // namespace tindrel::cloud
