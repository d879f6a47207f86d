/*
 * Checks how recorded audio is cut into speech regions, from single frame verdicts up to the full
 * search. A scripted detector replaces a real one, so region edges can be worked out by hand in 30
 * ms frames; synthetic speech and tones then drive the search with real detectors. That search
 * tries the given detector or Silero first, then WebRTC, then an energy scan, and logs a warning
 * for each failed detector. Tests therefore create a TestLog before searching and count warnings
 * to learn which stage answered. Expected times rest on the constants pinned in the first test.
 */
#include "speakers/speech_regions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "speakers/internal/speech_region_scans.h"
#include "support/test_log.h"
#include "test_signals.h"

namespace tindrel::speakers {
namespace {

using testing::joined;
using testing::silence;
using testing::speak;
using testing::tone;
using tindrel::testing::count_of;
using tindrel::testing::TestLog;

// 16,000 samples/s x 0.03 s x 2 bytes = 960.
constexpr std::size_t FRAME_BYTES = 960;  // 30 ms at 16 kHz, 16-bit
// These prefixes are matched against the log text word for word, so a reworded log message breaks
// the counts below; the detector's own error text follows the prefix.
constexpr const char* SILERO_WARNING = "Silero offline VAD failed, trying WebRTC VAD: ";
constexpr const char* WEBRTC_WARNING = "WebRTC offline VAD failed, using energy fallback: ";

// Frame verdicts written as runs: speech(5) + quiet(10) ...
using Script = std::vector<bool>;
Script speech(std::size_t frames) {
    return Script(frames, true);
}
Script quiet(std::size_t frames) {
    return Script(frames, false);
}
// Takes the left side by value, so chained sums build up one growing copy and leave named scripts
// unchanged.
Script operator+(Script left, const Script& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// Answers the script's verdicts in order, one per frame, and fails at a chosen frame.
class ScriptedDetector : public audio::SpeechDetector {
public:
    // The default SIZE_MAX is a frame index no test reaches, so a detector built without fail_at
    // never throws.
    explicit ScriptedDetector(Script script, std::size_t fail_at = SIZE_MAX)
        : script_(std::move(script)), fail_at_(fail_at) {}

    audio::SpeechDecision process_frame(audio::PcmView frame, int sample_rate,
                                        int sample_width_bytes) override {
        // Thrown before the counter moves, so the failing frame is not counted and a repeated call
        // would fail again.
        if (frames_seen_ == fail_at_) throw std::runtime_error("scripted detector gave up");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot stand in a function that returns one.
        EXPECT_EQ(frame.size(), FRAME_BYTES);
        EXPECT_EQ(sample_rate, 16000);
        EXPECT_EQ(sample_width_bytes, 2);
        // Frames past the script's end count as quiet instead of reading out of bounds; the tests
        // compare frames_seen() to notice a scan that ran too far.
        const bool verdict = frames_seen_ < script_.size() && script_[frames_seen_];
        ++frames_seen_;
        return {.is_speech = verdict};
    }
    std::size_t frames_seen() const { return frames_seen_; }

private:
    Script script_;
    std::size_t fail_at_;
    // Both the index of the next verdict and the number of frames answered so far.
    std::size_t frames_seen_ = 0;
};

// A size mismatch ends only this helper, before the loop could index past the shorter list; the
// calling test goes on. The tolerance absorbs floating-point error from adding up frame times.
void expect_regions(const std::vector<SpeechRegion>& actual, const std::vector<SpeechRegion>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i].start, expected[i].start, 1e-9) << "region " << i;
        EXPECT_NEAR(actual[i].end, expected[i].end, 1e-9) << "region " << i;
    }
}

// The hand-computed times below depend on these values: at 30 ms a frame, 150 ms is 5 speech
// frames to open a live region, 90 ms is 3 for media, and 300 ms is 10 quiet frames to close one.
// Changing a constant means working out those cases again.
TEST(SpeechRegionConstants, HaveTheirCalibratedValues) {
    EXPECT_EQ(SPEECH_REGION_START_MS, 150);
    EXPECT_EQ(MEDIA_SPEECH_REGION_START_MS, 90);
    EXPECT_DOUBLE_EQ(MEDIA_SILERO_SPEECH_THRESHOLD, 0.35);
    EXPECT_DOUBLE_EQ(MEDIA_SILERO_SILENCE_THRESHOLD, 0.15);
    EXPECT_EQ(SPEECH_REGION_END_MS, 300);
    EXPECT_EQ(SPEECH_REGION_PADDING_MS, 150);
    EXPECT_EQ(SPEECH_REGION_MERGE_GAP_MS, 250);
    EXPECT_DOUBLE_EQ(MIN_SPEECH_REGION_SECONDS, 0.25);
    EXPECT_DOUBLE_EQ(MIN_SPEAKER_TURN_SECONDS, 0.8);
}

