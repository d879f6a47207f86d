#pragma once

// Scripted parts for the speaker turn analyzer tests. The audio is a timeline: at TIMELINE_RATE
// every sample holds its own index, so an extractor reads from the PCM it is given which stretch
// of the buffer that is.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/records.h"
#include "speakers/speaker_turn_analyzer.h"

namespace tindrel::speakers::testing {

inline constexpr int TIMELINE_RATE = 100;

// `seconds` of timeline audio (at most 327 s).
core::PcmBytes timeline_pcm(double seconds);

std::int16_t sample_at(const core::PcmBytes& pcm, std::size_t index);

// Seconds of the buffer that a piece of timeline audio covers.
struct Span {
    double start = 0.0;
    double end = 0.0;
    bool operator==(const Span&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Span& span);
void expect_spans(const std::vector<Span>& actual, const std::vector<Span>& expected);

// A unit vector in the plane at `degrees`; the neural kind is the same in 256 values.
core::Voiceprint at_degrees(double degrees);
core::Voiceprint neural_at_degrees(double degrees);

using VectorScript = std::function<std::optional<core::Voiceprint>(Span)>;

// Answers by the script for the stretch it hears, and remembers the stretches.
class ScriptedExtractor {
public:
    explicit ScriptedExtractor(VectorScript script) : script_(std::move(script)) {}
    VoiceprintExtractor function();
    // Never finds a vector.
    static VoiceprintExtractor none();

    std::vector<Span> spans_seen;

private:
    VectorScript script_;
};

// The same for batches: one entry of `calls` per call, with the stretches of its windows.
class ScriptedBatchExtractor {
public:
    explicit ScriptedBatchExtractor(VectorScript script) : script_(std::move(script)) {}
    BatchVoiceprintExtractor function();

    std::vector<std::vector<Span>> calls;

private:
    VectorScript script_;
};

class ScriptedRegions {
public:
    explicit ScriptedRegions(std::vector<SpeechRegion> regions) : regions_(std::move(regions)) {}
    SpeechRegionFinder function();

    int calls = 0;
    std::vector<std::size_t> byte_counts_seen;
    std::vector<int> rates_seen;
    std::vector<int> widths_seen;

private:
    std::vector<SpeechRegion> regions_;
};

struct Report {
    std::string stage;
    std::int64_t completed = 0;
    std::optional<std::int64_t> total;
    std::optional<std::string> detail;
    bool operator==(const Report&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Report& report);

struct ProgressLog {
    std::vector<Report> reports;
    SpeakerTurnProgress function();
};

}  // namespace tindrel::speakers::testing
