/*
 * Turns a recognised result into the form the store keeps, without failing on damaged values.
 * checked_result works on a copy: it repairs the texts first, then the times as a group, and last
 * the two vectors. The argument stays unchanged, so the warning can name the received times beside
 * the stored ones. The two small vector tests also serve the code that matches and scores
 * speakers.
 */
#include "store/internal/result_input.h"

#include <algorithm>
#include <cmath>

#include "core/logging.h"
#include "core/numbers.h"
#include "store/internal/text_rules.h"

namespace tindrel::store::internal {

namespace {

void drop_if_not_finite(std::optional<core::Voiceprint>& vector, const char* kind, double started_at) {
    if (!vector || is_finite_vector(*vector)) return;
    vector.reset();
    core::get_logger()->warn(
        "Dropped the {} voiceprint of the result starting at {}: it holds a value that is "
        "not a finite number",
        kind, started_at);
}

// Whether the length between two finite times has a whole number of milliseconds, as the
// stored duration_ms needs (a gap such as 0 to 1e16 s does not fit).
bool length_fits_milliseconds(double started_at, double ended_at) {
    return core::try_round_half_even((ended_at - started_at) * 1000.0).has_value();
}

}  // namespace

bool has_values(const std::optional<core::Voiceprint>& vector) {
    // Absent and empty count alike, so a caller may dereference the optional after a true answer.
    return vector && !vector->empty();
}

bool is_finite_vector(const core::Voiceprint& vector) {
    return std::all_of(vector.begin(), vector.end(), [](double value) { return std::isfinite(value); });
}

core::TranscriptionResult checked_result(const core::TranscriptionResult& result) {
    core::TranscriptionResult checked = result;
    checked.text = stored_text(result.text);
    checked.device_name = stored_optional_text(result.device_name);
    checked.language = stored_optional_text(result.language);
    if (checked.language_probability && !std::isfinite(*checked.language_probability)) {
        checked.language_probability.reset();
    }

    const bool start_ok = std::isfinite(result.started_at);
    // An end too far from a finite start counts as broken, so the start, which orders the
    // dialog, is kept.
    const bool end_ok = std::isfinite(result.ended_at) &&
                        (!start_ok || length_fits_milliseconds(result.started_at, result.ended_at));
    // A bad recognition time alone enters this block too, but matches none of the three branches,
    // so start and end stay as they are.
    if (!start_ok || !end_ok || !std::isfinite(result.recognized_at)) {
        if (start_ok && !end_ok) {
            checked.ended_at = checked.started_at;
        } else if (!start_ok && end_ok) {
            // Start NaN and end 12.5 give 12.5 for both, a result of zero length.
            checked.started_at = checked.ended_at;
        } else if (!start_ok && !end_ok) {
            checked.started_at = std::isfinite(result.recognized_at) ? result.recognized_at : now();
            checked.ended_at = checked.started_at;
        }
        // Comes after the repair of the end, so the value copied here is finite.
        if (!std::isfinite(checked.recognized_at)) checked.recognized_at = checked.ended_at;
        core::get_logger()->warn(
            "A result's times were not all finite numbers or lay too far apart (start {}, end {}, "
            "recognised {}); stored with start {}, end {}, recognised {}",
            result.started_at, result.ended_at, result.recognized_at, checked.started_at, checked.ended_at,
            checked.recognized_at);
    }
    // Follows the time repair because the warning names the start: a NaN there would not tell
    // which result lost its vector.
    drop_if_not_finite(checked.speaker_voiceprint, "hand-made", checked.started_at);
    drop_if_not_finite(checked.clustering_voiceprint, "neural", checked.started_at);
    return checked;
}

}  // namespace tindrel::store::internal
