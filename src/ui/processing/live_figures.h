#pragma once

// The pure parts of live listening: the order in which drained batches are scheduled, the texts
// that name a device or the missing capture routes, and the final status of a stopped session
// with its latency percentiles.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/live_session.h"

namespace tindrel::ui {

// Time order between separate stretches of speech; inside a stretch of overlapping batches (one
// that starts exactly when the stretch ends still belongs to it) the remote batches come first,
// so that the echo guard knows them before it judges the microphone batches they overlap.
std::vector<audio::LiveBatchEnvelope> ordered_live_ingress(std::vector<audio::LiveBatchEnvelope> envelopes);

// ('remote', 'Monitor of Speakers')
std::string live_device_key_text(const audio::LiveDeviceKey& key);

// The refusal of a start that lacks a capture route: the missing ones named in the order
// "микрофон", "системный звук".
std::string missing_capture_routes_message(const std::vector<std::string>& missing);

struct LatencyPercentiles {
    double p50 = 0.0;
    double p95 = 0.0;
    bool operator==(const LatencyPercentiles&) const = default;
};

// p50 at index n // 2 of the sorted samples, p95 at (n - 1) * 0.95 rounded half to even and
// capped at n - 1; absent without samples.
std::optional<LatencyPercentiles> latency_percentiles(std::vector<double> samples);

// "Stopped", then " · " and the figures that apply: echo drops, overflows, latency percentiles.
std::string live_final_status(std::int64_t echo_suppressed, std::int64_t queue_overflow,
                              const std::vector<double>& latency_seconds);

}  // namespace tindrel::ui
