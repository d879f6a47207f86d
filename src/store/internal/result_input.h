#pragma once

// Recognised results as the store takes them in. Results come from workers, files and peers, so
// one damaged value must not lose the result or fail the batch it arrives in.

#include <optional>

#include "core/records.h"

namespace tindrel::store::internal {

bool has_values(const std::optional<core::Voiceprint>& vector);
// True when every value is finite (a vector holding NaN or an infinity cannot be stored as JSON
// numbers nor compared).
bool is_finite_vector(const core::Voiceprint& vector);

// The result as the store keeps it: texts repaired to valid UTF-8; a vector holding a value that
// is not finite dropped; a start or end time that is not finite replaced by the other one (both:
// by the recognition time, or by now), an end too far from the start for a length in whole
// milliseconds replaced by the start, a recognition time that is not finite by the end time; a
// language probability that is not finite absent. Dropped vectors and replaced times are logged.
core::TranscriptionResult checked_result(const core::TranscriptionResult& result);

}  // namespace tindrel::store::internal
