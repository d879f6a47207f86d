// The pipeline's answer as turns and activities, with extractors that report what they were
// given: the hand-made one the length of the profile audio, the neural one one vector per window.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "speakers/community_client.h"

namespace tindrel::speakers {
namespace {

using ::testing::ElementsAre;

// A large wall-clock time, so a turn that kept its offset within the audio would be far off.
// Doubles of this size still hold whole and half seconds exactly, which the expectations rely on.
constexpr double ORIGIN = 1'700'000'000.0;

// Keeps what the neural extractor was given. The hand-made extractor needs no record, because its
// answer already is the length of its audio.
struct Recorder {
    std::vector<std::size_t> window_bytes;
    int neural_calls = 0;

    // The second function holds `this`, so the Recorder must outlive the extractors made from it.
    CommunityProfileExtractors extractors() {
        return {[](std::span<const std::uint8_t> pcm, int, int) {
                    // 16000 samples of two bytes make 32000 bytes a second, so 80000 bytes answer
                    // 2.5.
                    return std::optional<core::Voiceprint>(core::Voiceprint{static_cast<double>(pcm.size()) / 32000.0});
                },
                [this](const std::vector<std::span<const std::uint8_t>>& windows, int, int) {
                    ++neural_calls;
                    std::vector<std::optional<core::Voiceprint>> vectors;
                    for (const auto& window : windows) {
                        window_bytes.push_back(window.size());
                        // This vector has length 5, not 1, so the 0.6 and 0.8 expected of a
                        // clustering voiceprint show that the code under test normalises it.
                        vectors.push_back(core::Voiceprint{3.0, 4.0});
                    }
                    return vectors;
                }};
    }
};

// The sample count is cut to a whole number before it is doubled, so the buffer never ends in half
// a sample. Silence is enough, since the extractors look only at sizes.
core::PcmBytes audio_of(double seconds) { return core::PcmBytes(static_cast<std::size_t>(seconds * 16000) * 2, 0); }

CommunityDiarizationResult result_of(std::vector<CommunitySegment> regular, std::vector<CommunitySegment> exclusive) {
    return {std::move(regular), std::move(exclusive), "rev", std::nullopt};
}

TEST(CommunityTurns, OverlapSplitsCleanRegionsAndOnlyTheLongestSegmentEnrols) {
    // A alone 0-2 s, both 2-3 s, B alone 3-5 s; A speaks again alone 6-6.5 s.
    Recorder recorder;
    // The regular list overlaps from 2 to 3 s, and that second must be missing from both profiles.
    // A keeps 2 s and 0.5 s, B keeps 2 s of its 3 s.
    const CommunityTurns out = community_result_to_turns(
        result_of({{0, 3, "A"}, {2, 5, "B"}, {6, 6.5, "A"}}, {{0, 2, "A"}, {3, 5, "B"}, {6, 6.5, "A"}}), audio_of(8),
        ORIGIN, "Line In", recorder.extractors());

    ASSERT_EQ(out.turns.size(), 3u);
    const core::SpeakerTurn& first = out.turns[0];
    EXPECT_EQ(first.source, core::Source::remote);
    EXPECT_DOUBLE_EQ(first.started_at, ORIGIN);
    EXPECT_DOUBLE_EQ(first.ended_at, ORIGIN + 2);
    EXPECT_EQ(first.sample_rate, 16000);
    EXPECT_TRUE(first.pcm_bytes.empty());
    EXPECT_EQ(first.device_name, "Line In");
    EXPECT_EQ(first.local_cluster_id, 1);
    // A profile of 3.5 here would mean that the overlap had been left in.
    EXPECT_EQ(first.speaker_voiceprint, core::Voiceprint{2.5}) << "A's clean audio: 0-2 s and 6-6.5 s";
    ASSERT_TRUE(first.clustering_voiceprint);
    EXPECT_THAT(*first.clustering_voiceprint, ::testing::Pointwise(::testing::DoubleNear(1e-12), {0.6, 0.8}));
    EXPECT_EQ(first.voiceprint_window_count, 2) << "2.5 s: one 1.5 s window and one of 1.0 s";
    EXPECT_EQ(first.merge_reason, "pyannote_exclusive");
    EXPECT_EQ(first.diarization_backend, COMMUNITY_BACKEND);
    EXPECT_EQ(first.diarization_model_revision, "rev");
    EXPECT_FALSE(first.audio_path);
    // This takes both conditions: it is the longest exclusive segment of its speaker, and the
    // speaker has two windows. The two other turns each miss one of them.
    EXPECT_TRUE(first.is_confident_voiceprint);

    EXPECT_EQ(out.turns[1].local_cluster_id, 2);
    EXPECT_EQ(out.turns[1].speaker_voiceprint, core::Voiceprint{2.0}) << "B's clean audio: 3-5 s";
    EXPECT_EQ(out.turns[1].voiceprint_window_count, 1) << "the last 0.5 s window is too short";
    EXPECT_FALSE(out.turns[1].is_confident_voiceprint) << "one window is not enough";
    EXPECT_EQ(out.turns[2].local_cluster_id, 1);
    EXPECT_EQ(out.turns[2].speaker_voiceprint, first.speaker_voiceprint) << "all turns of a label share its profile";
    EXPECT_FALSE(out.turns[2].is_confident_voiceprint) << "not A's longest exclusive segment";
    EXPECT_EQ(recorder.neural_calls, 1) << "every speaker's windows in one call";
    // A's 2.5 s are cut into 1.5 s (48000 bytes) and 1.0 s (32000 bytes). The 1.0 s window joins
    // the end of the first region to the later one, so windows run over the collected audio. B's 2
    // s give one full window.
    EXPECT_THAT(recorder.window_bytes, ElementsAre(48000, 32000, 48000));

    // Three regular and three exclusive segments. Unlike the turns, activities keep the overlap,
    // so A's first one runs to 3 s.
    ASSERT_EQ(out.activities.size(), 6u);
    EXPECT_EQ(out.activities[0], (core::SpeakerActivity{ORIGIN, ORIGIN + 3, 1, false, COMMUNITY_BACKEND, "rev"}));
    EXPECT_EQ(out.activities[3], (core::SpeakerActivity{ORIGIN, ORIGIN + 2, 1, true, COMMUNITY_BACKEND, "rev"}))
        << "the regular list first, then the exclusive one";
}

TEST(CommunityTurns, LongSpeakerGetsATwentySecondProfileOfThirteenWindows) {
    Recorder recorder;
    const CommunityTurns out = community_result_to_turns(result_of({{0, 40, "A"}}, {{0, 40, "A"}}), audio_of(40),
                                                         ORIGIN, "mic", recorder.extractors());
    ASSERT_EQ(out.turns.size(), 1u);
    EXPECT_EQ(out.turns[0].speaker_voiceprint, core::Voiceprint{20.0});
    // Thirteen windows of 1.5 s cover 19.5 s of the 20 s profile. If the windows were taken from
    // all 40 s there would be twice as many.
    EXPECT_EQ(out.turns[0].voiceprint_window_count, 13) << "the last 0.5 s window is dropped";
    EXPECT_EQ(recorder.window_bytes.size(), 13u);
}

TEST(CommunityTurns, SpeakerHeardOnlyInOverlapsHasNoProfileAndLabelsFollowFirstActivity) {
    Recorder recorder;
    // B is first heard at 0.5 s in the regular list, before A's first exclusive segment; C only
    // ever overlaps with B.
    const CommunityTurns out = community_result_to_turns(
        result_of({{0.5, 4, "B"}, {1, 4, "C"}, {4, 6, "A"}}, {{4, 6, "A"}, {0.5, 1, "B"}, {2, 3, "C"}}), audio_of(6),
        ORIGIN, "mic", recorder.extractors());
    // The exclusive list was given as A, B, C, but the turns come out by start time: B at 0.5 s, C
    // at 2 s, A at 4 s.
    ASSERT_EQ(out.turns.size(), 3u);
    EXPECT_EQ(out.turns[0].local_cluster_id, 1) << "B";
    EXPECT_EQ(out.turns[1].local_cluster_id, 2) << "C";
    EXPECT_EQ(out.turns[2].local_cluster_id, 3) << "A";
    // C's whole time from 1 to 4 s lies under B's, so no clean audio is left. The turn is still
    // reported, only without voiceprints.
    const core::SpeakerTurn& c = out.turns[1];
    EXPECT_FALSE(c.speaker_voiceprint);
    EXPECT_FALSE(c.clustering_voiceprint);
    EXPECT_EQ(c.voiceprint_window_count, 0);
    EXPECT_FALSE(c.is_confident_voiceprint);
    EXPECT_FALSE(out.turns[0].is_confident_voiceprint) << "B's 0.5 s of clean audio gives no window";
}

TEST(CommunityTurns, SegmentsAreClampedToTheAudioAndEmptyAnswersGiveNothing) {
    Recorder recorder;
    const CommunityTurns out =
        community_result_to_turns(result_of({{-1, 1, "A"}, {2.5, 9, "A"}, {4, 5, "B"}}, {{2.5, 9, "A"}, {3.0, 3.5, "B"}}),
                                  audio_of(3), ORIGIN, "mic", recorder.extractors());
    // With 3 s of audio, B's regular segment starts past the end, and its exclusive one starts
    // exactly there and is left with no length.
    ASSERT_EQ(out.turns.size(), 1u) << "B's segments start at or after the audio's end and vanish";
    // Two regular segments of A and one exclusive segment remain.
    EXPECT_EQ(out.activities.size(), 3u);
    EXPECT_DOUBLE_EQ(out.activities[0].started_at, ORIGIN) << "a negative start is clamped to 0";
    EXPECT_DOUBLE_EQ(out.activities[1].ended_at, ORIGIN + 3) << "a segment past the end is clamped to it";

    // No extractors are passed, so this also covers the default argument.
    const CommunityTurns none = community_result_to_turns(result_of({}, {}), audio_of(3), ORIGIN, "mic");
    EXPECT_TRUE(none.turns.empty());
    EXPECT_TRUE(none.activities.empty());
}

TEST(CommunityReply, UnsoundSegmentsAreDroppedAndTheRestSorted) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first seven regular entries each have one fault: an end before the start, a negative
    // start, a start that is no number, a start given as text, an empty speaker, no speaker, and
    // no object at all. The reply is handed over in memory because JSON text cannot carry a NaN.
    const nlohmann::json reply = {
        {"regular",
         {{{"start", 2}, {"end", 1}, {"speaker", "A"}},
          {{"start", -0.5}, {"end", 1}, {"speaker", "A"}},
          {{"start", nan}, {"end", 1}, {"speaker", "A"}},
          {{"start", "0"}, {"end", 1}, {"speaker", "A"}},
          {{"start", 0}, {"end", 1}, {"speaker", ""}},
          {{"start", 0}, {"end", 1}},
          "not a segment",
          {{"start", 1}, {"end", 2}, {"speaker", "B"}},
          {{"start", 0}, {"end", 2}, {"speaker", 7}}}},
        {"exclusive", {{{"start", 0}, {"end", 2}, {"speaker", "7"}}}},
        {"model_revision", ""}};
    const CommunityDiarizationResult result = community_result_from_reply(reply, "default");
    // The two sound entries come back by start time, not in the order given, and the number 7
    // becomes the label "7".
    EXPECT_THAT(result.regular, ElementsAre(CommunitySegment{0, 2, "7"}, CommunitySegment{1, 2, "B"}));
    // An empty revision counts as none, so the caller's default is used.
    EXPECT_EQ(result.model_revision, "default");
    EXPECT_EQ(result.speaker_embeddings, std::nullopt);
}

}  // namespace
}  // namespace tindrel::speakers
