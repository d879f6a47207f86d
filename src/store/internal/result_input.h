#pragma once

// Recognised results as the store takes them in.

#include <optional>

#include "core/records.h"

namespace tindrel::store::internal {

bool has_values(const std::optional<core::Voiceprint>& vector);

}  // namespace tindrel::store::internal
