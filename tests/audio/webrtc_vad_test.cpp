/*
 * Checks the speech detector in two ways: with a scripted voice detector, where each verdict and
 * level is chosen, and with the real one on spoken audio. A frame is speech only if the voice
 * detector says so and its level passes a gate; for the self source it must also stand out from a
 * noise floor that the detector learns from frames it did not call speech. The scripted tests feed
 * frames in order, since each decision can move the floor that the next one is measured against.
 */
#include "audio/webrtc_vad.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "spoken_audio.h"

namespace tindrel::audio {
namespace {

using testing::silent_pcm;
using testing::slice;
using testing::spoken_pcm;

// 30 ms at 16 kHz mono: 480 samples of 2 bytes.
constexpr std::size_t FRAME_BYTES = 960;

// A 30 ms frame whose every sample is `amplitude`: its level is amplitude / 32768.
core::PcmBytes level_frame(double level) {
    // The cast cuts off the fraction, so 0.0101 * 32768 = 330.96 becomes 330, a real level of
    // about 0.01007. The level must stay below 1.0, as 32768 does not fit into an int16.
    const auto amplitude = static_cast<std::int16_t>(level * 32768.0);
    core::PcmBytes frame(FRAME_BYTES);
    for (std::size_t i = 0; i < frame.size(); i += 2) {
        // Low byte first, the little-endian order of the PCM.
        frame[i] = static_cast<std::uint8_t>(amplitude & 0xff);
        frame[i + 1] = static_cast<std::uint8_t>((amplitude >> 8) & 0xff);
    }
    return frame;
}

// Answers from a script and remembers what it was asked.
class ScriptedVad : public Vad {
public:
    // The script is borrowed, not owned, so the deque must outlive the detector that holds this
    // object. It needs one verdict for each call, since front() on an empty deque is undefined.
    explicit ScriptedVad(std::deque<bool>* verdicts) : verdicts_(verdicts) {}
    bool is_speech(PcmView frame, int sample_rate) override {
        EXPECT_EQ(sample_rate, 16000);
        EXPECT_EQ(frame.size(), FRAME_BYTES);
        const bool verdict = verdicts_->front();
        verdicts_->pop_front();
        return verdict;
    }

private:
    std::deque<bool>* verdicts_;
};

// raw is the verdict the script gives, and speech is what the detector should make of it together
// with the level.
struct Step {
    const char* name;
    bool raw;
    double level;
    bool speech;
};

TEST(WebRtcSpeechDetector, RemoteTakesEveryVoicedFrameAboveTheLevelGate) {
    // The second and third steps enclose the default gate: samples of 330 pass and samples of 324
    // do not, with the same verdict.
    const std::vector<Step> steps = {
        {"loud first frame counts at once", true, 0.5, true},
        {"just above the gate", true, 0.0101, true},
        {"below the gate", true, 0.0099, false},
        {"not voiced", false, 0.5, false},
        {"silence", false, 0.0, false},
    };
    std::deque<bool> verdicts;
    for (const auto& step : steps) verdicts.push_back(step.raw);
    WebRtcSpeechDetector detector(core::Source::remote, std::make_unique<ScriptedVad>(&verdicts));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto frame = level_frame(step.level);
        const auto decision = detector.process_frame(frame, 16000, 2);
        EXPECT_EQ(decision.is_speech, step.speech);
        EXPECT_EQ(decision.speech_probability, step.speech ? 1.0 : 0.0);
        EXPECT_DOUBLE_EQ(decision.rms_level, normalized_pcm_rms(frame));
        // The remote source keeps no floor, which is why even its first frame can count as speech.
        EXPECT_FALSE(detector.noise_floor().has_value());
    }
}

TEST(WebRtcSpeechDetector, SelfFollowsTheNoiseFloorOnlyOutsideSpeech) {
    // The floor after each step is computed from the frames' real levels, which sit a little
    // below the nominal ones because samples are whole numbers.
    const std::vector<Step> steps = {
        {"the first frame only sets the floor", true, 0.05, false},
        {"voiced but within the margin: floor moves", true, 0.069, false},
        {"voiced and above the margin: floor stays", true, 0.08, true},
        {"loud but not voiced: floor moves", false, 0.3, false},
        {"voiced below the level gate: floor moves", true, 0.005, false},
    };
    std::deque<bool> verdicts;
    for (const auto& step : steps) verdicts.push_back(step.raw);
    WebRtcSpeechDetector detector(core::Source::self, std::make_unique<ScriptedVad>(&verdicts));
    EXPECT_FALSE(detector.noise_floor().has_value());
    std::optional<double> floor;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto frame = level_frame(step.level);
        const double level = normalized_pcm_rms(frame);
        const auto decision = detector.process_frame(frame, 16000, 2);
        EXPECT_EQ(decision.is_speech, step.speech);
        // The expected floor is worked out alongside the detector: the first level is taken whole,
        // and later ones enter with a weight of 0.05 unless the step is speech.
        if (!floor) {
            floor = level;
        } else if (!step.speech) {
            floor = *floor * 0.95 + level * 0.05;
        }
        ASSERT_TRUE(detector.noise_floor().has_value());
        EXPECT_DOUBLE_EQ(*detector.noise_floor(), *floor);
    }
    // The worked example with round numbers: floor 0.05, a voiced frame at 0.069.
    EXPECT_NEAR(0.05 * 0.95 + 0.069 * 0.05, 0.05095, 1e-12);
}