TEST(DetectorScan, OpensPadsClosesDropsAndMerges) {
    struct Case {
        std::string what;
        Script script;
        int start_ms;
        std::vector<SpeechRegion> expected;
    };
    // Edges are speech frames x 0.03 s, widened by 0.15 s and never below 0. Three frames after
    // ten quiet ones span 0.30-0.39 s, giving 0.15-0.54. A 17-frame gap leaves 0.75 to 0.96 s
    // between padded regions, 0.21 s, which merges; 20 frames leave 0.30 s, which does not. Speech
    // running to the end gets no end padding, so three frames give 0.39 - 0.15 = 0.24 s, under the
    // 0.25 s minimum, while four give 0.27 s and stay.
    const std::vector<Case> cases = {
        {"four speech frames open no live region", quiet(10) + speech(4) + quiet(20), 150, {}},
        {"three open a media region", quiet(10) + speech(3) + quiet(20), 90, {{0.15, 0.54}}},
        {"first speech frame at 0.99 s", quiet(33) + speech(20) + quiet(15), 150, {{0.84, 1.74}}},
        {"speech in the first 150 ms starts at 0", quiet(2) + speech(20) + quiet(15), 150, {{0.0, 0.81}}},
        {"closing run from 5.01 s", quiet(100) + speech(67) + quiet(12), 150, {{2.85, 5.16}}},
        {"a gap of 17 frames is merged",
         quiet(10) + speech(10) + quiet(17) + speech(10) + quiet(12),
         150,
         {{0.15, 1.56}}},
        {"a gap of 20 frames is not",
         quiet(10) + speech(10) + quiet(20) + speech(10) + quiet(12),
         150,
         {{0.15, 0.75}, {1.05, 1.65}}},
        {"nine quiet frames never close a region",
         quiet(10) + speech(10) + quiet(9) + speech(1) + quiet(9) + speech(1) + quiet(10),
         150,
         {{0.15, 1.35}}},
        {"0.24 s at the end is dropped", quiet(10) + speech(3), 90, {}},
        {"speech to the end stops at the last whole frame, unpadded",
         quiet(10) + speech(4),
         90,
         {{0.15, 0.42}}},
        {"a silent run that opens nothing", quiet(40), 150, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One byte more than the whole frames: the partial frame is never scanned.
        const core::PcmBytes pcm(c.script.size() * FRAME_BYTES + 1, 0);
        // A new detector for each case, since its position in the script carries over between
        // scans. The audio itself is all zeros, so only the script decides.
        ScriptedDetector detector(c.script);
        expect_regions(internal::find_speech_regions_with_detector(pcm, 16000, 2, detector, c.start_ms),
                       c.expected);
        // One call per whole frame: none skipped, none repeated, and none for the extra byte.
        EXPECT_EQ(detector.frames_seen(), c.script.size());
    }
}

// Two inputs that yield no frame: a buffer one byte short of a frame, and a full frame with a
// sample rate of 0. Both must return empty without asking the detector.
TEST(DetectorScan, NothingShorterThanOneFrame) {
    ScriptedDetector detector(speech(10));
    EXPECT_TRUE(internal::find_speech_regions_with_detector(core::PcmBytes(FRAME_BYTES - 1, 0), 16000, 2,
                                                            detector, 150)
                    .empty());
    EXPECT_TRUE(
        internal::find_speech_regions_with_detector(core::PcmBytes(FRAME_BYTES, 0), 0, 2, detector, 150)
            .empty());
    EXPECT_EQ(detector.frames_seen(), 0U);
}

TEST(SpeechRegionMerge, JoinsRegionsAtMostAQuarterSecondApart) {
    expect_regions(
        internal::merge_speech_regions({{0.0, 1.0}, {1.25, 2.0}, {1.5, 1.8}, {2.3, 3.0}, {3.26, 4.0}}),
        {{0.0, 2.0}, {2.3, 3.0}, {3.26, 4.0}});
    EXPECT_TRUE(internal::merge_speech_regions({}).empty());
}

// 100 ms frames at 16 kHz: loud ones a tone at 0.3 of full scale, quiet ones silence or a hum.
core::PcmBytes energy_frames(std::initializer_list<std::pair<double, int>> runs) {
    core::PcmBytes pcm;
    for (const auto& [amplitude, frames] : runs) {
        // Runs are whole multiples of 0.1 s, so at 16 kHz each change of loudness falls on an edge
        // of the energy scan's frames.
        const auto piece = amplitude > 0 ? tone(0.1 * frames, 400.0, amplitude) : silence(0.1 * frames);
        pcm.insert(pcm.end(), piece.begin(), piece.end());
    }
    return pcm;
}

TEST(EnergyScan, KeepsLoudRunsOfATurnAndFallsBackToTheWholeRecording) {
    struct Case {
        std::string what;
        core::PcmBytes pcm;
        std::vector<SpeechRegion> expected;
    };
    // Edges here are plain frame times without padding: 5 quiet and 8 loud frames give 0.5-1.3 s.
    // A run closed by a quiet frame needs 0.8 s, so 0.6 s is dropped. If loud frames were heard
    // but every run was dropped, the whole recording is returned; if none were heard, as in
    // silence, the result is empty.
    const std::vector<Case> cases = {
        {"0.8 s then a quiet frame", energy_frames({{0, 5}, {0.3, 8}, {0, 12}}), {{0.5, 1.3}}},
        {"0.6 s is dropped", energy_frames({{0, 5}, {0.3, 6}, {0, 5}, {0.3, 8}, {0, 6}}), {{1.6, 2.4}}},
        {"only short runs: the whole recording", energy_frames({{0, 5}, {0.3, 6}, {0, 9}}), {{0.0, 2.0}}},
        {"a run to the end is kept however short", energy_frames({{0, 10}, {0.3, 2}}), {{1.0, 1.2}}},
        {"the threshold rises over a hum", energy_frames({{0.05, 5}, {0.3, 10}, {0.05, 5}}), {{0.5, 1.5}}},
        {"silence", silence(3.0), {}},
        {"empty", {}, {}},
        {"shorter than a frame", tone(0.09, 400.0, 0.3), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_regions(internal::find_speech_regions_by_energy(c.pcm, 16000, 2), c.expected);
    }
    // An unsupported sample width must raise an error, not pass for a recording without speech.
    EXPECT_THROW(internal::find_speech_regions_by_energy(tone(1.0, 400.0, 0.3), 16000, 4),
                 std::invalid_argument);
}

TEST(SpeechRegionSearch, UsesTheGivenDetectorWithoutWarnings) {
    TestLog log;
    const core::PcmBytes pcm(40 * FRAME_BYTES, 0);
    ScriptedDetector detector(quiet(10) + speech(3) + quiet(27));
    // Three speech frames are exactly 90 ms, so this region also shows that start_ms reaches the
    // scan.
    expect_regions(find_speech_regions(pcm, 16000, 2, {.speech_detector = &detector, .start_ms = 90}),
                   {{0.15, 0.54}});
    EXPECT_EQ(detector.frames_seen(), 40U);
    EXPECT_EQ(count_of(log.text(), "WARNING"), 0U);
}

TEST(SpeechRegionSearch, AFailingDetectorHandsTheWholeBufferToWebRtc) {
    TestLog log;
    const auto pcm = joined({silence(1.0), speak("Every word counts in this call", {}), silence(1.0)});
    // Frame 40 is 1.2 s in, by which time the script has called everything from 0 s speech. Had
    // that partial result been kept, a region would start at 0 and miss the bound of 0.6 s below.
    ScriptedDetector detector(speech(1000), 40);
    const auto regions = find_speech_regions(pcm, 16000, 2, {.speech_detector = &detector});
    ASSERT_FALSE(regions.empty()) << "WebRTC hears the speech";
    EXPECT_GT(regions.front().start, 0.6) << "the scan started again from the first frame";
    const auto text = log.text();
    EXPECT_EQ(count_of(text, std::string(SILERO_WARNING) + "scripted detector gave up"), 1U) << text;
    EXPECT_EQ(count_of(text, WEBRTC_WARNING), 0U) << text;
}

TEST(SpeechRegionSearch, EightKilohertzFallsToWebRtcWithOneWarning) {
    TestLog log;
    const auto speech_pcm = speak("Every word counts in this call", {}, 8000);
    const auto pcm = joined({silence(1.0, 8000), speech_pcm, silence(1.0, 8000)});
    // Bytes / 2 per sample / 8,000 samples/s give the sentence's length, after 1 s of leading
    // silence.
    const double speech_end = 1.0 + static_cast<double>(speech_pcm.size()) / 2 / 8000;
    const auto regions = find_speech_regions(pcm, 8000);
    ASSERT_FALSE(regions.empty());
    EXPECT_GT(regions.front().start, 0.6);
    // The recording goes on for 1 s after the sentence, so this bound fails if the region simply
    // runs to the end.
    EXPECT_LT(regions.back().end, speech_end + 0.5);
    const auto text = log.text();
    EXPECT_EQ(count_of(text, SILERO_WARNING), 1U) << text;
    // The Silero warning is the only one, so WebRTC answered and the energy scan was not needed.
    EXPECT_EQ(count_of(text, "WARNING"), 1U) << text;
}

TEST(SpeechRegionSearch, EndsInTheEnergyScanAndPassesItsErrorsOn) {
    TestLog log;
    // WebRTC knows no 11,025 Hz: the energy scan finds the tone.
    const auto tone_pcm = joined({silence(1.0, 11025), tone(1.5, 300.0, 0.3, 11025), silence(1.0, 11025)});
    // The tone ends near sample 27,562 and frame 25 begins at 25 x 1,102 = 27,550, so about 12
    // tone samples fall into it. The region therefore ends at 26 x 0.1 = 2.6 s, not 2.5 s.
    const auto regions = find_speech_regions(tone_pcm, 11025);
    // 100 ms frames of 1,102 samples, timed at 0.1 s each; the frame that holds the tone's last
    // samples still counts as loud.
    expect_regions(regions, {{1.0, 2.6}});
    EXPECT_EQ(count_of(log.text(), SILERO_WARNING), 1U);
    EXPECT_EQ(count_of(log.text(), WEBRTC_WARNING), 1U);

    // Four-byte samples: every detector refuses them, and so does the energy scan.
    EXPECT_THROW(find_speech_regions(core::PcmBytes(64000, 0), 16000, 4), std::invalid_argument);
    // The log covers both searches of this test: one WebRTC warning from the 11,025 Hz tone and
    // one from this call.
    EXPECT_EQ(count_of(log.text(), WEBRTC_WARNING), 2U);
}

TEST(SpeechRegionSearch, SileroFindsSpokenSentencesBetweenPauses) {
    TestLog log;
    const auto first = speak("Good morning everyone", {});
    const auto second = speak("Let us begin with the budget", {});
    const double seconds_first = static_cast<double>(first.size()) / 2 / 16000;
    const double seconds_second = static_cast<double>(second.size()) / 2 / 16000;
    const auto pcm = joined({silence(1.0), first, silence(1.5), second, silence(1.0)});
    const double pause_start = 1.0 + seconds_first;
    const double second_start = pause_start + 1.5;
    // Live and media searches use different start times and thresholds, yet both must keep the two
    // sentences apart. Padding takes 0.15 s from each side of the 1.5 s pause, leaving about 1.2
    // s, far above the 0.25 s merge gap.
    for (const bool media : {false, true}) {
        SCOPED_TRACE(media ? "media" : "live");
        const auto regions = media ? find_media_speech_regions(pcm, 16000) : find_speech_regions(pcm, 16000);
        // At least two, because a short break within a sentence may split it further; the checks
        // below use only the outermost edges and the pause.
        ASSERT_GE(regions.size(), 2U);
        EXPECT_NEAR(regions.front().start, 1.0 - 0.15, 0.2);
        EXPECT_NEAR(regions.back().end, second_start + seconds_second + 0.15, 0.35);
        for (const auto& region : regions) {
            EXPECT_LT(region.start, region.end);
            // Nothing covers the middle of the pause.
            EXPECT_FALSE(region.start < pause_start + 0.75 && region.end > pause_start + 0.75)
                << region.start << " - " << region.end;
        }
    }
    // Checked after both searches: a fallback to WebRTC or the energy scan would have logged a
    // warning, so Silero produced both results.
    EXPECT_EQ(count_of(log.text(), "WARNING"), 0U) << log.text();
}

}  // namespace
}  // namespace tindrel::speakers
