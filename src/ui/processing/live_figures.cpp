/*
 * Puts drained batches into scheduling order and builds the device, refusal and final-status
 * texts, keeping no state between calls. The ordering works in two passes: a sort by time that
 * cuts the batches into stretches of overlap, then a sort inside each stretch that puts the remote
 * side first. The final status takes its latency figures from the percentile helper and leaves
 * them out when there are no samples.
 */
#include "ui/processing/live_figures.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "core/numbers.h"

namespace tindrel::ui {

namespace {

constexpr const char* MISSING_ROUTES_PREFIX =
    "Live-режим требует два раздельных маршрута: микрофон для вашей речи и loopback/системный звук для "
    "собеседников. Не найдено: ";

// "remote" sorts before "self".
int source_rank(core::Source source) {
    return source == core::Source::remote ? 0 : 1;
}

std::string two_decimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

// Envelopes are taken by value and moved through the groups. Example: self 0–3, remote 2–5, self
// 5–6 and self 7–8 give one stretch ending at 5 or later that holds the first three, and a second
// with the last. The result is remote 2–5, self 0–3, self 5–6, self 7–8.
std::vector<audio::LiveBatchEnvelope> ordered_live_ingress(std::vector<audio::LiveBatchEnvelope> envelopes) {
    std::sort(envelopes.begin(), envelopes.end(), [](const auto& a, const auto& b) {
        return std::make_tuple(a.batch.started_at, a.batch.ended_at, source_rank(a.batch.source), a.sequence) <
               std::make_tuple(b.batch.started_at, b.batch.ended_at, source_rank(b.batch.source), b.sequence);
    });
    std::vector<std::vector<audio::LiveBatchEnvelope>> groups;
    double group_end = 0.0;
    for (audio::LiveBatchEnvelope& envelope : envelopes) {
        if (groups.empty() || envelope.batch.started_at > group_end) {
            groups.emplace_back();
            group_end = envelope.batch.ended_at;
        } else {
            // A long batch can contain a later, shorter one: after 0–10, a batch 1–2 must not pull
            // the end back to 2, or a batch at 5 would wrongly open a new stretch.
            group_end = std::max(group_end, envelope.batch.ended_at);
        }
        groups.back().push_back(std::move(envelope));
    }
    std::vector<audio::LiveBatchEnvelope> ordered;
    ordered.reserve(envelopes.size());
    for (auto& group : groups) {
        std::sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
            static const std::string unnamed;
            const auto key = [](const audio::LiveBatchEnvelope& e) {
                return std::tuple<int, double, double, const std::string&, std::int64_t>(
                    source_rank(e.batch.source), e.batch.started_at, e.batch.ended_at,
                    e.batch.device_name ? *e.batch.device_name : unnamed, e.sequence);
            };
            return key(a) < key(b);
        });
        for (auto& envelope : group) ordered.push_back(std::move(envelope));
    }
    return ordered;
}

std::string live_device_key_text(const audio::LiveDeviceKey& key) {
    return "('" + std::string(core::to_text(key.source)) + "', '" + key.device_name + "')";
}

std::string missing_capture_routes_message(const std::vector<std::string>& missing) {
    std::string names;
    for (const std::string& name : missing) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return MISSING_ROUTES_PREFIX + names + ".";
}

std::optional<LatencyPercentiles> latency_percentiles(std::vector<double> samples) {
    if (samples.empty()) return std::nullopt;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // With 10 samples, 9 * 0.95 = 8.55 rounds to index 9, the largest, and p50 is index 5. For an
    // even count p50 is thus the upper of the two middle samples, not their mean.
    const auto p95_index = static_cast<std::size_t>(
        std::min<long long>(core::round_half_even(static_cast<double>(n - 1) * 0.95), static_cast<long long>(n - 1)));
    return LatencyPercentiles{.p50 = samples[n / 2], .p95 = samples[p95_index]};
}

std::string live_final_status(std::int64_t echo_suppressed, std::int64_t queue_overflow,
                              const std::vector<double>& latency_seconds) {
    std::vector<std::string> details;
    if (echo_suppressed > 0) details.push_back("эхо подавлено: " + std::to_string(echo_suppressed));
    if (queue_overflow > 0) details.push_back("перегрузок: " + std::to_string(queue_overflow));
    if (const auto percentiles = latency_percentiles(latency_seconds)) {
        details.push_back("final p50/p95: " + two_decimals(percentiles->p50) + "/" + two_decimals(percentiles->p95) +
                          " с");
    }
    // Two echo drops, no overflow and latencies of 1 and 2 seconds give "Stopped · эхо подавлено:
    // 2, final p50/p95: 2.00/2.00 с"; with nothing to report the text stays "Stopped".
    std::string status = "Stopped";
    for (std::size_t i = 0; i < details.size(); ++i) status += (i == 0 ? " · " : ", ") + details[i];
    return status;
}

}  // namespace tindrel::ui
