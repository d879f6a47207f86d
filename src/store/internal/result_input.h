#pragma once

// Recognised results as the store takes them in.

#include <optional>
#include <vector>

#include "core/records.h"

namespace tindrel::store::internal {

bool has_values(const std::optional<core::Voiceprint>& vector);

// The result as the store keeps it: its texts repaired to valid UTF-8.
core::TranscriptionResult checked_result(const core::TranscriptionResult& result);

}  // namespace tindrel::store::internal
