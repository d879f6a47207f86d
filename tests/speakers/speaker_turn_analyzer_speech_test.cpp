#include "speakers/speaker_turn_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer_fixtures.h"
#include "speakers/internal/turn_regrouping.h"
#include "speakers/turn_utilities.h"
#include "test_signals.h"

namespace tindrel::speakers {
namespace {

using core::PcmBytes;
using core::SpeakerTurn;
using core::Voiceprint;
using testing::joined;
using testing::seconds_of;
using testing::silence;
using testing::speak;

constexpr int RATE = 16000;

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

// The analysis must give the same turns and voiceprints however its work is shared out: joining
// a run of turns at once equals joining them one by one, and the turns of a fixed recording of
// synthetic voices stay what they were.

// One weighted sum of a vector's values: any change of a rounded value changes it by at least 1e-6.
double digest(const std::optional<Voiceprint>& vector) {
    if (!vector) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < vector->size(); ++i) sum += static_cast<double>(i + 1) * (*vector)[i];
    return sum;
}

std::string exact(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// What a turn is, in a line that can stand in the expected table as it is.
std::string summary(const SpeakerTurn& turn) {
    std::ostringstream out;
    out << "{" << exact(turn.started_at) << ", " << exact(turn.ended_at) << ", "
        << (turn.local_cluster_id ? *turn.local_cluster_id : 0) << ", " << turn.voiceprint_window_count
        << ", \"" << turn.merge_reason.value_or("") << "\", "
        << (turn.is_confident_voiceprint ? "true" : "false") << ", " << turn.pcm_bytes.size() << ", "
        << (turn.speaker_voiceprint ? turn.speaker_voiceprint->size() : 0) << ", "
        << exact(digest(turn.speaker_voiceprint)) << ", "
        << (turn.clustering_voiceprint ? turn.clustering_voiceprint->size() : 0) << ", "
        << exact(digest(turn.clustering_voiceprint)) << "}";
    return out.str();
}

SpeakerTurn speech_turn(double started_at, const PcmBytes& pcm, std::optional<std::int64_t> cluster) {
    const double duration = seconds_of(pcm);
    return {.source = core::Source::remote,
            .started_at = started_at,
            .ended_at = started_at + duration,
            .sample_rate = RATE,
            .pcm_bytes = pcm,
            .speaker_voiceprint = pcm.empty() ? std::nullopt : extract_voiceprint(pcm, RATE),
            .clustering_voiceprint = cluster ? std::optional(Voiceprint(64, 0.125)) : std::nullopt,
            .local_cluster_id = cluster,
            .voiceprint_window_count = cluster ? 2 : 0,
            .speech_duration = duration,
            .is_confident_voiceprint = duration >= 1.8 && cluster};
}

// Turns laid one after the other with the given pauses before each.
std::vector<SpeakerTurn> laid_out(const std::vector<std::pair<double, SpeakerTurn>>& pieces) {
    std::vector<SpeakerTurn> turns;
    double at = 0.0;
    for (auto [pause, turn] : pieces) {
        const double length = turn.ended_at - turn.started_at;
        turn.started_at = at + pause;
        turn.ended_at = turn.started_at + length;
        at = turn.ended_at;
        turns.push_back(std::move(turn));
    }
    return turns;
}

// The joining pass done the plain way: every join extracts the voiceprint of its whole audio.
std::vector<SpeakerTurn> joined_one_by_one(const std::vector<SpeakerTurn>& turns,
                                           const VoiceprintExtractor& extractor) {
    std::vector<SpeakerTurn> kept{turns.front()};
    for (std::size_t i = 1; i < turns.size(); ++i) {
        const SpeakerTurn& turn = turns[i];
        SpeakerTurn& last = kept.back();
        const bool has_vector = (turn.clustering_voiceprint && !turn.clustering_voiceprint->empty()) ||
                                (turn.speaker_voiceprint && !turn.speaker_voiceprint->empty());
        if (last.local_cluster_id && last.local_cluster_id == turn.local_cluster_id) {
            last = combine_turns(last, turn, "same_cluster", extractor);
        } else if (!has_vector && turn.ended_at - turn.started_at < WEAK_TURN_SECONDS) {
            last = combine_turns(last, turn, "missing_voiceprint_sticky", extractor);
        } else {
            kept.push_back(turn);
        }
    }
    return kept;
}

// Finds a vector only in `least` to `most` seconds of audio, one that tells the lengths apart.
VoiceprintExtractor heard_between(double least, double most) {
    return [=](std::span<const std::uint8_t> pcm, int rate, int) -> std::optional<Voiceprint> {
        const double seconds = static_cast<double>(pcm.size()) / 2.0 / rate;
        if (seconds < least || seconds > most) return std::nullopt;
        return Voiceprint{seconds, 1.0};
    };
}

SpeakerTurn with_voiceprint(SpeakerTurn turn, std::optional<Voiceprint> vector, bool confident) {
    turn.speaker_voiceprint = std::move(vector);
    turn.is_confident_voiceprint = confident;
    return turn;
}

SpeakerTurn referenced(SpeakerTurn turn, double audio_start) {
    turn.audio_path = "/calls/one.wav";
    turn.audio_start_seconds = audio_start;
    turn.audio_end_seconds = audio_start + (turn.ended_at - turn.started_at);
    turn.pcm_bytes.clear();
    return turn;
}

// The joining pass as the analysis runs it: the turns' samples lie in one buffer (one after
// the other, whatever their times) and each joined turn's bytes are put together at the end.
std::vector<SpeakerTurn> merged_in_buffer(const std::vector<SpeakerTurn>& turns,
                                          const VoiceprintExtractor& extractor) {
    PcmBytes buffer;
    std::vector<std::pair<std::size_t, std::size_t>> places;
    for (const SpeakerTurn& turn : turns) {
        places.emplace_back(buffer.size(), turn.pcm_bytes.size());
        buffer.insert(buffer.end(), turn.pcm_bytes.begin(), turn.pcm_bytes.end());
    }
    std::vector<internal::AnalysedTurn> analysed;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const std::span<const std::uint8_t> samples =
            std::span<const std::uint8_t>(buffer).subspan(places[i].first, places[i].second);
        internal::AnalysedTurn turn{.turn = turns[i], .audio = internal::TurnAudio(buffer, samples)};
        turn.turn.pcm_bytes.clear();
        analysed.push_back(std::move(turn));
    }
    std::vector<SpeakerTurn> merged;
    for (internal::AnalysedTurn& turn : internal::merge_short_turns(std::move(analysed), buffer, extractor)) {
        turn.turn.pcm_bytes = turn.audio.bytes(buffer);
        merged.push_back(std::move(turn.turn));
    }
    return merged;
}

TEST(SpeakerTurnAnalyzerSpeech, JoiningARunOfTurnsEqualsJoiningThemOneByOne) {
    const testing::Voice low{"en+m3", 20};
    const testing::Voice high{"en+f4", 80};
    const PcmBytes a1 = speak("The wooden bridge was painted again yesterday", low);
    const PcmBytes a2 = speak("and the farmer carried a basket", low);
    const PcmBytes a3 = speak("near the harbour", low);
    const PcmBytes b1 = speak("Yes, I agree with that.", high);
    const PcmBytes blip(b1.begin(), b1.begin() + RATE);  // too short for a voiceprint of its own
    const PcmBytes murmur = testing::noise(0.3, 0.001, 5);
    const PcmBytes second = testing::noise(1.0, 0.3, 9);
    const Voiceprint a_vector = extract_voiceprint(a1, RATE).value_or(Voiceprint{});
    const Voiceprint b_vector = extract_voiceprint(b1, RATE).value_or(Voiceprint{});
    ASSERT_EQ(a_vector.size(), 64u);
    struct Case {
        std::string name;
        std::vector<SpeakerTurn> turns;
        VoiceprintExtractor extractor = extract_voiceprint;
    };
    const std::vector<Case> cases = {
        {"a run of one speaker with pauses",
         laid_out({{0.5, speech_turn(0, a1, 1)}, {0.6, speech_turn(0, a2, 1)}, {0.0, speech_turn(0, a3, 1)},
                   {0.3, speech_turn(0, b1, 2)}, {0.4, speech_turn(0, a2, 1)},
                   {0.2, speech_turn(0, a3, 1)}})},
        {"short turns without vectors stick to their predecessor",
         laid_out({{0.2, speech_turn(0, b1, 2)}, {0.1, speech_turn(0, blip, std::nullopt)},
                   {0.2, speech_turn(0, murmur, std::nullopt)}, {0.3, speech_turn(0, b1, 2)},
                   {0.5, speech_turn(0, a1, 1)}})},
        {"joins that hear too little inherit what their parts had",
         laid_out({{0.0, with_voiceprint(speech_turn(0, blip, 3), b_vector, false)},
                   {0.2, with_voiceprint(speech_turn(0, blip, 3), a_vector, true)},
                   {0.1, speech_turn(0, blip, 3)}, {0.0, speech_turn(0, a3, 3)},
                   {0.2, speech_turn(0, a3, 4)}})},
        {"a run starting without a clustering vector",
         laid_out({{0.0, speech_turn(0, a2, std::nullopt)}, {0.1, speech_turn(0, blip, std::nullopt)},
                   {0.2, speech_turn(0, a3, std::nullopt)}, {0.3, speech_turn(0, b1, 2)},
                   {0.0, speech_turn(0, b1, 2)}})},
        {"joins that hear too much inherit from the join before",
         laid_out({{0.0, with_voiceprint(speech_turn(0, second, 1), Voiceprint{0.0, 1.0}, false)},
                   {0.5, speech_turn(0, second, 1)}, {0.5, speech_turn(0, second, 1)},
                   {0.0, with_voiceprint(speech_turn(0, second, 1), Voiceprint{1.0, 0.0}, true)},
                   {0.5, speech_turn(0, second, 1)}, {0.3, speech_turn(0, second, 2)}}),
         heard_between(1.5, 2.5)},
        {"referenced turns of one file join without audio",
         laid_out({{0.0, speech_turn(0, a1, 1)}, {0.2, referenced(speech_turn(0, a2, 1), 10.0)},
                   {0.2, referenced(speech_turn(0, a3, 1), 14.0)}, {0.2, speech_turn(0, a2, 1)},
                   {0.0, referenced(speech_turn(0, b1, 2), 20.0)},
                   {0.0, referenced(speech_turn(0, b1, 2), 22.0)},
                   {0.0, speech_turn(0, b1, 2)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SpeakerTurn> expected = joined_one_by_one(c.turns, c.extractor);
        const std::vector<SpeakerTurn> actual = merged_in_buffer(c.turns, c.extractor);
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(summary(expected[i]));
            EXPECT_EQ(actual[i], expected[i]);
        }
    }
}

struct PinnedTurn {
    double started_at;
    double ended_at;
    std::int64_t cluster;  // 0 for none
    std::int64_t windows;
    std::string merge_reason;
    bool confident;
    std::size_t pcm_bytes;
    std::size_t speaker_values;
    double speaker_digest;
    std::size_t clustering_values;
    double clustering_digest;
};

void expect_pinned(const std::vector<SpeakerTurn>& turns, const std::vector<PinnedTurn>& pinned) {
    std::string table;
    for (const SpeakerTurn& turn : turns) table += "        " + summary(turn) + ",\n";
    SCOPED_TRACE("turns:\n" + table);
    ASSERT_EQ(turns.size(), pinned.size());
    for (std::size_t i = 0; i < pinned.size(); ++i) {
        const SpeakerTurn& turn = turns[i];
        const PinnedTurn& expected = pinned[i];
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(turn.started_at, expected.started_at);
        EXPECT_DOUBLE_EQ(turn.ended_at, expected.ended_at);
        EXPECT_EQ(turn.local_cluster_id.value_or(0), expected.cluster);
        EXPECT_EQ(turn.voiceprint_window_count, expected.windows);
        EXPECT_EQ(turn.merge_reason.value_or(""), expected.merge_reason);
        EXPECT_EQ(turn.is_confident_voiceprint, expected.confident);
        EXPECT_EQ(turn.pcm_bytes.size(), expected.pcm_bytes);
        EXPECT_EQ(turn.speaker_voiceprint ? turn.speaker_voiceprint->size() : 0, expected.speaker_values);
        EXPECT_NEAR(digest(turn.speaker_voiceprint), expected.speaker_digest, 1e-9);
        EXPECT_EQ(turn.clustering_voiceprint ? turn.clustering_voiceprint->size() : 0,
                  expected.clustering_values);
        EXPECT_NEAR(digest(turn.clustering_voiceprint), expected.clustering_digest, 1e-9);
    }
}

// A fixed recording of a low and a high voice, with pauses from 0.2 to 1.5 s, and where each
// voice speaks in it.
struct FixedRecording {
    PcmBytes pcm;
    std::vector<std::pair<double, double>> high_voice;  // seconds from its start
};

FixedRecording fixed_recording() {
    const testing::Voice low{"en+m3", 20};
    const testing::Voice high{"en+f4", 80};
    struct Piece {
        PcmBytes pcm;
        bool high = false;
    };
    const std::vector<Piece> pieces = {
        {silence(0.5)}, {speak("The wooden bridge was painted again yesterday", low)},
        {silence(1.4)}, {speak("and the farmer carried a basket to the market", low)},
        {silence(1.2)}, {speak("Well, let me think about it.", low)},
        {silence(0.3)}, {speak("Right, and then what happened at the station?", high), true},
        {silence(1.5)}, {speak("I am not so sure about that.", high), true},
        {silence(0.2)}, {speak("We repaired the silver engine quickly", low)},
        {silence(0.5)},
    };
    FixedRecording recording;
    for (const Piece& piece : pieces) {
        const double at = seconds_of(recording.pcm);
        if (piece.high) recording.high_voice.emplace_back(at, at + seconds_of(piece.pcm));
        recording.pcm.insert(recording.pcm.end(), piece.pcm.begin(), piece.pcm.end());
    }
    return recording;
}

TEST(SpeakerTurnAnalyzerSpeech, TheTurnsOfAFixedRecordingStayTheSame) {
    const PcmBytes pcm = fixed_recording().pcm;
    const SpeakerTurnAnalyzer neural_mode({.speech_region_finder = find_media_speech_regions,
                                           .neural_voiceprint_extractor = no_neural_vectors});
    // Recorded from the analysis as it stood before its joins and its voiceprint were made faster,
    // again when hand-made turns came to be clustered through their windows, and again when the
    // hand-made windows came to be clustered all at once before turns are cut: the turns now
    // follow the voices (low 100.5-109.2 s, high 109.5-112.0 s and 113.5-115.0 s, low from
    // 115.2 s), each voice in one cluster, where before the low voice's "Well, let me think about
    // it" and its last sentence shared the high voice's cluster and the high voice's second
    // sentence had a cluster of its own. Recorded again when changes of voice came to be moved
    // to the pause that best parts the two voices: the cuts lie in the pauses before the high
    // voice and before the low voice's last sentence (at 108.88 and 115.35 s before).
    expect_pinned(neural_mode.analyze(pcm, RATE, core::Source::remote, 100.0),
                  {
                      {100.42, 109.46000000000001, 1, 2, "same_cluster", true, 289280, 64,
                       -30.821295000000003, 64, -31.526690817480166},
                      {109.46000000000001, 115.20999999999999, 2, 8, "same_cluster", true, 184000, 64,
                       -11.450075999999996, 64, -14.13741980491012},
                      {115.20999999999999, 117.31, 1, 2, "", true, 67200, 64, -28.535603999999982, 64,
                       -30.398127000000002},
                  });
}

// FNV-1a over bytes: pins audio and vectors to the bit.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t hash = 14695981039346656037ULL) {
    for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ULL;
    return hash;
}

std::uint64_t bits_of(const std::optional<Voiceprint>& vector) {
    if (!vector) return 0;
    std::uint64_t hash = fnv1a({});
    for (const double value : *vector) {
        std::uint8_t bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        hash = fnv1a(bytes, hash);
    }
    return hash;
}

struct TurnBits {
    double started_at;
    double ended_at;
    std::int64_t cluster;  // 0 for none
    std::int64_t windows;
    std::string merge_reason;
    bool confident;
    std::size_t pcm_bytes;
    std::uint64_t pcm;
    std::uint64_t speaker_voiceprint;
    std::uint64_t clustering_voiceprint;
    bool operator==(const TurnBits&) const = default;
};

TurnBits bits_of(const SpeakerTurn& turn) {
    return {turn.started_at,
            turn.ended_at,
            turn.local_cluster_id.value_or(0),
            turn.voiceprint_window_count,
            turn.merge_reason.value_or(""),
            turn.is_confident_voiceprint,
            turn.pcm_bytes.size(),
            fnv1a(turn.pcm_bytes),
            bits_of(turn.speaker_voiceprint),
            bits_of(turn.clustering_voiceprint)};
}

std::string line_of(const TurnBits& turn) {
    std::ostringstream out;
    out << "{" << exact(turn.started_at) << ", " << exact(turn.ended_at) << ", " << turn.cluster << ", "
        << turn.windows << ", \"" << turn.merge_reason << "\", " << (turn.confident ? "true" : "false")
        << ", " << turn.pcm_bytes << ", " << turn.pcm << "u, " << turn.speaker_voiceprint << "u, "
        << turn.clustering_voiceprint << "u}";
    return out.str();
}

void expect_bits(const std::vector<SpeakerTurn>& turns, const std::vector<TurnBits>& expected) {
    std::string table;
    for (const SpeakerTurn& turn : turns) table += "        " + line_of(bits_of(turn)) + ",\n";
    SCOPED_TRACE("turns:\n" + table);
    ASSERT_EQ(turns.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bits_of(turns[i]), expected[i]) << line_of(bits_of(turns[i]));
    }
}

TEST(SpeakerTurnAnalyzerSpeech, TheTurnsOfAFixedRecordingKeepTheirAudioAndVoiceprintsToTheBit) {
    // The speaker model is scripted (which voice speaks most of each window) so that the turns
    // are cut and joined the same way every time; their audio and their hand-made voiceprints
    // are the real ones, over joins across pauses and within regions.
    const FixedRecording recording = fixed_recording();
    const PcmBytes& pcm = recording.pcm;
    const auto high_share = [&](double start, double end) {
        double high = 0.0;
        for (const auto& [from, to] : recording.high_voice)
            high += std::max(0.0, std::min(end, to) - std::max(start, from));
        return high / (end - start);
    };
    const BatchVoiceprintExtractor scripted_model =
        [&](const std::vector<std::span<const std::uint8_t>>& windows, int rate, int) {
            std::vector<std::optional<Voiceprint>> vectors;
            for (const std::span<const std::uint8_t> window : windows) {
                // The windows are read where they lie in the analysed buffer.
                const auto* begin = pcm.data();
                if (window.empty() || window.data() < begin ||
                    window.data() + window.size() > begin + pcm.size()) {
                    ADD_FAILURE() << "a window outside the analysed buffer";
                    vectors.emplace_back();
                    continue;
                }
                const double start = static_cast<double>(window.data() - begin) / 2.0 / rate;
                const double share =
                    high_share(start, start + static_cast<double>(window.size()) / 2.0 / rate);
                vectors.push_back(testing::neural_at_degrees(share > 0.5 ? 90.0 : 0.0));
            }
            return vectors;
        };
    SpeakerTurnAnalyzerOptions options{.speech_region_finder = find_media_speech_regions,
                                       .neural_voiceprint_extractor = scripted_model};
    const std::vector<SpeakerTurn> turns =
        SpeakerTurnAnalyzer(options).analyze(pcm, RATE, core::Source::remote, 100.0, "Speakers");
    // Recorded from the analysis as it stood when every turn was cut from the buffer as a copy of
    // its own and joins grew their audio from those copies.
    expect_bits(turns, {
                           {100.42, 109.38, 1, 11, "same_cluster", true, 286720, 4928884936244273827u,
                            109000712042482843u, 4085556024968550072u},
                           {109.38, 114.84999999999999, 2, 7, "same_cluster", true, 175040,
                            18007304242656854754u, 15583491705871540221u, 4690325274197824088u},
                           {114.84999999999999, 117.31, 1, 4, "", true, 78720, 10104944921927303754u,
                            9865228186559814735u, 4085556024968550072u},
                       });

    // Asked for no audio (media import refers to the audio file instead), the turns are the same
    // without their PCM.
    options.keep_turn_audio = false;
    const std::vector<SpeakerTurn> without_audio =
        SpeakerTurnAnalyzer(options).analyze(pcm, RATE, core::Source::remote, 100.0, "Speakers");
    ASSERT_EQ(without_audio.size(), turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        SpeakerTurn expected = turns[i];
        expected.pcm_bytes.clear();
        EXPECT_EQ(without_audio[i], expected) << i;
    }
    options.speech_region_finder = {};
    const std::vector<SpeakerTurn> self =
        SpeakerTurnAnalyzer(options).analyze(pcm, RATE, core::Source::self, 100.0, "Microphone");
    ASSERT_EQ(self.size(), 1u);
    EXPECT_TRUE(self[0].pcm_bytes.empty());
    EXPECT_DOUBLE_EQ(self[0].ended_at - self[0].started_at, seconds_of(pcm));
}

}  // namespace
}  // namespace tindrel::speakers
