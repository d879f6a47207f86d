#pragma once

// Recognises system audio that leaked into the microphone: a "self" batch that is an almost
// exact copy, under any gain and polarity, of a recently heard "remote" batch shifted by at most
// a fraction of a second. It never changes audio; the caller decides what to do with an echo.

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/records.h"

namespace tindrel::audio {

struct LiveEchoDecision {
    core::AudioBatch batch{};
    bool is_echo = false;
    // The best match found; all absent when nothing could be measured (always for a remote batch).
    std::optional<double> correlation{};
    std::optional<double> residual_ratio{};
    std::optional<double> coverage_ratio{};
    std::optional<double> lag_seconds{};  // positive: the microphone copy comes later
    std::optional<std::string> remote_device_name{};

    bool should_drop() const { return is_echo; }
    bool operator==(const LiveEchoDecision&) const = default;
};

struct LiveEchoGuardOptions {
    double max_lag_seconds = 0.3;  // largest shift either way
    double correlation_threshold = 0.92;
    double energy_floor = 0.01;               // least RMS / 32768 of both compared stretches
    double residual_ratio_threshold = 0.005;  // largest unexplained share of the microphone signal
    double minimum_coverage_ratio = 0.995;    // least share of the microphone batch compared
    double min_compare_seconds = 0.4;         // shortest batch on either side and compared stretch
    double lag_step_seconds = 0.01;
    double retention_seconds = 5.0;    // how long a remote batch stays (plus max_lag_seconds)
    double max_compare_seconds = 3.0;  // longer stretches are sub-sampled to this many samples
};

// Every operation on the remembered batches holds one re-entrant lock. The work per microphone
// batch is bounded: one comparison of at most max_compare_seconds of samples per tried lag, per
// remote batch still remembered.
class LiveEchoGuard {
public:
    // Refuses options out of range with std::invalid_argument.
    explicit LiveEchoGuard(LiveEchoGuardOptions options = {});

    const LiveEchoGuardOptions& options() const { return options_; }

    // A remote batch is remembered, any other classified.
    LiveEchoDecision observe(const core::AudioBatch& batch);
    // Both refuse a batch of the wrong source with std::invalid_argument, before anything else.
    LiveEchoDecision remember_remote(const core::AudioBatch& batch);
    LiveEchoDecision classify_self(const core::AudioBatch& batch);
    void clear();

private:
    void forget_older_than(double reference_time);

    LiveEchoGuardOptions options_;
    mutable std::recursive_mutex mutex_;
    std::deque<core::AudioBatch> references_;  // oldest first
};

}  // namespace tindrel::audio
