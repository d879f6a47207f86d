#include "ui/cloud/cloud_failure_value.h"

#include <string>

#include "cloud/cloud_failure.h"

namespace tindrel::ui {

CloudFailure cloud_failure_of(const std::exception_ptr& error) {
    const cloud::CloudProcessingError classified = cloud::CloudProcessingError::from_exception(error);
    return CloudFailure{.code = classified.code(),
                        .message = classified.message(),
                        .status_code = classified.status_code(),
                        .fallback = std::string(cloud::to_text(classified.fallback()))};
}

}  // namespace tindrel::ui
