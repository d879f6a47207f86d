/*
 * Tests the streaming speech detector on three levels: over a scripted model that records its
 * calls, over small ONNX models made by a Python script, and over the shipped model. The detector
 * takes 30 ms frames, regroups their samples into windows, puts the end of the previous window in
 * front of each and gives the model a state that it updates in place. The scripted tests pin down
 * this arithmetic and the thresholds, the generated models cover loading, state layouts and the
 * cache. One test starts this program again to read the stderr of a new process.
 */
#include "audio/silero_vad.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/internal/silero_model.h"
#include "core/child_process.h"
#include "spoken_audio.h"
#include "support/temp_dir.h"

namespace tindrel::audio {
namespace {

namespace fs = std::filesystem;
using internal::SileroModel;
using internal::SileroState;

// 30 ms at 16 kHz are 480 samples of two bytes.
constexpr std::size_t FRAME_BYTES = 960;
// Set by the parent test in the environment of the new process; without it the child test skips
// itself.
constexpr const char* CHILD_VARIABLE = "TINDREL_SILERO_CHILD";

// Writes the low byte first: -2 is 0xfffe and becomes fe ff.
core::PcmBytes pcm_of(const std::vector<std::int16_t>& samples) {
    core::PcmBytes pcm;
    for (const auto sample : samples) {
        pcm.push_back(static_cast<std::uint8_t>(sample & 0xff));
        pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xff));
    }
    return pcm;
}

// Plays probabilities from a script, records every row and state it was given, and writes
// "call number" into the state so the test sees whether the detector hands it back.
class ScriptedModel : public SileroModel {
public:
    // Holds copies, because run() overwrites the state right after recording it.
    struct Call {
        std::vector<float> input;
        std::vector<float> state;
    };

    // With no script each run answers 0.0.
    explicit ScriptedModel(std::deque<double> probabilities = {}) : probabilities_(std::move(probabilities)) {}

    // The failure comes before the recording, so a failed run leaves no entry in calls and uses up
    // no probability.
    double run(std::span<const float> input, SileroState state) override {
        if (fail) throw std::runtime_error("scripted model failure");
        calls.push_back({{input.begin(), input.end()}, {state.begin(), state.end()}});
        // The call is already counted here, so the first run writes 1 and up: after the second
        // run, value 3 of the state is 2.003.
        for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<float>(calls.size()) + i * 0.001f;
        // A script that runs out is no error, so tests that care also check the number of calls.
        if (probabilities_.empty()) return 0.0;
        const double next = probabilities_.front();
        probabilities_.pop_front();
        return next;
    }

    std::vector<Call> calls;
    bool fail = false;

private:
    std::deque<double> probabilities_;
};

// With 480-sample windows every 30 ms frame completes exactly one window.
SileroOptions one_window_per_frame() { return {.window_samples = 480, .context_samples = 64}; }

TEST(SileroStreamingVad, FollowsTheProbabilityWithHysteresis) {
    struct Step {
        double probability;
        bool speech;
        double reported;
    };
    // Speech begins at 0.5 and lasts down to 0.35. So 0.49 after silence stays silence, while 0.36
    // after speech stays speech. Values outside 0 to 1 are reported clamped: 1.7 as 1.0 and -0.2
    // as 0.0.
    const std::vector<Step> steps = {
        {0.4999, false, 0.4999}, {0.5, true, 0.5},    {0.35, true, 0.35},  {0.3499, false, 0.3499},
        {0.49, false, 0.49},     {0.62, true, 0.62},  {1.7, true, 1.0},    {0.36, true, 0.36},
        {-0.2, false, 0.0},
    };
    std::deque<double> script;
    for (const auto& step : steps) script.push_back(step.probability);
    auto model = std::make_shared<ScriptedModel>(script);
    SileroStreamingVad vad(model, one_window_per_frame());
    const core::PcmBytes frame(FRAME_BYTES, 0);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.probability);
        // One detector goes through the whole list, so each expected answer depends on the steps
        // before it and the rows cannot be reordered.
        const auto decision = vad.process_frame(frame, 16000, 2);
        EXPECT_EQ(decision.is_speech, step.speech);
        EXPECT_DOUBLE_EQ(decision.speech_probability, step.reported);
    }
    EXPECT_EQ(model->calls.size(), steps.size());
}

