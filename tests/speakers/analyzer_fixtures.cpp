/*
 * Scripted replacements for the analyzer's callbacks, fed with PCM that carries its own time. Each
 * sample holds its index, so a fake can work out from a window's bytes which part of the recording
 * it was given, record that span and let the test's script choose the voiceprint. The callbacks
 * that record or replay capture this, so their fixture object must outlive them.
 */
#include "analyzer_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tindrel::speakers::testing {

namespace {

// A first sample of 8000 and 16000 samples in all, at a rate of 16000, give [0.5, 1.5]. The value
// is read as signed, so a window that starts at sample 32768 or later gets a negative start.
Span span_of(std::span<const std::uint8_t> pcm, int sample_rate) {
    if (pcm.size() < 2 || sample_rate <= 0) return {};
    const auto first = static_cast<std::int16_t>(pcm[0] | (pcm[1] << 8));
    const double start = static_cast<double>(first) / sample_rate;
    return {start, start + static_cast<double>(pcm.size() / 2) / sample_rate};
}

}  // namespace

core::PcmBytes timeline_pcm(double seconds) {
    // Rounded, so that a product just below a whole number does not lose a sample.
    const auto samples = static_cast<std::size_t>(std::llround(seconds * TIMELINE_RATE));
    core::PcmBytes pcm;
    for (std::size_t i = 0; i < samples; ++i) {
        // Low byte first, as span_of and sample_at read it: sample 300 is stored as 44, 1.
        pcm.push_back(static_cast<std::uint8_t>(i & 0xff));
        pcm.push_back(static_cast<std::uint8_t>(i >> 8));
    }
    return pcm;
}

std::int16_t sample_at(const core::PcmBytes& pcm, std::size_t index) {
    return static_cast<std::int16_t>(pcm.at(2 * index) | (pcm.at(2 * index + 1) << 8));
}

std::ostream& operator<<(std::ostream& out, const Span& span) {
    return out << "[" << span.start << ", " << span.end << "]";
}

void expect_spans(const std::vector<Span>& actual, const std::vector<Span>& expected) {
    // Ends only this helper; the calling test runs on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i].start, expected[i].start, 1e-9) << "span " << i << " " << actual[i];
        EXPECT_NEAR(actual[i].end, expected[i].end, 1e-9) << "span " << i << " " << actual[i];
    }
}

// A unit vector, so the cosine similarity of two such prints is the cosine of the angle between
// them: 0.5 for 0 and 60 degrees.
core::Voiceprint at_degrees(double degrees) {
    const double radians = degrees * std::numbers::pi / 180.0;
    return {std::cos(radians), std::sin(radians)};
}

// The added zeros change neither length nor angles.
core::Voiceprint neural_at_degrees(double degrees) {
    core::Voiceprint vector(256, 0.0);
    const core::Voiceprint plane = at_degrees(degrees);
    vector[0] = plane[0];
    vector[1] = plane[1];
    return vector;
}

VoiceprintExtractor ScriptedExtractor::function() {
    return [this](std::span<const std::uint8_t> pcm, int sample_rate, int sample_width) {
        EXPECT_EQ(sample_width, 2);
        const Span span = span_of(pcm, sample_rate);
        spans_seen.push_back(span);
        return script_(span);
    };
}

VoiceprintExtractor ScriptedExtractor::none() {
    return [](std::span<const std::uint8_t>, int, int) { return std::optional<core::Voiceprint>(); };
}

BatchVoiceprintExtractor ScriptedBatchExtractor::function() {
    return
        [this](const std::vector<std::span<const std::uint8_t>>& windows, int sample_rate, int sample_width) {
            EXPECT_EQ(sample_width, 2);
            // Added before the windows are read, so an empty batch is recorded as a call too.
            std::vector<Span>& spans = calls.emplace_back();
            std::vector<std::optional<core::Voiceprint>> vectors;
            for (const auto& window : windows) {
                spans.push_back(span_of(window, sample_rate));
                vectors.push_back(script_(spans.back()));
            }
            return vectors;
        };
}

SpeechRegionFinder ScriptedRegions::function() {
    return [this](std::span<const std::uint8_t> pcm, int sample_rate, int sample_width) {
        ++calls;
        byte_counts_seen.push_back(pcm.size());
        rates_seen.push_back(sample_rate);
        widths_seen.push_back(sample_width);
        // The same regions come back whatever the audio holds.
        return regions_;
    };
}

std::ostream& operator<<(std::ostream& out, const Report& report) {
    out << "(" << report.stage << ", " << report.completed << ", ";
    if (report.total)
        out << *report.total;
    else
        out << "absent";
    return out << ", " << report.detail.value_or("absent") << ")";
}

SpeakerTurnProgress ProgressLog::function() {
    return [this](const std::string& stage, std::int64_t completed, std::optional<std::int64_t> total,
                  const std::optional<std::string>& detail) {
        reports.push_back({stage, completed, total, detail});
    };
}

}  // namespace tindrel::speakers::testing
