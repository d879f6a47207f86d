/*
 * Turns an exception from a cloud call into the plain value the signals carry, builds the same
 * value for a call never made, and picks the text shown for either.
 */
#include "ui/cloud/cloud_failure_value.h"

#include "cloud/cloud_failure.h"

namespace tindrel::ui {

CloudFailure cloud_failure_of(const std::exception_ptr& error) {
    const cloud::CloudProcessingError classified = cloud::CloudProcessingError::from_exception(error);
    // The fallback travels as text; the router compares it with "authenticate".
    return {.code = classified.code(),
            .message = classified.message(),
            .status_code = classified.status_code(),
            .fallback = std::string(cloud::to_text(classified.fallback()))};
}

CloudFailure auth_required_failure() {
    return {.code = "AUTH_REQUIRED", .message = "Требуется авторизация.", .status_code = std::nullopt, .fallback = "none"};
}

std::string cloud_failure_text(const CloudFailure& failure) {
    return failure.message.empty() ? failure.code : failure.message;
}

}  // namespace tindrel::ui
