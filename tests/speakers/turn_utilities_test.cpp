/*
 * Tests the helpers that rate a voiceprint, slice PCM, join two speaker turns and split long ones.
 * Turns are built by hand in two forms, one carrying its own PCM and one pointing to a stretch of
 * an audio file, because joining and splitting treat the two differently. Constant sample values
 * make each side's audio and the silence between them recognisable in the result. A scripted
 * extractor stands in for the real one in nearly all joins, so a test decides which voiceprint
 * comes back and can see which bytes were asked about. One test feeds a joined turn to the
 * splitter to check that times and audio still agree after both steps.
 */
#include "speakers/turn_utilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_signals.h"

namespace tindrel::speakers {
namespace {

using core::PcmBytes;
using core::SpeakerTurn;
using core::Voiceprint;

// PCM of `seconds` of one constant sample value, little-endian 16-bit.
PcmBytes constant_pcm(double seconds, int sample_rate, std::int16_t value) {
    // Rounding instead of truncating keeps a floating-point difference just under a whole sample
    // from losing that sample. For 12.0 to 15.0 s at 100 Hz this gives 300 samples, so 600 bytes.
    const auto samples = static_cast<std::size_t>(std::llround(seconds * sample_rate));
    PcmBytes pcm;
    for (std::size_t i = 0; i < samples; ++i) {
        // The unsigned copy gives negative values a plain bit pattern to split: -100 becomes
        // 0xff9c and is stored as 0x9c, then 0xff.
        const auto bits = static_cast<std::uint16_t>(value);
        pcm.push_back(static_cast<std::uint8_t>(bits & 0xff));
        pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return pcm;
}

// Reverses the byte order of constant_pcm. The bytes are joined as an int, and the cast back to 16
// bits restores the sign, so 0x9c and 0xff give -100. The index counts samples, not bytes, and is
// not checked, so the caller must stay below half the buffer size.
std::int16_t sample_at(const PcmBytes& pcm, std::size_t index) {
    return static_cast<std::int16_t>(pcm[2 * index] | (pcm[2 * index + 1] << 8));
}

// A turn whose PCM covers its times exactly, every sample `value`.
SpeakerTurn pcm_turn(double started_at, double ended_at, int sample_rate, std::int16_t value) {
    return {.source = core::Source::remote,
            .started_at = started_at,
            .ended_at = ended_at,
            .sample_rate = sample_rate,
            .pcm_bytes = constant_pcm(ended_at - started_at, sample_rate, value)};
}

// A turn without PCM that points to a stretch of a file at 16 kHz. Its own times equal the file
// offsets, so a test that must tell the two apart has to overwrite started_at and ended_at.
SpeakerTurn referenced_turn(const std::string& path, double audio_start, double audio_end) {
    return {.source = core::Source::remote,
            .started_at = audio_start,
            .ended_at = audio_end,
            .sample_rate = 16000,
            .audio_path = path,
            .audio_start_seconds = audio_start,
            .audio_end_seconds = audio_end};
}

// Answers with a fixed vector (or none) and remembers what it was asked.
struct ScriptedExtractor {
    // Left empty, as in ScriptedExtractor{}, it plays an extractor that finds no voiceprint in the
    // audio.
    std::optional<Voiceprint> answer;
    // Holds copies, because the span passed in only borrows its bytes and the buffer behind it may
    // be gone when the test looks. The three lists grow together, one entry per call.
    std::vector<PcmBytes> pcm_seen{};
    std::vector<int> rates_seen{};
    std::vector<int> widths_seen{};

    // The returned function keeps a pointer to this object, so the object must outlive it and must
    // not be moved in between. Passing ScriptedExtractor{}.function() straight into a call is
    // fine, since the temporary lives until the whole expression ends.
    VoiceprintExtractor function() {
        return [this](std::span<const std::uint8_t> pcm, int rate, int width) {
            pcm_seen.emplace_back(pcm.begin(), pcm.end());
            rates_seen.push_back(rate);
            widths_seen.push_back(width);
            return answer;
        };
    }
};

// A failed ASSERT leaves only this helper, so the calling test goes on. The size check keeps the
// loop inside both vectors. The tolerance of 1e-12 forgives floating-point noise but would catch a
// result rounded to six decimals.
void expect_vector_near(const std::optional<Voiceprint>& actual, const Voiceprint& expected) {
    ASSERT_TRUE(actual.has_value());
    ASSERT_EQ(actual->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*actual)[i], expected[i], 1e-12) << i;
}

TEST(IsConfidentVoiceprint, NeedsAVectorEnoughSpeechAndEnoughWindows) {
    struct Case {
        double speech;
        std::optional<Voiceprint> vector;
        std::int64_t windows;
        bool expected;
    };
    // Both limits are inclusive: 1.8 s with 2 windows passes, while 1.79 s or a single window
    // fails. A vector that is present but empty counts the same as none, however much speech there
    // is.
    const std::vector<Case> cases = {
        {1.8, Voiceprint{1.0}, 2, true},   {10.0, Voiceprint{1.0}, 9, true},
        {1.79, Voiceprint{1.0}, 2, false}, {1.8, Voiceprint{1.0}, 1, false},
        {5.0, std::nullopt, 5, false},     {5.0, Voiceprint{}, 5, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_confident_voiceprint(c.speech, c.vector, c.windows), c.expected)
            << c.speech << " s, " << c.windows << " windows";
    }
}

TEST(SlicePcm, CutsWholeSamplesRoundingHalvesToEvenAndItsViewReadsThemInTheBuffer) {
    PcmBytes pcm;
    for (int i = 0; i < 20; ++i) pcm.push_back(static_cast<std::uint8_t>(i));  // 10 samples
    // Takes byte offsets, two per sample: 0.2 s to 0.5 s at 10 Hz is samples 2 to 5, so bytes 4 to
    // 10. Each byte holds its own index, which makes a slice from the wrong place show up.
    const auto bytes = [&](std::size_t from, std::size_t to) { return PcmBytes(pcm.begin() + from, pcm.begin() + to); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        int rate;
        double start;
        double end;
        PcmBytes expected;
    };
    // Times outside the buffer are clamped to it, and reversed, unusable or rateless requests give
    // an empty slice. In the odd-start case 0.375 s at 4 Hz is sample 1.5 and 0.625 s is 2.5; both
    // round to 2, so nothing lies between them.
    const std::vector<Case> cases = {
        {"inside", 10, 0.2, 0.5, bytes(4, 10)},
        {"whole", 10, 0.0, 1.0, pcm},
        {"end beyond the buffer", 10, 0.7, 5.0, bytes(14, 20)},
        {"end before the start", 10, 0.5, 0.2, {}},
        {"start beyond the buffer", 10, 2.0, 3.0, {}},
        {"negative start", 10, -1.0, 0.3, bytes(0, 6)},
        // 0.125 s at 4 Hz is sample 0.5 -> 0; 0.375 s is 1.5 -> 2.
        {"halves to even", 4, 0.125, 0.375, bytes(0, 4)},
        {"halves to even, odd start", 4, 0.375, 0.625, bytes(4, 4)},
        {"no sample rate", 0, 0.0, 1.0, {}},
        {"times that are not numbers", 10, nan, nan, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slice_pcm(pcm, c.rate, c.start, c.end), c.expected);
        // The view holds the same samples where they lie in the buffer, never past its end.
        const std::span<const std::uint8_t> view = pcm_slice_view(pcm, c.rate, c.start, c.end);
        EXPECT_EQ(PcmBytes(view.begin(), view.end()), c.expected);
        // These bounds hold for the empty results too: even then the view has to point into the
        // buffer or at its end.
        EXPECT_GE(view.data(), pcm.data());
        EXPECT_LE(view.data() + view.size(), pcm.data() + pcm.size());
    }
}

TEST(CombineTurns, CarriesLeftFieldsAndSumsTheCounts) {
    // Left lacks a device name and a cluster id on purpose, while right has both, so the join has
    // to fill those two from the right. The sources differ as well, to show that left's wins.
    SpeakerTurn left = pcm_turn(10.0, 12.0, 100, 5);
    left.device_name = "";
    left.local_cluster_id = std::nullopt;
    left.voiceprint_window_count = 3;
    left.speech_duration = 1.5;
    left.diarization_backend = "pyannote";
    left.diarization_model_revision = "r1";
    SpeakerTurn right = pcm_turn(12.0, 15.0, 100, 6);
    right.source = core::Source::self;
    right.device_name = "Headset";
    right.local_cluster_id = 4;
    right.voiceprint_window_count = 2;  // no speech duration: its 3 s count

    ScriptedExtractor extractor{.answer = std::nullopt};
    const SpeakerTurn joined = combine_turns(left, right, "same_cluster", extractor.function());
    EXPECT_EQ(joined.source, core::Source::remote);
    EXPECT_EQ(joined.started_at, 10.0);
    EXPECT_EQ(joined.ended_at, 15.0);
    EXPECT_EQ(joined.sample_rate, 100);
    EXPECT_EQ(joined.device_name, "Headset");  // left's is empty
    EXPECT_EQ(joined.local_cluster_id, 4);     // left has none
    EXPECT_EQ(joined.voiceprint_window_count, 5);
    // Left's 1.5 s of speech plus right's full length of 3 s, which stands in for its missing
    // speech duration.
    EXPECT_EQ(joined.speech_duration, 4.5);
    EXPECT_EQ(joined.merge_reason, "same_cluster");
    // The backend and revision set on left are not carried into the joined turn.
    EXPECT_FALSE(joined.diarization_backend.has_value());
    EXPECT_FALSE(joined.diarization_model_revision.has_value());
    EXPECT_FALSE(joined.audio_path.has_value());
    // The turns touch: the PCM is left's followed directly by right's.
    PcmBytes expected = left.pcm_bytes;
    expected.insert(expected.end(), right.pcm_bytes.begin(), right.pcm_bytes.end());
    EXPECT_EQ(joined.pcm_bytes, expected);

    // With both sides filled in, left's values win, so right's are only a fallback.
    left.device_name = "Speakers";
    left.local_cluster_id = 2;
    const SpeakerTurn named = combine_turns(left, right, "x", extractor.function());
    EXPECT_EQ(named.device_name, "Speakers");
    EXPECT_EQ(named.local_cluster_id, 2);
}

TEST(CombineTurns, ReferencedTurnsOfOneFileStayAReferenceToTheirWholeSpan) {
    SpeakerTurn later = referenced_turn("/calls/a.wav", 20.0, 25.0);
    SpeakerTurn earlier = referenced_turn("/calls/a.wav", 5.0, 8.0);
    // The later turn is passed as left, so the span has to come from the smallest start and the
    // largest end, not from the argument order. It runs from 5 to 25 s and takes in the 12 s
    // between the turns that neither of them covered.
    const SpeakerTurn joined = combine_turns(later, earlier, "same_speaker", ScriptedExtractor{}.function());
    EXPECT_TRUE(joined.pcm_bytes.empty());
    EXPECT_EQ(joined.audio_path, "/calls/a.wav");
    EXPECT_EQ(joined.audio_start_seconds, 5.0);
    EXPECT_EQ(joined.audio_end_seconds, 25.0);

    // Another file, or a PCM turn beside a referenced one: no reference, the PCM that exists.
    const SpeakerTurn other_file = combine_turns(later, referenced_turn("/calls/b.wav", 30.0, 31.0), "x",
                                                 ScriptedExtractor{}.function());
    EXPECT_FALSE(other_file.audio_path || other_file.audio_start_seconds || other_file.audio_end_seconds);
    const SpeakerTurn with_pcm = pcm_turn(30.0, 31.0, 100, 7);
    // Tries both orders, since the reference must be dropped and the PCM kept whichever side holds
    // them.
    for (const auto& [left, right] : {std::pair{later, with_pcm}, std::pair{with_pcm, later}}) {
        const SpeakerTurn mixed = combine_turns(left, right, "x", ScriptedExtractor{}.function());
        EXPECT_FALSE(mixed.audio_path || mixed.audio_start_seconds || mixed.audio_end_seconds);
        EXPECT_EQ(mixed.pcm_bytes, with_pcm.pcm_bytes);
    }
}

TEST(CombineTurns, ExtractsTheHandMadeVoiceprintFromTheSpeechOfBoth) {
    const SpeakerTurn left = pcm_turn(0.0, 1.0, 100, 100);
    // Starts 0.5 s after left ends, so a version that handed over the padded audio would show 50
    // extra zero samples here.
    const SpeakerTurn right = pcm_turn(1.5, 2.5, 100, -100);
    ScriptedExtractor extractor{.answer = Voiceprint{0.6, 0.8}};
    const SpeakerTurn joined = combine_turns(left, right, "same_cluster", extractor.function());
    // Stops the test before the indexing below if the extractor was not called. One call for both
    // turns together is expected, not one per turn.
    ASSERT_EQ(extractor.pcm_seen.size(), 1u);
    PcmBytes speech = left.pcm_bytes;
    speech.insert(speech.end(), right.pcm_bytes.begin(), right.pcm_bytes.end());
    EXPECT_EQ(extractor.pcm_seen[0], speech);  // no silence of the gap
    EXPECT_EQ(extractor.rates_seen[0], 100);
    EXPECT_EQ(extractor.widths_seen[0], 2);
    EXPECT_EQ(joined.speaker_voiceprint, (Voiceprint{0.6, 0.8}));
}

TEST(CombineTurns, WithoutPcmWeighsTheHandMadeVoiceprintsBySpeech) {
    SpeakerTurn left = referenced_turn("/a.wav", 0.0, 3.0);
    left.speaker_voiceprint = Voiceprint{1.0, 0.0};
    SpeakerTurn right = referenced_turn("/a.wav", 3.0, 4.0);
    right.speaker_voiceprint = Voiceprint{0.0, 1.0};
    // A vector no weighted mean of the inputs could give, so it would be noticed if the extractor
    // were used although there is no PCM.
    ScriptedExtractor extractor{.answer = Voiceprint{9.0, 9.0}};
    // (3 * [1, 0] + 1 * [0, 1]) / 4 scaled to unit length, not rounded.
    const double norm = std::sqrt(10.0);
    expect_vector_near(combine_turns(left, right, "x", extractor.function()).speaker_voiceprint,
                       {3.0 / norm, 1.0 / norm});
    EXPECT_TRUE(extractor.pcm_seen.empty());

    // Speech seconds weigh at least 0.001 each.
    left.speech_duration = 0.0;
    // Both 0.0 and -4.0 are raised to 0.001, which makes the weights equal and each component
    // 1/sqrt(2). Unraised, left would weigh nothing and right less than nothing.
    right.speech_duration = -4.0;
    expect_vector_near(combine_turns(left, right, "x", extractor.function()).speaker_voiceprint,
                       {1.0 / std::sqrt(2.0), 1.0 / std::sqrt(2.0)});

    // Lengths that differ keep left's; a side without one gives way to the other.
    right.speaker_voiceprint = Voiceprint(64, 0.5);
    // The 64 values cannot be averaged with left's two, so left's vector is returned unchanged.
    EXPECT_EQ(combine_turns(left, right, "x", extractor.function()).speaker_voiceprint, (Voiceprint{1.0, 0.0}));
    left.speaker_voiceprint.reset();
    // An inherited vector is passed on as it is and not scaled: 64 values of 0.5 have length 4,
    // not 1.
    EXPECT_EQ(combine_turns(left, right, "x", extractor.function()).speaker_voiceprint, Voiceprint(64, 0.5));
}

TEST(CombineTurns, InheritsAVoiceprintWhenNoneCanBeMade) {
    const Voiceprint left_vector = {1.0, 0.0};
    const Voiceprint right_vector = {0.0, 1.0};
    struct Case {
        std::string name;
        std::optional<Voiceprint> left;
        bool left_confident;
        std::optional<Voiceprint> right;
        bool right_confident;
        std::optional<Voiceprint> expected;
        bool expected_confident;
    };
    // The order of preference is a confident left, a confident right, any left, then any right.
    // The confidence flag travels with the vector it belongs to, so a flag on a side without a
    // vector is ignored.
    const std::vector<Case> cases = {
        {"confident left first", left_vector, true, right_vector, true, left_vector, true},
        {"confident right before a weak left", left_vector, false, right_vector, true, right_vector, true},
        {"weak left", left_vector, false, right_vector, false, left_vector, false},
        {"weak right alone", std::nullopt, false, right_vector, false, right_vector, false},
        {"confidence without a vector counts for nothing", std::nullopt, true, std::nullopt, true, std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        // PCM is there but the extractor finds nothing in it, so the result falls back to a side's.
        SpeakerTurn left = pcm_turn(0.0, 0.5, 100, 1);
        left.speaker_voiceprint = c.left;
        left.is_confident_voiceprint = c.left_confident;
        SpeakerTurn right = pcm_turn(0.5, 1.0, 100, 1);
        right.speaker_voiceprint = c.right;
        right.is_confident_voiceprint = c.right_confident;
        const SpeakerTurn joined = combine_turns(left, right, "x", ScriptedExtractor{}.function());
        EXPECT_EQ(joined.speaker_voiceprint, c.expected) << c.name;
        // One second of speech and no windows: only an inherited confidence makes it confident.
        EXPECT_EQ(joined.is_confident_voiceprint, c.expected_confident) << c.name;
    }
}

TEST(CombineTurns, AveragesClusteringVectorsByWindowCount) {
    struct Case {
        std::string name;
        std::optional<Voiceprint> left_clustering;
        std::optional<Voiceprint> left_handmade;
        std::int64_t left_windows;
        std::optional<Voiceprint> right_clustering;
        std::int64_t right_windows;
        std::optional<Voiceprint> expected;
    };
    // The length of [3, 1], the weighted sum of the two axis vectors. Dividing that sum by the
    // total weight of 4 would not change its direction, so it drops out on scaling.
    const double norm = std::sqrt(10.0);
    // Window counts of 0 are raised to 1, so two turns without windows weigh the same instead of
    // having a total weight of zero. When lengths differ left is kept even though right has nine
    // times as many windows.
    const std::vector<Case> cases = {
        {"weighted by windows", Voiceprint{1.0, 0.0}, std::nullopt, 3, Voiceprint{0.0, 1.0}, 1,
         Voiceprint{3.0 / norm, 1.0 / norm}},
        {"at least one window each", Voiceprint{1.0, 0.0}, std::nullopt, 0, Voiceprint{0.0, 1.0}, 0,
         Voiceprint{1.0 / std::sqrt(2.0), 1.0 / std::sqrt(2.0)}},
        // An empty clustering vector gives way to the hand-made one.
        {"hand-made stands in", Voiceprint{}, Voiceprint{1.0, 0.0}, 3, Voiceprint{0.0, 1.0}, 1,
         Voiceprint{3.0 / norm, 1.0 / norm}},
        {"right missing", Voiceprint{1.0, 0.0}, std::nullopt, 1, std::nullopt, 1, Voiceprint{1.0, 0.0}},
        {"left missing", std::nullopt, std::nullopt, 1, Voiceprint{0.0, 1.0}, 1, Voiceprint{0.0, 1.0}},
        {"lengths differ", Voiceprint{1.0, 0.0}, std::nullopt, 1, Voiceprint(256, 0.1), 9, Voiceprint{1.0, 0.0}},
        {"both missing", std::nullopt, std::nullopt, 1, std::nullopt, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SpeakerTurn left = referenced_turn("/a.wav", 0.0, 1.0);
        left.clustering_voiceprint = c.left_clustering;
        left.speaker_voiceprint = c.left_handmade;
        left.voiceprint_window_count = c.left_windows;
        SpeakerTurn right = referenced_turn("/a.wav", 1.0, 2.0);
        right.clustering_voiceprint = c.right_clustering;
        right.voiceprint_window_count = c.right_windows;
        const SpeakerTurn joined = combine_turns(left, right, "x", ScriptedExtractor{}.function());
        // The empty case is handled apart because the other branch dereferences the expected
        // vector.
        if (!c.expected) {
            EXPECT_FALSE(joined.clustering_voiceprint.has_value()) << c.name;
        } else {
            SCOPED_TRACE(c.name);
            expect_vector_near(joined.clustering_voiceprint, *c.expected);
        }
    }
}

TEST(CombineTurns, IsConfidentFromItsOwnSpeechAndWindows) {
    // 1 s + 1 s of speech over 1 + 1 windows, with the clustering vector standing in for a missing
    // hand-made one.
    SpeakerTurn left = referenced_turn("/a.wav", 0.0, 1.0);
    left.clustering_voiceprint = Voiceprint{1.0, 0.0};
    left.voiceprint_window_count = 1;
    SpeakerTurn right = referenced_turn("/a.wav", 1.0, 2.0);
    right.voiceprint_window_count = 1;
    // Speech of 2 s is at least 1.8 and the two windows together reach 2, though neither turn
    // would pass alone.
    EXPECT_TRUE(combine_turns(left, right, "x", ScriptedExtractor{}.function()).is_confident_voiceprint);
    right.speech_duration = 0.7;  // 1.7 s of speech in all
    EXPECT_FALSE(combine_turns(left, right, "x", ScriptedExtractor{}.function()).is_confident_voiceprint);
}

TEST(CombineTurns, FillsTheGapBetweenPcmTurnsWithSilence) {
    // The right turn always lasts 1 s, so only its start decides how much silence is needed.
    struct Case {
        double right_start;
        std::size_t silent_samples;
    };
    // At 100 Hz: a gap of 0.5 s is 50 samples, 0.125 s is 12.5 -> 12, touching or overlapping none.
    for (const auto& c : std::vector<Case>{{1.5, 50}, {1.125, 12}, {1.0, 0}, {0.8, 0}}) {
        const SpeakerTurn left = pcm_turn(0.0, 1.0, 100, 300);
        const SpeakerTurn right = pcm_turn(c.right_start, c.right_start + 1.0, 100, -300);
        const SpeakerTurn joined = combine_turns(left, right, "x", ScriptedExtractor{}.function());
        PcmBytes expected = left.pcm_bytes;
        // Appends two zero bytes per silent sample. An overlap takes nothing away: with a right
        // start of 0.8 the audio still has all 200 samples, although the two turns together span
        // only 1.8 s.
        expected.resize(expected.size() + 2 * c.silent_samples, 0);
        expected.insert(expected.end(), right.pcm_bytes.begin(), right.pcm_bytes.end());
        EXPECT_EQ(joined.pcm_bytes, expected) << c.right_start;
    }
}

TEST(CombineTurns, HearsRealSpeechWithoutTheGapAndKeepsTheGapAsSilence) {
    constexpr int rate = 16000;
    const testing::Voice voice{.name = "en", .pitch = 40};
    const PcmBytes first = testing::speak("Good morning everyone", voice, rate);
    const PcmBytes second = testing::speak("Let us begin with the budget", voice, rate);
    // Two bytes per sample, so the length in seconds is bytes / 2 / rate. The turn times are
    // derived from it, which keeps them in step with the audio.
    const auto seconds = [](const PcmBytes& pcm) { return static_cast<double>(pcm.size()) / 2.0 / rate; };
    const SpeakerTurn left{.source = core::Source::remote,
                           .started_at = 1000.0,
                           .ended_at = 1000.0 + seconds(first),
                           .sample_rate = rate,
                           .pcm_bytes = first};
    const double gap = 0.6;  // 9600 samples
    const SpeakerTurn right{.source = core::Source::remote,
                            .started_at = left.ended_at + gap,
                            .ended_at = left.ended_at + gap + seconds(second),
                            .sample_rate = rate,
                            .pcm_bytes = second};

    // No extractor is passed, so the default one runs, and its result is compared below with a
    // direct call on the same bytes.
    const SpeakerTurn joined = combine_turns(left, right, "same_cluster");
    const PcmBytes speech = testing::joined({first, second});
    ASSERT_TRUE(joined.speaker_voiceprint.has_value());
    EXPECT_EQ(joined.speaker_voiceprint, extract_voiceprint(speech, rate));
    // The silence would have changed it.
    EXPECT_NE(joined.speaker_voiceprint, extract_voiceprint(joined.pcm_bytes, rate));
    EXPECT_EQ(joined.pcm_bytes, testing::joined({first, PcmBytes(2 * 9600, 0), second}));
    // One sample of slack, because the times lie near 1000 s and their difference carries
    // rounding, while the gap is filled in whole samples.
    EXPECT_NEAR(seconds(joined.pcm_bytes), joined.ended_at - joined.started_at, 1.0 / rate);
}

TEST(SplitLongTurns, CutsTurnsLongerThanTheLimitIntoEqualParts) {
    struct Case {
        double duration;
        double max_seconds;
        std::size_t parts;
    };
    // The number of parts is the duration divided by the limit, rounded up: 30.5 / 30 gives 2 and
    // 61 / 30 gives 3, while exactly 30 s stays whole. A limit of zero or less means no cutting.
    const std::vector<Case> cases = {
        {30.0, 30.0, 1}, {30.5, 30.0, 2}, {61.0, 30.0, 3}, {90.0, 30.0, 3},
        {10.0, 4.0, 3},  {100.0, 0.0, 1}, {100.0, -1.0, 1},
    };
    for (const auto& c : cases) {
        SpeakerTurn turn = pcm_turn(100.0, 100.0 + c.duration, 100, 1);
        turn.speaker_voiceprint = Voiceprint{0.6, 0.8};
        turn.clustering_voiceprint = Voiceprint{0.8, 0.6};
        turn.local_cluster_id = 3;
        turn.voiceprint_window_count = 7;
        turn.is_confident_voiceprint = true;
        turn.device_name = "Speakers";
        turn.diarization_backend = "pyannote";
        turn.merge_reason = "same_cluster";
        const std::vector<SpeakerTurn> parts = split_long_turns({turn}, c.max_seconds);
        ASSERT_EQ(parts.size(), c.parts) << c.duration;
        // An uncut turn must come back equal in every compared field, with its old merge reason
        // instead of the split one.
        if (c.parts == 1) {
            EXPECT_EQ(parts[0], turn);
            continue;
        }
        // Collects the parts' audio to prove that no byte is lost or repeated when the cut is
        // uneven. The 10 s turn has 2000 bytes for 3 parts, which gives 666, 666 and 668.
        PcmBytes rejoined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            SpeakerTurn part = parts[i];
            EXPECT_EQ(part.merge_reason, "long_turn_split");
            // Compared exactly: neighbouring parts must share the same boundary value, with no gap
            // or overlap from rounding.
            EXPECT_EQ(part.started_at, i == 0 ? turn.started_at : parts[i - 1].ended_at);
            rejoined.insert(rejoined.end(), part.pcm_bytes.begin(), part.pcm_bytes.end());
            // Everything else is the turn's.
            part.started_at = turn.started_at;
            part.ended_at = turn.ended_at;
            part.pcm_bytes = turn.pcm_bytes;
            // Each part has its own share of the speech, so the field is put back before the
            // comparison; the shares have a test of their own.
            part.speech_duration = turn.speech_duration;
            part.merge_reason = turn.merge_reason;
            EXPECT_EQ(part, turn) << c.duration << " part " << i;
        }
        EXPECT_EQ(rejoined, turn.pcm_bytes);
        EXPECT_NEAR(parts.back().ended_at, turn.ended_at, 1e-9);
    }

    // A turn without a finite end cannot be cut.
    SpeakerTurn endless = referenced_turn("/a.wav", 0.0, 1.0);
    endless.ended_at = std::numeric_limits<double>::infinity();
    EXPECT_EQ(split_long_turns({endless}), std::vector<SpeakerTurn>{endless});
}

TEST(SplitLongTurns, GivesEachPartItsShareOfTheSpeech) {
    // No limit is passed below, and the default cuts these 40 s into two parts of 20 s. Each part
    // gets speech in proportion to its length: 10 * 20 / 40 = 5 s.
    SpeakerTurn turn = pcm_turn(0.0, 40.0, 100, 1);
    turn.speech_duration = 10.0;  // mostly silence: 5 s each
    std::vector<SpeakerTurn> parts = split_long_turns({turn});
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].speech_duration, 5.0);
    EXPECT_EQ(parts[1].speech_duration, 5.0);
    // Half of 100 s would be 50 s, more than a part lasts, so the share is capped at 20 s.
    turn.speech_duration = 100.0;  // never more than the part itself
    parts = split_long_turns({turn});
    EXPECT_EQ(parts[0].speech_duration, 20.0);
    turn.speech_duration.reset();  // the duration stands in
    parts = split_long_turns({turn});
    EXPECT_EQ(parts[1].speech_duration, 20.0);
}

TEST(SplitLongTurns, CutsReferencedTurnsInTimeAndPcmTurnsInWholeSamples) {
    SpeakerTurn referenced = referenced_turn("/calls/a.wav", 12.0, 57.0);
    // The turn's own times now differ from its file offsets. Both have to advance by the same 22.5
    // s, to 1022.5 on one scale and 34.5 on the other.
    referenced.started_at = 1000.0;
    referenced.ended_at = 1045.0;
    // A referenced turn that also has PCM is cut by its reference, and the parts carry no PCM at
    // all.
    referenced.pcm_bytes = {1, 2, 3, 4};
    const std::vector<SpeakerTurn> in_time = split_long_turns({referenced});
    ASSERT_EQ(in_time.size(), 2u);
    EXPECT_EQ(in_time[0].audio_start_seconds, 12.0);
    EXPECT_EQ(in_time[0].audio_end_seconds, 34.5);
    EXPECT_EQ(in_time[1].audio_start_seconds, 34.5);
    EXPECT_EQ(in_time[1].audio_end_seconds, 57.0);
    EXPECT_EQ(in_time[0].started_at, 1000.0);
    EXPECT_EQ(in_time[0].ended_at, 1022.5);
    EXPECT_EQ(in_time[1].ended_at, 1045.0);
    EXPECT_EQ(in_time[1].audio_path, "/calls/a.wav");
    EXPECT_TRUE(in_time[0].pcm_bytes.empty() && in_time[1].pcm_bytes.empty());

    // 960,002 bytes in 2: 480,001 per part made even, the rest to the last part.
    SpeakerTurn pcm = pcm_turn(0.0, 0.0, 16000, 0);
    // The stated 31 s are longer than the audio set below, which is 480,001 samples or just over
    // 30 s. That shows which of the two the cut follows.
    pcm.ended_at = 31.0;
    pcm.pcm_bytes.assign(960002, 0);
    const std::vector<SpeakerTurn> in_bytes = split_long_turns({pcm});
    ASSERT_EQ(in_bytes.size(), 2u);
    // An odd byte count would split a sample between the parts and swap low and high bytes in
    // everything after it.
    EXPECT_EQ(in_bytes[0].pcm_bytes.size(), 480000u);
    EXPECT_EQ(in_bytes[1].pcm_bytes.size(), 480002u);
    // The boundary comes from the bytes, not from half the stated duration: 480,000 bytes are
    // 240,000 samples, 15.0 s at 16 kHz, where half of 31 s would be 15.5.
    EXPECT_EQ(in_bytes[0].ended_at, 15.0);
    EXPECT_EQ(in_bytes[1].started_at, 15.0);
}

TEST(SplitLongTurns, KeepsTheTimesOfAJoinedTurnTrueToItsAudio) {
    // Two stretches of speech 18 s apart joined into one turn of 42 s, then cut in two: the first
    // part holds the first speaker's speech, the second the second's, and every sample of a part
    // sits at the time its position says.
    constexpr int rate = 200;
    const SpeakerTurn left = pcm_turn(10.0, 22.0, rate, 1000);
    const SpeakerTurn right = pcm_turn(40.0, 52.0, rate, -1000);
    const SpeakerTurn joined = combine_turns(left, right, "same_cluster", ScriptedExtractor{}.function());
    // 12 s of speech, 18 s of silence and 12 s of speech make 42 s at 200 samples per second and 2
    // bytes each, so 16,800 bytes.
    EXPECT_EQ(joined.pcm_bytes.size(), static_cast<std::size_t>(2 * 42 * rate));

    const std::vector<SpeakerTurn> parts = split_long_turns({joined});
    ASSERT_EQ(parts.size(), 2u);
    for (const SpeakerTurn& part : parts) {
        SCOPED_TRACE(part.started_at);
        const std::size_t samples = part.pcm_bytes.size() / 2;
        EXPECT_NEAR(part.ended_at - part.started_at, static_cast<double>(samples) / rate, 1e-9);
        // Mismatches are counted and checked once, so a shifted part gives one failure instead of
        // thousands.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < samples; ++i) {
            // Uses the middle of the sample. The first silent sample starts exactly at 22.0 s,
            // where rounding could tip the comparison either way; its middle at 22.0025 s is clear
            // of the edge.
            const double at = part.started_at + (static_cast<double>(i) + 0.5) / rate;
            const std::int16_t expected = at < 22.0 ? 1000 : at < 40.0 ? 0 : -1000;
            if (sample_at(part.pcm_bytes, i) != expected) ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_EQ(parts[0].started_at, 10.0);
    // Half of 42 s after the start of 10.0, which falls inside the silence between 22 and 40 s, so
    // neither stretch of speech is cut.
    EXPECT_EQ(parts[0].ended_at, 31.0);
    EXPECT_EQ(parts[1].ended_at, 52.0);
}

// Pins the tuning values, so changing one means changing it here too. Several cases above are
// built around them, such as 1.8 s with 2 windows for confidence.
TEST(TurnConstants, HaveTheCoalescingSettings) {
    EXPECT_DOUBLE_EQ(WEAK_TURN_SECONDS, 2.5);
    EXPECT_DOUBLE_EQ(CONFIDENT_VOICEPRINT_SECONDS, 1.8);
    EXPECT_EQ(CONFIDENT_VOICEPRINT_WINDOWS, 2);
    EXPECT_DOUBLE_EQ(SHORT_CONTINUITY_SIMILARITY, 0.88);
    EXPECT_DOUBLE_EQ(MAX_UNCERTAIN_CONTINUITY_SECONDS, 1.2);
    EXPECT_DOUBLE_EQ(STRONG_DIFFERENT_SPEAKER_THRESHOLD, 0.965);
    EXPECT_DOUBLE_EQ(STRONG_DIFFERENT_SPEAKER_MARGIN, 0.025);
    EXPECT_DOUBLE_EQ(MAX_TRANSCRIPTION_TURN_SECONDS, 30.0);
}

}  // namespace
}  // namespace tindrel::speakers
