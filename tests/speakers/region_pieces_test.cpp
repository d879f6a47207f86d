// Where a speech region is cut at its inner pauses, and what of a window is heard within them.

#include "speakers/internal/region_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speakers/voiceprint.h"
#include "test_signals.h"

namespace tindrel::speakers::internal {
namespace {

using core::PcmBytes;
using testing::joined;
using testing::noise;
using testing::seconds_of;
using testing::silence;
using testing::speak;
using testing::tone;
using testing::Voice;
using testing::voice_windows_of;

constexpr int RATE = 16000;

void expect_spans_near(const std::vector<WindowSpan>& actual, const std::vector<WindowSpan>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        SCOPED_TRACE("piece " + std::to_string(k));
        // Pauses are found on a 10 ms grid.
        EXPECT_NEAR(actual[k].start, expected[k].start, 0.011);
        EXPECT_NEAR(actual[k].end, expected[k].end, 0.011);
    }
}

TEST(RegionPieces, CutsTheRegionAtQuietRunsOfATenthOfASecondOrMoreBetweenSounds) {
    const PcmBytes loud = tone(1.0, 220.0, 0.3);
    // A quiet room under it all: -50 dBFS.
    const PcmBytes room = noise(0.12, 0.005, 3);
    const struct {
        std::string name;
        PcmBytes pcm;
        std::vector<WindowSpan> expected;
    } cases[] = {
        {"no pause", joined({loud, loud}), {{0.0, 2.0}}},
        {"a gap of 60 ms is no pause", joined({loud, silence(0.06), loud}), {{0.0, 2.06}}},
        {"a gap of 120 ms is one", joined({loud, silence(0.12), loud}), {{0.0, 1.0}, {1.12, 2.12}}},
        {"room noise is quiet too", joined({loud, room, loud}), {{0.0, 1.0}, {1.12, 2.12}}},
        {"two pauses",
         joined({loud, silence(0.3), loud, silence(0.15), loud}),
         {{0.0, 1.0}, {1.3, 2.3}, {2.45, 3.45}}},
        {"quiet at the ends is no inner pause", joined({silence(0.4), loud, silence(0.4)}), {{0.0, 1.8}}},
        {"a sound 14 dB down is no pause", joined({loud, tone(0.3, 220.0, 0.06), loud}), {{0.0, 2.3}}},
        {"a sound 26 dB down is one",
         joined({loud, tone(0.3, 220.0, 0.015), loud}),
         {{0.0, 1.0}, {1.3, 2.3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_spans_near(region_pieces(c.pcm, RATE, 0.0, seconds_of(c.pcm)), c.expected);
    }
}

TEST(RegionPieces, ReadsTheRegionWhereItLiesInTheBuffer) {
    const PcmBytes loud = tone(1.0, 220.0, 0.3);
    const PcmBytes buffer = joined({loud, silence(0.5), loud, silence(0.2), loud, silence(0.5), loud});
    // The region from the second tone to the third: the quiet before and after it is outside.
    expect_spans_near(region_pieces(buffer, RATE, 1.5, 3.7), {{1.5, 2.5}, {2.7, 3.7}});
    EXPECT_TRUE(region_pieces(buffer, RATE, 2.0, 2.0).empty());
}

TEST(FittedWindow, HearsThePieceItOverlapsMostWithThePausesBesideIt) {
    const std::vector<WindowSpan> pieces = {{0.0, 2.0}, {2.3, 3.0}, {3.2, 6.0}};
    const struct {
        std::string name;
        WindowSpan window;
        WindowSpan expected;
    } cases[] = {
        {"inside one piece", {0.2, 1.7}, {0.2, 1.7}},
        {"over a pause, mostly before it", {1.0, 2.5}, {1.0, 2.3}},
        {"over a pause, mostly after it", {1.9, 3.4}, {2.0, 3.2}},
        {"over a short piece and a pause, the short piece most", {2.1, 3.3}, {2.1, 3.2}},
        {"over the last pause", {2.9, 4.4}, {3.0, 4.4}},
        {"reaching into a pause only", {0.6, 2.1}, {0.6, 2.1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fitted_window(c.window, pieces), c.expected);
    }
    EXPECT_EQ(fitted_window({1.0, 2.5}, {{0.0, 4.0}}), (WindowSpan{1.0, 2.5})) << "a region without pauses";
}

TEST(PaddedVoiceprint, HearsOnlyWhatIsKeptAndPassesTheActivityGate) {
    const PcmBytes low = tone(0.9, 120.0, 0.3);
    const PcmBytes high = tone(0.6, 300.0, 0.3);
    const PcmBytes window = joined({low, high});
    const std::optional<core::Voiceprint> kept = padded_voiceprint(
        std::span<const std::uint8_t>(window).first(low.size()), RATE, 0.0, seconds_of(high));
    const std::optional<core::Voiceprint> alone =
        speakers::extract_voiceprint(joined({low, silence(0.6)}), RATE);
    ASSERT_TRUE(kept && alone);
    EXPECT_EQ(*kept, *alone) << "the silenced part is digital silence";

    // 0.5 s is too short for a voiceprint of its own; repeated over 0.9 s and followed by
    // silence it has one, and it is the low tone's.
    const PcmBytes short_low = tone(0.5, 120.0, 0.3);
    EXPECT_FALSE(speakers::extract_voiceprint(short_low, RATE));
    const std::optional<core::Voiceprint> repeated = padded_voiceprint(short_low, RATE, 0.9, 0.6);
    const std::optional<core::Voiceprint> high_alone =
        padded_voiceprint(tone(0.5, 300.0, 0.3), RATE, 0.9, 0.6);
    ASSERT_TRUE(repeated && high_alone);
    EXPECT_GT(speakers::cosine_similarity(*repeated, *alone),
              speakers::cosine_similarity(*high_alone, *alone));
    EXPECT_FALSE(padded_voiceprint({}, RATE, 0.9, 0.6));
}

TEST(SnappedCut, MovesAChangeBetweenOneVoiceAtTwoPitchesToThePauseTheirPitchParts) {
    // One voice low and slow, then the same voice high and fast after a short pause: the parts of
    // either meet both voices' windows at nearly the same cosine, and where the windows put the
    // change, up to a window's length off, it stayed. Their pitch tells where the change lies.
    const Voice low{"en+m1", 25, 135};
    const Voice high{"en+m1", 75, 200};
    const WindowSum low_windows = voice_windows_of(low);
    const WindowSum high_windows = voice_windows_of(high);
    const PcmBytes first = speak("Good morning, thank you for joining the call today.", low);
    const PcmBytes pcm =
        joined({first, silence(0.3), speak("Morning. I have the figures here.", high), silence(0.3),
                speak("Let us start with the budget for the new office.", high)});
    const double change = seconds_of(first) + 0.3;
    const double end = seconds_of(pcm);
    const std::vector<WindowSpan> pieces = region_pieces(pcm, RATE, 0.0, end);
    // The sentences have pauses of their own; the high voice's first piece starts after the pause.
    const auto second_voice = std::find_if(
        pieces.begin(), pieces.end(), [&](const WindowSpan& piece) { return piece.start >= change - 0.3; });
    ASSERT_NE(second_voice, pieces.end());
    ASSERT_NEAR(second_voice->start, change, 0.05);
    struct Case {
        std::string name;
        double cut;
        bool to_the_pause;  // else it stays
    };
    const std::vector<Case> cases = {
        {"a second late, in the high voice's first words", change + 1.0, true},
        {"at the change", change, false},
        // The low voice's last half second reads between the two in pitch: it parts them too
        // little to move the cut.
        {"most of a second early, in the low voice's last words", change - 0.8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double cut = snapped_cut(pcm, RATE, pieces, {.cut = c.cut, .earliest = 0.0, .latest = end},
                                       low_windows, high_windows);
        // The pause is found on a 10 ms grid.
        EXPECT_NEAR(cut, c.to_the_pause ? second_voice->start : c.cut, 0.011);
    }
}

}  // namespace
}  // namespace tindrel::speakers::internal
