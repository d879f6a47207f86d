#include "speakers/speaker_turn_analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_signals.h"

namespace tindrel::speakers {
namespace {

using core::PcmBytes;
using core::SpeakerTurn;
using core::Voiceprint;
using testing::joined;
using testing::silence;
using testing::speak;

constexpr int RATE = 16000;

double seconds_of(const PcmBytes& pcm) {
    return static_cast<double>(pcm.size()) / 2.0 / RATE;
}

// The neural model is out of the picture: every window falls back to the hand-made voiceprint.
std::vector<std::optional<Voiceprint>> no_neural_vectors(
    const std::vector<std::span<const std::uint8_t>>& windows, int, int) {
    return std::vector<std::optional<Voiceprint>>(windows.size());
}

const VoiceprintExtractor hand_made_clustering = [](std::span<const std::uint8_t> pcm, int rate, int width) {
    return extract_voiceprint(pcm, rate, width);
};

struct Mode {
    std::string name;
    SpeakerTurnAnalyzerOptions options;
};

// Default neural mode with the hand-made fallback, and the hand-made voiceprint as clustering
// extractor; both through the region finder of imported recordings.
std::vector<Mode> hand_made_modes() {
    return {{"neural mode, hand-made fallback",
             {.speech_region_finder = find_media_speech_regions,
              .neural_voiceprint_extractor = no_neural_vectors}},
            {"hand-made clustering",
             {.clustering_voiceprint_extractor = hand_made_clustering,
              .speech_region_finder = find_media_speech_regions}}};
}

std::string describe(const std::vector<SpeakerTurn>& turns) {
    std::ostringstream out;
    for (const SpeakerTurn& turn : turns) {
        out << "[" << turn.started_at << ", " << turn.ended_at << "] cluster "
            << (turn.local_cluster_id ? std::to_string(*turn.local_cluster_id) : "-") << " windows "
            << turn.voiceprint_window_count << " " << turn.merge_reason.value_or("") << "\n";
    }
    return out.str();
}

bool all_finite(const std::optional<Voiceprint>& vector) {
    if (!vector) return true;
    for (double value : *vector) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

// Turns in time order inside the buffer, finite vectors, PCM that matches the times.
void expect_sound_turns(const std::vector<SpeakerTurn>& turns, double started_at, double duration) {
    double previous_end = started_at;
    for (const SpeakerTurn& turn : turns) {
        SCOPED_TRACE(describe({turn}));
        EXPECT_GE(turn.started_at, previous_end - 1e-9);
        EXPECT_GT(turn.ended_at, turn.started_at);
        EXPECT_LE(turn.ended_at, started_at + duration + 1e-9);
        EXPECT_TRUE(all_finite(turn.speaker_voiceprint));
        EXPECT_TRUE(all_finite(turn.clustering_voiceprint));
        EXPECT_NEAR(static_cast<double>(turn.pcm_bytes.size()) / 2.0 / turn.sample_rate,
                    turn.ended_at - turn.started_at, 2.0 / turn.sample_rate);
        previous_end = turn.ended_at;
    }
}

TEST(SpeakerTurnAnalyzerSpeech, TellsTwoVoicesApartNearWhereTheyChange) {
    // Without the neural model every window falls back to the hand-made voiceprint.
    const PcmBytes first =
        speak("Good morning everyone, thank you all for joining the call today", {"en", 50});
    const PcmBytes second = speak("Let us begin with the budget for the next quarter please", {"en+f3", 80});
    const PcmBytes pcm = joined({silence(0.5), first, silence(0.2), second, silence(0.5)});
    const double change = 0.5 + seconds_of(first) + 0.1;
    const double speech_end = change + 0.1 + seconds_of(second);
    const SpeakerTurnAnalyzer analyzer({.speech_region_finder = find_media_speech_regions,
                                        .neural_voiceprint_extractor = no_neural_vectors});
    const std::vector<SpeakerTurn> turns =
        analyzer.analyze(pcm, RATE, core::Source::remote, 500.0, "Speakers");
    SCOPED_TRACE(describe(turns));
    expect_sound_turns(turns, 500.0, seconds_of(pcm));
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].local_cluster_id, 1);
    EXPECT_EQ(turns[1].local_cluster_id, 2);
    EXPECT_NEAR(turns[0].started_at - 500.0, 0.5, 0.25);
    EXPECT_NEAR(turns[0].ended_at - 500.0, change, 0.5);
    EXPECT_NEAR(turns[1].ended_at - 500.0, speech_end, 0.3);
    for (const SpeakerTurn& turn : turns) {
        EXPECT_EQ(turn.device_name, "Speakers");
        EXPECT_EQ(turn.speaker_voiceprint.value_or(Voiceprint{}).size(), 64u);
        EXPECT_EQ(turn.clustering_voiceprint.value_or(Voiceprint{}).size(), 64u);
        EXPECT_GE(turn.voiceprint_window_count, 2);
        EXPECT_TRUE(turn.is_confident_voiceprint);
    }
}

TEST(SpeakerTurnAnalyzerSpeech, ACoughIsNoNewSpeaker) {
    const testing::Voice voice{"en", 45};
    const PcmBytes before = speak("I think we should ship the release on Friday morning", voice);
    const PcmBytes after = speak("and then we can plan the next steps together next week", voice);
    const PcmBytes pcm = joined({silence(0.5), before, silence(0.15), testing::noise(0.25, 0.5, 7),
                                 silence(0.15), after, silence(0.5)});
    for (const Mode& mode : hand_made_modes()) {
        SCOPED_TRACE(mode.name);
        const std::vector<SpeakerTurn> turns =
            SpeakerTurnAnalyzer(mode.options).analyze(pcm, RATE, core::Source::remote, 0.0);
        SCOPED_TRACE(describe(turns));
        expect_sound_turns(turns, 0.0, seconds_of(pcm));
        std::set<std::int64_t> clusters;
        for (const SpeakerTurn& turn : turns) {
            if (turn.local_cluster_id) clusters.insert(*turn.local_cluster_id);
        }
        EXPECT_EQ(clusters.size(), 1u);
    }
}

TEST(SpeakerTurnAnalyzerSpeech, BadAudioGivesSoundTurnsOrNone) {
    const PcmBytes speech = speak("Every word counts in this call", {"en", 50});
    PcmBytes odd = speech;
    odd.push_back(0x7f);
    PcmBytes clipped;
    for (std::size_t i = 0; i + 1 < speech.size(); i += 2) {
        const auto sample = static_cast<std::int16_t>(speech[i] | (speech[i + 1] << 8));
        const std::int16_t loud = sample > 300 ? 32767 : sample < -300 ? -32768 : 0;
        clipped.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(loud) & 0xff));
        clipped.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(loud) >> 8));
    }
    struct Case {
        std::string name;
        PcmBytes pcm;
        int rate = RATE;
    };
    const std::vector<Case> cases = {
        {"one byte", {0x12}},
        {"one sample", {0xff, 0x7f}},
        {"odd byte count", odd},
        {"silence", silence(5.0)},
        {"clipped speech", clipped},
        {"full-scale noise", testing::noise(3.0, 1.0, 3)},
        {"a steady tone", testing::tone(3.0, 440.0, 0.8)},
        {"8 kHz speech", speak("Every word counts in this call", {"en", 50}, 8000), 8000},
        {"no sample rate", speech, 0},
    };
    for (const Case& c : cases) {
        for (const Mode& mode : hand_made_modes()) {
            SCOPED_TRACE(c.name + ", " + mode.name);
            const std::vector<SpeakerTurn> turns =
                SpeakerTurnAnalyzer(mode.options).analyze(c.pcm, c.rate, core::Source::remote, 10.0);
            SCOPED_TRACE(describe(turns));
            const double duration = c.rate > 0 ? static_cast<double>(c.pcm.size()) / 2.0 / c.rate : 0.0;
            expect_sound_turns(turns, 10.0, duration);
        }
    }
}

}  // namespace
}  // namespace tindrel::speakers