TEST(SileroStreamingVad, RegroupsFramesIntoWindowsAndReportsTheBestOne) {
    // 512-sample windows: the first frame completes none, the next fifteen one each, the
    // seventeenth none again (it repeats the last probability).
    std::deque<double> script;
    // Sixteen frames hold 7680 samples, exactly 15 windows of 512. The seventeenth adds 480, too
    // few for another.
    for (int i = 1; i <= 15; ++i) script.push_back(i / 100.0);
    auto model = std::make_shared<ScriptedModel>(script);
    SileroStreamingVad vad(model);
    const core::PcmBytes frame(FRAME_BYTES, 0);
    // Before the first window is complete there is no probability to repeat, so the answer is
    // silence with 0.0.
    EXPECT_EQ(vad.process_frame(frame, 16000, 2), (SpeechDecision{false, 0.0, 0.0}));
    EXPECT_TRUE(model->calls.empty());
    for (int i = 1; i <= 15; ++i) EXPECT_DOUBLE_EQ(vad.process_frame(frame, 16000, 2).speech_probability, i / 100.0);
    EXPECT_EQ(model->calls.size(), 15u);
    EXPECT_DOUBLE_EQ(vad.process_frame(frame, 16000, 2).speech_probability, 0.15);
    EXPECT_EQ(model->calls.size(), 15u);

    // Three 160-sample windows per frame: the frame reports the largest.
    auto three = std::make_shared<ScriptedModel>(std::deque<double>{0.2, 0.9, 0.4});
    SileroStreamingVad small(three, {.window_samples = 160, .context_samples = 32});
    const auto decision = small.process_frame(frame, 16000, 2);
    EXPECT_DOUBLE_EQ(decision.speech_probability, 0.9);
    // The last value, 0.4, is still above 0.35, so speech is right whether the windows are
    // followed one by one or only the largest is judged.
    EXPECT_TRUE(decision.is_speech);
    EXPECT_EQ(three->calls.size(), 3u);
}

