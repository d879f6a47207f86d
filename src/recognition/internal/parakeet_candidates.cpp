/*
 * Turns a profile name and a source length into decode candidates. The name is normalised, "auto"
 * is resolved by length, and the result selects whole-file decoding, chunked decoding or both.
 * Chunked candidates get back-to-back cores, while their decode ranges overlap by the context on
 * both sides.
 */
#include "recognition/internal/parakeet_candidates.h"

#include <algorithm>

#include "core/text.h"
#include "recognition/parakeet_runner.h"

namespace tindrel::recognition::internal {

namespace {

// Core and decode range are the same here, since there is nothing outside the source to use as
// context.
ParakeetCandidate whole_file(double duration_seconds) {
    return {"whole_file", {{0.0, duration_seconds, 0.0, duration_seconds}}};
}

ParakeetCandidate chunks(const std::string& id, double core_seconds, double duration_seconds) {
    return {id, build_parakeet_windows(duration_seconds, core_seconds, PARAKEET_CONTEXT_SECONDS)};
}

}  // namespace

std::vector<TimedMediaDecodeWindow> build_parakeet_windows(double duration_seconds, double core_seconds,
                                                           double context_seconds) {
    std::vector<TimedMediaDecodeWindow> windows;
    // `core_seconds` must be positive, or the start never advances. A duration of zero or less
    // gives no windows. For 70 s with 29 s cores and 0.5 s of context, the cores are 0–29, 29–58
    // and 58–70, decoded as 0–29.5, 28.5–58.5 and 57.5–70.
    for (double core_start = 0.0; core_start < duration_seconds;) {
        const double core_end = std::min(duration_seconds, core_start + core_seconds);
        windows.push_back({
            .core_start = core_start,
            .core_end = core_end,
            .decode_start = std::max(0.0, core_start - context_seconds),
            .decode_end = std::min(duration_seconds, core_end + context_seconds),
        });
        // Reusing the computed end keeps neighbouring borders exactly equal, so no gap or overlap
        // arises from rounding.
        core_start = core_end;
    }
    return windows;
}

ParakeetPlan plan_parakeet_candidates(const std::optional<std::string>& profile, double duration_seconds) {
    std::string name = profile ? core::case_fold(core::strip_blanks(*profile)) : std::string();
    // An absent or blank profile means "auto".
    if (name.empty()) name = "auto";
    if (name == "auto") {
        // Both limits are inclusive: a source exactly as long as the short core stays a single
        // window.
        name = duration_seconds <= PARAKEET_SHORT_CORE_SECONDS    ? "short_single"
               : duration_seconds <= PARAKEET_SHORT_MEDIA_SECONDS ? "short_dual"
                                                                  : "chunks_59_0_5";
    }
    // Also applies when the caller asked for "short_dual": a source that fits one core would give
    // the same window twice.
    if (name == "short_dual" && duration_seconds <= PARAKEET_SHORT_CORE_SECONDS) name = "short_single";

    ParakeetPlan plan{.profile = name, .candidates = {}};
    if (name == "short_single" || name == "whole_file") {
        plan.candidates = {whole_file(duration_seconds)};
    } else if (name == "short_dual") {
        plan.candidates = {whole_file(duration_seconds),
                           chunks("chunks_29_0_5", PARAKEET_SHORT_CORE_SECONDS, duration_seconds)};
    } else if (name == "chunks_29_0_5") {
        plan.candidates = {chunks(name, PARAKEET_SHORT_CORE_SECONDS, duration_seconds)};
    } else if (name == "chunks_59_0_5") {
        plan.candidates = {chunks(name, PARAKEET_LONG_CORE_SECONDS, duration_seconds)};
    } else {
        throw ParakeetInputError("Unknown Parakeet decode profile: '" + profile.value_or("") + "'");
    }
    return plan;
}

}  // namespace tindrel::recognition::internal
