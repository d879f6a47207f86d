#pragma once

// The decode candidates of the Parakeet runner: a profile names one or two ways of cutting the
// source (the whole file, or windows of 29 s or 59 s cores with 0.5 s of context).

#include <optional>
#include <string>
#include <vector>

#include "recognition/timed_windows.h"

namespace tindrel::recognition::internal {

struct ParakeetCandidate {
    std::string candidate_id;
    std::vector<TimedMediaDecodeWindow> windows;
    bool operator==(const ParakeetCandidate&) const = default;
};

struct ParakeetPlan {
    std::string profile;  // the resolved profile
    std::vector<ParakeetCandidate> candidates;
};

// Cores of `core_seconds` as running sums (each core starts at the previous one's end), with
// `context_seconds` on each side clipped to the source.
std::vector<TimedMediaDecodeWindow> build_parakeet_windows(double duration_seconds, double core_seconds,
                                                           double context_seconds);

// The candidates of a profile for a source of `duration_seconds`; an unknown profile is a
// ParakeetInputError "Unknown Parakeet decode profile: '...'" quoting it as passed.
ParakeetPlan plan_parakeet_candidates(const std::optional<std::string>& profile, double duration_seconds);

}  // namespace tindrel::recognition::internal