TEST(SileroStreamingVad, FeedsEachWindowWithItsContextAndTheStreamsState) {
    // Samples count up, so every value in a row tells where it came from.
    std::vector<std::int16_t> samples(480 * 6);
    // Counting from 1 keeps the first sample apart from the zeros that stand before the stream;
    // the last value, 2880, fits in 16 bits.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i + 1);
    const auto pcm = pcm_of(samples);
    auto model = std::make_shared<ScriptedModel>();
    SileroStreamingVad vad(model);
    for (std::size_t offset = 0; offset < pcm.size(); offset += FRAME_BYTES) {
        vad.process_frame(testing::slice(pcm, offset, FRAME_BYTES), 16000, 2);
    }
    ASSERT_EQ(model->calls.size(), 5u);  // 2880 samples hold five windows of 512
    for (std::size_t run = 0; run < model->calls.size(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto& input = model->calls[run].input;
        // 64 samples of context and 512 new ones.
        ASSERT_EQ(input.size(), 576u);
        for (std::size_t i = 0; i < 576; ++i) {
            // Position i of the row is stream sample 512 * run - 64 + i; before the stream: zero.
            const long long position = 512LL * static_cast<long long>(run) - 64 + static_cast<long long>(i);
            // Samples are scaled by 32768 to the range from -1 to 1. Dividing by a power of two is
            // exact here, so the comparison needs no tolerance.
            const float expected = position < 0 ? 0.0f : static_cast<float>(position + 1) / 32768.0f;
            ASSERT_EQ(input[i], expected) << "row position " << i;
        }
        const auto& state = model->calls[run].state;
        for (std::size_t i = 0; i < state.size(); ++i) {
            // Run n must receive what the run before it wrote. Runs count from 0 here but calls
            // from 1, so run 2 sees 2 and up.
            const float expected = run == 0 ? 0.0f : static_cast<float>(run) + i * 0.001f;
            ASSERT_EQ(state[i], expected) << "state value " << i;
        }
    }
}

TEST(SileroStreamingVad, KeepsStateAndContextPerDetectorOverOneModel) {
    auto model = std::make_shared<ScriptedModel>();
    SileroStreamingVad first(model, one_window_per_frame());
    SileroStreamingVad second(model, one_window_per_frame());
    // Not zero, so that samples leaking into the other detector would show.
    const auto loud = pcm_of(std::vector<std::int16_t>(480, 1000));
    const core::PcmBytes quiet(FRAME_BYTES, 0);
    first.process_frame(loud, 16000, 2);
    first.process_frame(loud, 16000, 2);
    second.process_frame(quiet, 16000, 2);
    ASSERT_EQ(model->calls.size(), 3u);
    const auto& fresh = model->calls[2];
    EXPECT_EQ(fresh.state, std::vector<float>(256, 0.0f)) << "the second detector got the first one's state";
    // 544 is the context of 64 and the window of 480.
    EXPECT_EQ(fresh.input, std::vector<float>(544, 0.0f)) << "the second detector got the first one's context";
}

TEST(SileroStreamingVad, RefusesWrongThresholdsAndFormats) {
    // Gives the error text, or "built" if nothing was thrown. Only std::invalid_argument is
    // caught, so an error of another type fails the test.
    const auto message_of = [](auto build) {
        try {
            build();
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("built");
    };
    const std::string order = "silence_threshold must be lower than speech_threshold.";
    auto model = std::make_shared<ScriptedModel>();
    // Equal thresholds are refused too: silence must be strictly lower.
    EXPECT_EQ(message_of([] { SileroStreamingVad({.speech_threshold = 0.5, .silence_threshold = 0.5}); }), order);
    EXPECT_EQ(message_of([] { SileroStreamingVad({.speech_threshold = 0.3, .silence_threshold = 0.4}); }), order);
    // Checked before the model: an absent model is not what is reported.
    EXPECT_EQ(message_of([] { SileroStreamingVad(nullptr, {.speech_threshold = 0.5, .silence_threshold = 0.6}); }),
              order);
    // Speech at 0.35 is as low as the default silence threshold, yet accepted: the two given
    // values are compared with each other.
    EXPECT_EQ(message_of([&] { SileroStreamingVad(model, {.speech_threshold = 0.35, .silence_threshold = 0.15}); }),
              "built");

    struct Case {
        int rate;
        int width;
        const char* message;
    };
    // The last case is wrong in both rate and width and expects the text for the rate, so the rate
    // is checked first.
    for (const auto& c : {Case{8000, 2, "Silero VAD expects 16 kHz audio."},
                          Case{16000, 4, "Silero VAD expects 16-bit PCM audio."},
                          Case{44100, 4, "Silero VAD expects 16 kHz audio."}}) {
        SileroStreamingVad vad(model, one_window_per_frame());
        const core::PcmBytes frame(FRAME_BYTES, 0);
        EXPECT_EQ(message_of([&] { vad.process_frame(frame, c.rate, c.width); }), c.message);
    }
    // Refused frames never got as far as the model.
    EXPECT_TRUE(model->calls.empty());
}

TEST(SileroStreamingVad, PassesModelFailuresOn) {
    auto model = std::make_shared<ScriptedModel>();
    model->fail = true;
    SileroStreamingVad vad(model, one_window_per_frame());
    const core::PcmBytes frame(FRAME_BYTES, 0);
    EXPECT_THROW(vad.process_frame(frame, 16000, 2), std::runtime_error);
}

// Models generated by the fixture script, each made once per test program.
class GeneratedSileroModels : public ::testing::Test {
protected:
    // Needs python3 and whatever the script imports; if the script fails, its stderr ends up in
    // the exception.
    static fs::path make(const std::string& form) {
        const fs::path out = folder() / (form + ".onnx");
        if (fs::exists(out)) return out;
        core::SpawnOptions spawn;
        spawn.argv = {"python3", std::string(TINDREL_TEST_SOURCE_DIR) + "/audio/fixtures/make_silero_test_model.py",
                      form, out.string()};
        core::RunOptions run;
        run.timeout = std::chrono::seconds(60);
        const auto result = core::run_process(spawn, run);
        if (!result.status.success()) throw std::runtime_error("model script failed: " + result.stderr_text);
        return out;
    }
    static fs::path folder() {
        // Created on first use and kept until the program ends, so the tests of this fixture share
        // the generated files.
        static tindrel::testing::TempDir dir;
        return dir.path();
    }
};

// Gives "loaded" when nothing was thrown, so a load that wrongly succeeds shows up as a plain text
// mismatch.
std::string load_error(const fs::path& path) {
    try {
        internal::load_onnx_silero_model(path);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "loaded";
}

TEST_F(GeneratedSileroModels, LoadingRefusesMissingCorruptAndForeignFiles) {
    tindrel::testing::TempDir dir;
    const fs::path missing = dir / "no such model.onnx";
    EXPECT_EQ(load_error(missing), "Silero VAD model was not found: " + missing.string());
    // A directory does exist, but is reported like a missing file.
    EXPECT_EQ(load_error(dir.path()), "Silero VAD model was not found: " + dir.path().string());

    const fs::path corrupt = dir / "corrupt.onnx";
    std::ofstream(corrupt) << "this is not a model";
    const std::string corrupt_error = load_error(corrupt);
    // A result of 0 from rfind with position 0 means that the text starts with the prefix; what
    // follows it is left open.
    EXPECT_EQ(corrupt_error.rfind("Silero VAD model could not be loaded from " + corrupt.string() + ": ", 0), 0u)
        << corrupt_error;

    const fs::path foreign = make("foreign");
    const std::string foreign_error = load_error(foreign);
    EXPECT_NE(foreign_error.find(foreign.string()), std::string::npos) << foreign_error;
    EXPECT_NE(foreign_error.find("found audio"), std::string::npos) << foreign_error;
}

TEST_F(GeneratedSileroModels, RunsBothStateLayoutsAndCarriesTheState) {
    std::vector<float> row(576, 0.0f);
    // One value above zero makes the largest input 0.25.
    row[100] = 0.25f;
    struct Case {
        const char* form;
        double first;          // max(input) + mean of the zero state, plus sr / 1e6 when fed
        double second;         // after one run has moved the state
        float h_after, c_after;
    };
    // The stacked form is fed the rate, 16000 / 1e6 = 0.016, and its state becomes all 1: first
    // 0.266, then 1.266. The split form gets no rate; its halves become 1 and 2, and the second
    // counts double: first 0.25, then 0.25 + 1 + 4 = 5.25.
    for (const auto& c : {Case{"stacked", 0.25 + 0.016, 0.25 + 1.0 + 0.016, 1.0f, 1.0f},
                          Case{"split", 0.25, 0.25 + 1.0 + 2.0 * 2.0, 1.0f, 2.0f}}) {
        SCOPED_TRACE(c.form);
        const auto model = internal::load_onnx_silero_model(make(c.form));
        std::array<float, 256> state{};
        EXPECT_NEAR(model->run(row, SileroState(state)), c.first, 1e-6);
        // Whatever the layout of the model, the first 128 values are h and the last 128 are c.
        for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(state[i], c.h_after) << i;
        for (std::size_t i = 128; i < 256; ++i) ASSERT_EQ(state[i], c.c_after) << i;
        EXPECT_NEAR(model->run(row, SileroState(state)), c.second, 1e-5);
    }
    // The detector over a loaded model: no window on the first frame, then speech.
    SileroStreamingVad vad(internal::load_onnx_silero_model(make("stacked")));
    // 16384 / 32768 gives an input of 0.5.
    const auto frame = pcm_of(std::vector<std::int16_t>(480, 16384));
    EXPECT_FALSE(vad.process_frame(frame, 16000, 2).is_speech);
    const auto second = vad.process_frame(frame, 16000, 2);
    EXPECT_TRUE(second.is_speech);
    // 960 samples complete one window: 0.5, a zero state and 0.016 for the rate.
    EXPECT_NEAR(second.speech_probability, 0.516, 1e-6);
    // The third frame completes the second window. The state now averages 1, so the model gives
    // 1.516.
    EXPECT_DOUBLE_EQ(vad.process_frame(frame, 16000, 2).speech_probability, 1.0) << "clamped";
}

TEST_F(GeneratedSileroModels, CacheKeepsTheFirstLoadedModelAndRetriesAfterFailures) {
    tindrel::testing::TempDir dir;
    const fs::path path = dir / "silero_vad_v6.onnx";
    internal::SileroModelCache cache;
    EXPECT_THROW(cache.get(path), std::runtime_error);
    std::ofstream(path) << "garbage";
    // Neither the missing file nor the garbage may be remembered as the answer for this path, or
    // the good file copied in next would never be loaded.
    EXPECT_THROW(cache.get(path), std::runtime_error);
    fs::copy_file(make("stacked"), path, fs::copy_options::overwrite_existing);
    const auto model = cache.get(path);
    ASSERT_NE(model, nullptr);
    fs::remove(path);
    // The file is gone, so the same pointer can only come from memory.
    EXPECT_EQ(cache.get(path), model) << "a loaded model is kept";
}

// The shipped model itself.

TEST(SileroShippedModel, FirstFrameOfSilenceIsNotSpeech) {
    SileroStreamingVad vad;
    const core::PcmBytes zeros(FRAME_BYTES, 0);
    // 480 samples do not fill a window of 512, so the result is exactly 0.0 and does not depend on
    // the model.
    EXPECT_EQ(vad.process_frame(zeros, 16000, 2), (SpeechDecision{false, 0.0, 0.0}));
}

TEST(SileroShippedModel, HearsSpeechAndNotSilence) {
    const auto& speech = testing::spoken_pcm();
    SileroStreamingVad vad;
    const auto silence = testing::silent_pcm(1.0);
    double loudest_silence = 0.0;
    // The condition leaves out a tail shorter than a frame: one second is 16000 samples, 33 whole
    // frames.
    for (std::size_t offset = 0; offset + FRAME_BYTES <= silence.size(); offset += FRAME_BYTES) {
        loudest_silence = std::max(
            loudest_silence, vad.process_frame(testing::slice(silence, offset, FRAME_BYTES), 16000, 2).speech_probability);
    }
    EXPECT_LT(loudest_silence, 0.35);
    int frames = 0;
    int speech_frames = 0;
    double loudest = 0.0;
    // The same detector goes on from the silence into the speech, with the state and context that
    // the silence left behind.
    for (std::size_t offset = 0; offset + FRAME_BYTES <= speech.size(); offset += FRAME_BYTES) {
        const auto decision = vad.process_frame(testing::slice(speech, offset, FRAME_BYTES), 16000, 2);
        loudest = std::max(loudest, decision.speech_probability);
        speech_frames += decision.is_speech ? 1 : 0;
        ++frames;
    }
    // Also fails for an empty recording, where loudest stays 0.0 and the ratio below would hold as
    // 0 of 0.
    EXPECT_GE(loudest, 0.5);
    // Multiplied before it is divided, as these are integers: of 100 frames, 60 must be speech.
    EXPECT_GE(speech_frames, frames * 6 / 10) << speech_frames << " of " << frames;
}

// Run in a new process, so that its model session is the first one of that process.
TEST(SileroShippedModelChild, LoadsAndRuns) {
    if (!std::getenv(CHILD_VARIABLE)) GTEST_SKIP() << "run in a new process by SileroShippedModel";
    SileroStreamingVad vad;
    // Four frames are 1920 samples, enough for three windows, so the model is run and not just
    // loaded.
    const core::PcmBytes zeros(FRAME_BYTES * 4, 0);
    for (int i = 0; i < 4; ++i) {
        vad.process_frame(PcmView(zeros).subspan(static_cast<std::size_t>(i) * FRAME_BYTES, FRAME_BYTES), 16000, 2);
    }
    // Written after the model has run, so the parent can see that stderr still reaches it.
    std::fputs("stderr still works\n", stderr);
}

TEST(SileroShippedModel, KeepsOnnxRuntimeStartUpNoiseOffStderr) {
    // The path of this very test program, read from /proc, which exists on Linux.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    core::SpawnOptions spawn;
    // Runs the one child test alone, so no other test can load a model before it.
    spawn.argv = {self, "--gtest_filter=SileroShippedModelChild.LoadsAndRuns"};
    spawn.executable = self;
    spawn.set_environment[CHILD_VARIABLE] = "1";
    core::RunOptions run;
    run.timeout = std::chrono::seconds(120);
    const auto result = core::run_process(spawn, run);
    EXPECT_TRUE(result.status.success()) << result.stdout_text << result.stderr_text;
    EXPECT_EQ(result.stderr_text.find("Schema error"), std::string::npos) << result.stderr_text.substr(0, 2000);
    EXPECT_EQ(result.stderr_text.find("cpuinfo"), std::string::npos) << result.stderr_text.substr(0, 2000);
    // Without this marker, a stderr that was lost altogether would pass the two checks above.
    EXPECT_NE(result.stderr_text.find("stderr still works"), std::string::npos) << result.stderr_text;
}

}  // namespace
}  // namespace tindrel::audio