// The first frame becomes the floor, so it cannot rise above it however loud it is.
TEST(WebRtcSpeechDetector, SelfNeverCallsItsFirstFrameSpeech) {
    std::deque<bool> verdicts = {true, true};
    WebRtcSpeechDetector detector(core::Source::self, std::make_unique<ScriptedVad>(&verdicts));
    const auto loud = level_frame(0.99);
    EXPECT_FALSE(detector.process_frame(loud, 16000, 2).is_speech);
    EXPECT_DOUBLE_EQ(*detector.noise_floor(), normalized_pcm_rms(loud));
    // As loud as the floor: not speech either.
    EXPECT_FALSE(detector.process_frame(loud, 16000, 2).is_speech);
}

TEST(WebRtcSpeechDetector, UsesTheConfiguredGates) {
    std::deque<bool> verdicts = {true, true, true};
    // Each option is seen to act. The first frame sets the floor to 0.05. 0.16 is 0.11 above that
    // and clears the margin of 0.1, so only the level gate of 0.2 turns it down.
    WebRtcSpeechDetector detector(
        core::Source::self, std::make_unique<ScriptedVad>(&verdicts),
        WebRtcDetectorOptions{.min_voice_rms = 0.2, .self_voice_rms_margin = 0.1, .noise_floor_alpha = 0.5});
    detector.process_frame(level_frame(0.05), 16000, 2);
    EXPECT_FALSE(detector.process_frame(level_frame(0.16), 16000, 2).is_speech) << "under the level gate";
    // Floor is now about (0.05 + 0.16) / 2 = 0.105; 0.25 clears gate and margin.
    EXPECT_NEAR(*detector.noise_floor(), 0.105, 1e-4);
    EXPECT_TRUE(detector.process_frame(level_frame(0.25), 16000, 2).is_speech);
}

TEST(WebRtcVad, RefusesModesOutsideItsRange) {
    for (const int mode : {0, 1, 2, 3}) EXPECT_NO_THROW(WebRtcVad{mode}) << mode;
    for (const int mode : {-1, 4}) EXPECT_THROW(WebRtcVad{mode}, std::invalid_argument) << mode;
}

TEST(WebRtcVad, RefusesFramesItCannotJudge) {
    WebRtcVad vad;
    // 160 bytes are 80 samples, 10 ms at 8 kHz, so this shows that a shorter frame at another rate
    // is accepted.
    const core::PcmBytes ten_ms_at_8k(160, 0);
    EXPECT_FALSE(vad.is_speech(ten_ms_at_8k, 8000));
    struct Case {
        const char* name;
        std::size_t bytes;
        int rate;
    };
    // 800 bytes at 16 kHz are 25 ms, a length that is refused. 1764 bytes at 44.1 kHz are an even
    // 20 ms, so there it is the rate that is refused.
    for (const auto& c : {Case{"25 ms", 800, 16000}, Case{"44.1 kHz", 1764, 44100}, Case{"empty", 0, 16000}}) {
        SCOPED_TRACE(c.name);
        const core::PcmBytes frame(c.bytes, 0);
        try {
            vad.is_speech(frame, c.rate);
            ADD_FAILURE() << "judged a frame it cannot";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(std::to_string(c.rate) + " Hz"), std::string::npos)
                << error.what();
        }
    }
}

// Frames of real speech are voiced, and the odd byte offset of a frame inside a larger buffer
// (no int16 alignment) changes nothing.
TEST(WebRtcVad, HearsRealSpeechAndNotSilence) {
    const auto& speech = spoken_pcm();
    const auto silence = silent_pcm(2.0);
    WebRtcSpeechDetector remote(core::Source::remote);
    WebRtcVad plain;
    int frames = 0;
    int voiced = 0;
    for (std::size_t offset = 0; offset + FRAME_BYTES <= speech.size(); offset += FRAME_BYTES) {
        // One spare byte in front puts the frame at offset 1 of its buffer.
        core::PcmBytes padded(FRAME_BYTES + 1);
        std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(offset), FRAME_BYTES, padded.begin() + 1);
        const PcmView unaligned = PcmView(padded).subspan(1);
        // Both detectors get every frame in the same order, which matters because the WebRTC
        // detector carries state from one frame to the next.
        const bool raw = plain.is_speech(unaligned, 16000);
        const auto decision = remote.process_frame(slice(speech, offset, FRAME_BYTES), 16000, 2);
        if (decision.is_speech) ++voiced;
        // The level gate may turn down a voiced frame, but an unvoiced one must never become
        // speech.
        EXPECT_TRUE(!decision.is_speech || raw);
        ++frames;
    }
    // Speech has short gaps and quiet sounds, so 60 percent of the frames is enough.
    EXPECT_GE(voiced, frames * 6 / 10) << voiced << " of " << frames << " frames";
    // The same detector goes on from speech to silence, so what it remembers of the speech must
    // not make a silent frame count.
    for (std::size_t offset = 0; offset + FRAME_BYTES <= silence.size(); offset += FRAME_BYTES) {
        EXPECT_FALSE(remote.process_frame(slice(silence, offset, FRAME_BYTES), 16000, 2).is_speech);
    }
}

}  // namespace
}  // namespace tindrel::audio
