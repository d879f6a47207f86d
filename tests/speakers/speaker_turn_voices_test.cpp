// The hand-made analysis over conversations of synthetic voices: two clearly different voices
// taking turns come back as two speakers, and one voice alone as one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "speakers/speaker_turn_analyzer.h"
#include "test_signals.h"

namespace tindrel::speakers {
namespace {

using core::PcmBytes;
using core::SpeakerTurn;
using core::Voiceprint;
using testing::Voice;

constexpr int RATE = 16000;

// The neural model is out of the picture: every window falls back to the hand-made voiceprint.
std::vector<std::optional<Voiceprint>> no_neural_vectors(
    const std::vector<std::span<const std::uint8_t>>& windows, int, int) {
    return std::vector<std::optional<Voiceprint>>(windows.size());
}

// Who speaks when, in seconds from the recording's start.
struct Speech {
    double start = 0.0;
    double end = 0.0;
    int voice = 0;
};

struct Conversation {
    PcmBytes pcm;
    std::vector<Speech> speech;
};

// The turns spoken in order by the voices given for them, with the pauses between them, and
// faint white noise (about -50 dBFS) over everything, as a quiet room gives.
Conversation conversation(const std::vector<std::string>& sentences, const std::vector<int>& speakers,
                          const std::vector<Voice>& voices, const std::vector<double>& pauses) {
    Conversation result;
    result.pcm = testing::silence(0.5);
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (i > 0) {
            const PcmBytes pause = testing::silence(pauses[(i - 1) % pauses.size()]);
            result.pcm.insert(result.pcm.end(), pause.begin(), pause.end());
        }
        const PcmBytes spoken = testing::speak(sentences[i], voices[static_cast<std::size_t>(speakers[i])]);
        const double start = static_cast<double>(result.pcm.size()) / 2.0 / RATE;
        result.pcm.insert(result.pcm.end(), spoken.begin(), spoken.end());
        result.speech.push_back({start, static_cast<double>(result.pcm.size()) / 2.0 / RATE, speakers[i]});
    }
    const PcmBytes tail = testing::silence(0.5);
    result.pcm.insert(result.pcm.end(), tail.begin(), tail.end());
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> hiss(-180, 180);
    for (std::size_t i = 0; i + 1 < result.pcm.size(); i += 2) {
        const int sample =
            static_cast<std::int16_t>(result.pcm[i] | (result.pcm[i + 1] << 8)) + hiss(generator);
        const auto bits =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(sample, -32768, 32767)));
        result.pcm[i] = static_cast<std::uint8_t>(bits & 0xFF);
        result.pcm[i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    return result;
}

std::vector<SpeakerTurn> analyzed(const Conversation& conversation) {
    const SpeakerTurnAnalyzer analyzer({.speech_region_finder = find_media_speech_regions,
                                        .neural_voiceprint_extractor = no_neural_vectors});
    return analyzer.analyze(conversation.pcm, RATE, core::Source::remote, 0.0);
}

// Seconds of each voice's speech that each cluster's turns cover.
std::map<std::int64_t, std::map<int, double>> heard_by_cluster(const std::vector<SpeakerTurn>& turns,
                                                               const std::vector<Speech>& speech) {
    std::map<std::int64_t, std::map<int, double>> heard;
    for (const SpeakerTurn& turn : turns) {
        for (const Speech& said : speech) {
            const double overlap = std::min(turn.ended_at, said.end) - std::max(turn.started_at, said.start);
            if (overlap > 0.0) heard[turn.local_cluster_id.value_or(0)][said.voice] += overlap;
        }
    }
    return heard;
}

std::string describe(const std::map<std::int64_t, std::map<int, double>>& heard) {
    std::ostringstream out;
    for (const auto& [cluster, voices] : heard) {
        out << "cluster " << cluster << ":";
        for (const auto& [voice, seconds] : voices) out << " voice " << voice << " " << seconds << " s";
        out << "\n";
    }
    return out.str();
}

struct Pair {
    std::string name;
    std::vector<Voice> voices;
    std::vector<std::string> sentences;
};

const std::vector<std::string> ENGLISH_CALL = {
    "Good morning, thank you for joining the call today.",
    "Morning. I have the figures for the second quarter here.",
    "Good. Let us start with the budget for the new office.",
    "The builders want another two weeks for the roof.",
    "Two weeks is fine, as long as the price stays the same.",
    "They said the price will not change.",
    "Then please send me their offer before Friday.",
    "I will. Shall we talk about the hiring plan as well?",
    "Yes, we need two more people in the support team.",
    "I can put the job descriptions online tomorrow morning.",
    "Perfect. And the training should start in March.",
    "March works, the new room will be ready by then.",
    "Then we are done for today, thank you.",
    "Thank you, talk to you next week."};

std::vector<Pair> pairs() {
    return {
        {"male and female English", {{"en+m3", 20}, {"en+f4", 80}}, ENGLISH_CALL},
        {"French and Spanish",
         {{"fr+m2", 40}, {"es+f1", 70}},
         {"Bonjour à tous, merci d'être venus ce matin.",
          "Buenos días, tengo aquí las cifras del segundo trimestre.",
          "Très bien, commençons par le budget du nouveau bureau.",
          "Los obreros quieren dos semanas más para el tejado.",
          "Deux semaines, cela me va si le prix ne change pas.", "Dijeron que el precio no va a cambiar.",
          "Alors envoyez-moi leur offre avant vendredi, s'il vous plaît.",
          "Claro. ¿Hablamos también del plan de contratación?",
          "Oui, il nous faut deux personnes de plus au support.",
          "Puedo publicar las ofertas de trabajo mañana por la mañana.",
          "Parfait, et la formation commencera en mars.",
          "Marzo está bien, la sala nueva estará lista para entonces.",
          "Alors nous avons terminé pour aujourd'hui, merci.",
          "Gracias a vosotros, hablamos la semana que viene."}},
    };
}

// Pauses of 0.3 to 1.8 s between the turns.
const std::vector<double> PAUSES = {0.9, 0.4, 1.6, 0.7, 1.2, 0.35, 1.8, 0.6, 1.0, 0.5, 1.4, 0.8, 0.3};
// Pauses of 0.1 to 0.55 s, too short to end a speech region: the whole conversation is one.
const std::vector<double> SHORT_PAUSES = {0.3,  0.15, 0.5, 0.2,  0.45, 0.1, 0.35,
                                          0.55, 0.25, 0.4, 0.12, 0.3,  0.5};

void expect_two_speakers(const Pair& pair, const std::vector<double>& pauses = PAUSES) {
    SCOPED_TRACE(pair.name);
    std::vector<int> speakers;
    for (std::size_t i = 0; i < pair.sentences.size(); ++i) speakers.push_back(static_cast<int>(i % 2));
    const Conversation talk = conversation(pair.sentences, speakers, pair.voices, pauses);
    const auto heard = heard_by_cluster(analyzed(talk), talk.speech);
    SCOPED_TRACE(describe(heard));
    // Each voice's clusters: those that hear it most. Speech heard by a cluster of the other
    // voice is confused.
    double total = 0.0;
    double confused = 0.0;
    std::map<int, int> clusters_of_voice;
    for (const auto& [cluster, voices] : heard) {
        const auto most = std::max_element(voices.begin(), voices.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        ++clusters_of_voice[most->first];
        for (const auto& [voice, seconds] : voices) {
            total += seconds;
            if (voice != most->first || cluster == 0) confused += seconds;
        }
    }
    EXPECT_EQ(clusters_of_voice.size(), 2u) << "both voices have a cluster of their own";
    EXPECT_LE(confused, 0.1 * total);
}

TEST(SpeakerTurnVoices, TwoClearlyDifferentVoicesTakingTurnsAreTwoSpeakers) {
    // The turns' averaged hand-made vectors of these voices meet at about 0.93, so clustering them
    // again at 0.9 made the whole conversation one speaker. The male and female English windows
    // meet at 0.873 on average, and where one voice follows the other within a speech region, it
    // often leaves a single window with a vector there.
    for (const Pair& pair : pairs()) expect_two_speakers(pair);
}

TEST(SpeakerTurnVoices, TwoVoicesInSentenceLongTurnsWithShortPausesAreTwoSpeakers) {
    // A sentence of about 3 s each, and pauses that leave both voices in one speech region: most
    // 1.5 s windows hear both voices, and all of them read as one voice.
    expect_two_speakers(pairs().front(), SHORT_PAUSES);
}

TEST(SpeakerTurnVoices, TwoLanguagesInSentenceLongTurnsWithShortPausesAreTwoSpeakers) {
    // The windows read as two voices, but many get no vector and a turn is cut only after two of
    // the new voice in a row: two of the French sentences, with one window each, went with the
    // Spanish turns around them, and a fifth of the speech with the wrong voice.
    expect_two_speakers(pairs().back(), SHORT_PAUSES);
}

TEST(SpeakerTurnVoices, OneVoiceTakingEveryTurnIsOneSpeaker) {
    for (const Pair& pair : pairs()) {
        for (int voice = 0; voice < 2; ++voice) {
            for (const auto& [pauses, name] : {std::pair{&PAUSES, "pauses of 0.3-1.8 s"},
                                               std::pair{&SHORT_PAUSES, "pauses of 0.1-0.55 s"}}) {
                SCOPED_TRACE(pair.name + ", voice " + std::to_string(voice) + ", " + name);
                const Conversation alone = conversation(
                    pair.sentences, std::vector<int>(pair.sentences.size(), voice), pair.voices, *pauses);
                const std::vector<SpeakerTurn> turns = analyzed(alone);
                const auto heard = heard_by_cluster(turns, alone.speech);
                SCOPED_TRACE(describe(heard));
                ASSERT_FALSE(turns.empty());
                EXPECT_EQ(heard.size(), 1u);
                EXPECT_NE(heard.begin()->first, 0) << "the voice has a cluster";
            }
        }
    }
}

TEST(SpeakerTurnVoices, OneVoiceAtTwoPitchesAndSpeedsIsTwoSpeakers) {
    // Low and slow against high and fast, the windows of the two meet at cosines that parts of one
    // voice reach too, and the whole conversation was one speaker: what sets them apart is how
    // their pitch reads. The low voice's pitch often reads like the high one's where a turn
    // begins or ends, so each voice is asked to be mostly in a cluster of its own.
    // With short pauses both voices share one speech region, and the low voice's sentences whose
    // windows got no vector went with the high voice's turns around them.
    const std::vector<Voice> voices = {{"en+m1", 25, 135}, {"en+m1", 75, 200}};
    std::vector<int> speakers;
    for (std::size_t i = 0; i < ENGLISH_CALL.size(); ++i) speakers.push_back(static_cast<int>(i % 2));
    for (const auto& [pauses, name] : {std::pair{&PAUSES, "pauses of 0.3-1.8 s"},
                                       std::pair{&SHORT_PAUSES, "pauses of 0.1-0.55 s"}}) {
        SCOPED_TRACE(name);
        const Conversation talk = conversation(ENGLISH_CALL, speakers, voices, *pauses);
        const auto heard = heard_by_cluster(analyzed(talk), talk.speech);
        SCOPED_TRACE(describe(heard));
        std::map<int, std::int64_t> cluster_of_voice;
        for (int voice = 0; voice < 2; ++voice) {
            double total = 0.0;
            double most = 0.0;
            for (const auto& [cluster, by_voice] : heard) {
                const auto it = by_voice.find(voice);
                if (it == by_voice.end()) continue;
                total += it->second;
                if (cluster != 0 && it->second > most) {
                    most = it->second;
                    cluster_of_voice[voice] = cluster;
                }
            }
            EXPECT_GT(most, 0.5 * total) << "voice " << voice << " is mostly in one cluster";
        }
        ASSERT_EQ(cluster_of_voice.size(), 2u);
        EXPECT_NE(cluster_of_voice[0], cluster_of_voice[1]) << "the two voices share their cluster";
    }

    for (int voice = 0; voice < 2; ++voice) {
        SCOPED_TRACE("voice " + std::to_string(voice) + " alone");
        const Conversation alone =
            conversation(ENGLISH_CALL, std::vector<int>(ENGLISH_CALL.size(), voice), voices, PAUSES);
        const auto alone_heard = heard_by_cluster(analyzed(alone), alone.speech);
        SCOPED_TRACE(describe(alone_heard));
        ASSERT_EQ(alone_heard.size(), 1u);
        EXPECT_NE(alone_heard.begin()->first, 0) << "the voice has a cluster";
    }
}

}  // namespace
}  // namespace tindrel::speakers
