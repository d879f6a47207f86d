// The neural voiceprint over small generated speaker models (tools/make-test-speaker-model): its
// vectors, batching and grouping, the refusals that never load the model, the remembered load
// failure and its quiet period on a replaced clock, broken model files, and where the model file
// comes from (the override, the data folder, a download from a loopback hub).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/environment.h"
#include "speakers/internal/shared_speaker_model.h"
#include "speakers/neural_voiceprint.h"
#include "speakers/voiceprint.h"
#include "support/fake_hub.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "test_signals.h"

namespace tindrel::speakers {
namespace {

namespace fs = std::filesystem;
using tindrel::testing::count_of;
using tindrel::testing::FakeHub;
using tindrel::testing::FakeHubFile;
using tindrel::testing::ScopedEnv;
using tindrel::testing::TempDir;
using tindrel::testing::TestLog;

// Drives the voiceprint functions from outside and judges them by the vectors returned, the log
// text and the requests a fake hub received. The loaded model, a remembered load failure and the
// limit on repeated warnings are state shared by the whole process, so the fixture resets them
// around each test, and a test that changes the model path after using a model resets them again.
// Time comes from fake_now, which moves when a test sets it. test_model generates the model files,
// and signal makes repeatable audio that differs with its seed.
constexpr const char* UNAVAILABLE = "WeSpeaker voiceprint unavailable: ";
constexpr const char* INFERENCE_FAILED = "WeSpeaker inference failed: ";

using Windows = std::vector<core::PcmBytes>;
using Results = std::vector<std::optional<core::Voiceprint>>;

// A model written by the generator into a folder of this test program, once per set of options.
fs::path test_model(const std::vector<std::string>& options = {}) {
    // The folder and the table live until the program ends, so the generator runs once for each
    // list of options. The same options in another order count as a new list. The table has no
    // lock, so call this from the main thread of a test.
    static const TempDir folder;
    static std::map<std::vector<std::string>, fs::path> made;
    if (const auto found = made.find(options); found != made.end()) return found->second;
    // The number is the count of models made so far, which keeps the file names apart: the first
    // is model-0.onnx, the next model-1.onnx.
    const fs::path out = folder / ("model-" + std::to_string(made.size()) + ".onnx");
    std::vector<std::string> argv{
        "python3",
        (fs::path(TINDREL_TEST_SOURCE_DIR).parent_path() / "tools" / "make-test-speaker-model").string(),
        out.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    tindrel::testing::run_tool(argv);
    // Remembered after the tool has run, so a path enters the table once its file has been
    // written.
    return made[options] = out;
}

// Atomic because the code under test may read the clock from several threads. It is global because
// the clock hook takes a plain function, which cannot carry state of its own.
std::atomic<double> fake_now{1000.0};
double fake_clock() {
    return fake_now.load();
}

Results extract(const Windows& windows, int batch_size = 32, int rate = 16000, int width = 2) {
    // The spans only point into the windows, which must therefore outlive the call; the results
    // are values of their own.
    std::vector<std::span<const std::uint8_t>> spans(windows.begin(), windows.end());
    return extract_neural_voiceprints(spans, rate, width, batch_size);
}

// Counts in samples, not bytes: 560 samples are the first 1120 bytes. The source must be at least
// that long.
core::PcmBytes samples(const core::PcmBytes& pcm, std::size_t count) {
    return core::PcmBytes(pcm.begin(), pcm.begin() + static_cast<long>(2 * count));
}

// A mix of tones and noise that differs per seed, `seconds` long.
core::PcmBytes signal(double seconds, unsigned seed) {
    // Seed 1 gives a tone of 157 Hz and seed 2 one of 194 Hz. The remainders keep the levels in a
    // small range, from 0.20 to 0.32 for the tone and 0.05 to 0.09 for the noise, however large
    // the seed.
    const auto tone = testing::tone(seconds, 120.0 + 37.0 * seed, 0.2 + 0.02 * (seed % 7));
    const auto noise = testing::noise(seconds, 0.05 + 0.01 * (seed % 5), seed);
    core::PcmBytes mixed(tone.size());
    for (std::size_t i = 0; i + 1 < tone.size(); i += 2) {
        const int sum = static_cast<std::int16_t>(tone[i] | (tone[i + 1] << 8)) +
                        static_cast<std::int16_t>(noise[i] | (noise[i + 1] << 8));
        // The sum is formed as an int and clamped, so a loud pair of samples is cut off at the
        // limit instead of wrapping to the opposite sign.
        const auto bits =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(sum, -32768, 32767)));
        mixed[i] = static_cast<std::uint8_t>(bits & 0xFF);
        mixed[i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    return mixed;
}

// The positions where two lists of results differ, for a short failure message.
std::vector<std::size_t> differing_positions(const Results& left, const Results& right) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // A position that one list lacks counts as a difference, so lists of unequal length cannot
        // pass as equal. The length checks come first and keep the index inside both lists.
        if (i >= left.size() || i >= right.size() || left[i] != right[i]) positions.push_back(i);
    }
    return positions;
}

// What every vector is: finite, of unit length, each value rounded to 7 decimal places.
void expect_unit_vector(const core::Voiceprint& vector, std::size_t size) {
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(vector.size(), size);
    double squares = 0.0;
    for (const double value : vector) {
        ASSERT_TRUE(std::isfinite(value));
        // A value with 7 decimals becomes a whole number when multiplied by 1e7; the small
        // tolerance covers decimals that binary cannot hold exactly.
        EXPECT_NEAR(value * 1e7, std::nearbyint(value * 1e7), 1e-6) << value;
        squares += value * value;
    }
    // Rounding moves each value by up to 0.5e-7, so the length is not exactly 1. For 256 values
    // the tolerance is 2.56e-5, well above what that rounding can add up to.
    EXPECT_NEAR(std::sqrt(squares), 1.0, size * 1e-7);
}

class NeuralVoiceprintTest : public ::testing::Test {
protected:
    // The environment members below are built before this body runs, so the reset happens with the
    // test's own settings already in place.
    NeuralVoiceprintTest() {
        internal::testing::reset_shared_speaker_model();
        internal::testing::set_monotonic_clock(&fake_clock);
        fake_now = 1000.0;
    }
    ~NeuralVoiceprintTest() override {
        // This body runs before the members are destroyed, so the shared state is dropped while
        // the folders and variables of the test still exist.
        internal::testing::set_monotonic_clock(nullptr);
        internal::testing::reset_shared_speaker_model();
    }

    // The data folder (and the log) of the test's own.
    TestLog log_;
    // Must stay above hf_home_, whose initialiser reads this path: members are built in the order
    // of their declaration.
    TempDir home_;
    ScopedEnv model_path_{"TINDREL_SPEAKER_MODEL_PATH", std::nullopt};
    // A download that a test does not arrange goes nowhere: a closed loopback port, no token.
    ScopedEnv endpoint_{"HF_ENDPOINT", "http://127.0.0.1:9"};
    // This variable and the tokens are cleared so that settings from the developer's shell cannot
    // change the outcome.
    ScopedEnv tindrel_endpoint_{"TINDREL_HF_ENDPOINT", std::nullopt};
    ScopedEnv token_{"HF_TOKEN", std::nullopt};
    ScopedEnv hub_token_{"HUGGINGFACE_HUB_TOKEN", std::nullopt};
    ScopedEnv hf_home_{"HF_HOME", home_.path().string()};
};

TEST_F(NeuralVoiceprintTest, GivesUnitVectorsOfTheModelsSizeThatTellSpectraApart) {
    for (const auto& [options, size] : std::vector<std::pair<std::vector<std::string>, std::size_t>>{
             {{}, 256}, {{"--embedding-size", "192"}, 192}}) {
        // Drops the model of the previous pass, so that the model of the other vector size is
        // loaded from the new path.
        internal::testing::reset_shared_speaker_model();
        model_path_.set(test_model(options).string());
        const auto high = testing::speak("The quarterly numbers look fine to me.", {"en+f4", 80});
        const auto low = testing::speak("The quarterly numbers look fine to me.", {"en+m3", 20});
        const auto results = extract({high, low, high, signal(1.5, 1)});
        ASSERT_EQ(results.size(), 4U);
        for (const auto& result : results) {
            ASSERT_TRUE(result);
            expect_unit_vector(*result, size);
        }
        // The same audio at positions 0 and 2 must give identical vectors, so a result may not
        // depend on its place in the list.
        EXPECT_EQ(results[0], results[2]);
        EXPECT_NE(results[0], results[1]);
        EXPECT_LT(cosine_similarity(*results[0], *results[3]), 0.9999);
        // A window processed alone must match its row in the larger call exactly.
        EXPECT_EQ(extract_neural_voiceprint(low, 16000), results[1]);
    }
    EXPECT_EQ(count_of(log_.text(), "WeSpeaker"), 0U);
}

TEST_F(NeuralVoiceprintTest, AWindowNeedsTwoFramesAndAnOddTrailingByteIsIgnored) {
    model_path_.set(test_model().string());
    const auto source = signal(0.1, 3);
    core::PcmBytes odd = samples(source, 560);
    odd.push_back(0x7F);
    // 559 samples give one frame and 560 give two, since the second frame ends at 160 + 400 = 560.
    // The odd window has 1121 bytes, and its last byte must not change the vector. A single sample
    // and an empty window are absent without an error.
    const auto results = extract({samples(source, 559), samples(source, 560), odd, samples(source, 1), {}});
    EXPECT_FALSE(results[0]);
    ASSERT_TRUE(results[1]);
    expect_unit_vector(*results[1], 256);
    EXPECT_EQ(results[2], results[1]);
    EXPECT_FALSE(results[3]);
    EXPECT_FALSE(results[4]);
    EXPECT_EQ(count_of(log_.text(), "WeSpeaker"), 0U);
}

TEST_F(NeuralVoiceprintTest, ResultsKeepTheirPositionsWhateverTheGroupsAndBatches) {
    model_path_.set(test_model().string());
    // Windows of 148 and 98 frames interleaved, and one too short for any.
    Windows windows;
    for (unsigned i = 0; i < 40; ++i) windows.push_back(signal(i % 3 == 1 ? 1.0 : 1.5, i));
    // The short window goes in at position 5 and moves the later ones up by one, so a result
    // stored without regard to the skipped window would land in the wrong place. 300 samples do
    // not fill even one frame.
    windows.insert(windows.begin() + 5, samples(signal(0.1, 99), 300));
    Results alone;
    // One call for each window gives the expected results, free of any grouping or batching.
    for (const auto& window : windows) alone.push_back(extract_neural_voiceprint(window, 16000));
    EXPECT_FALSE(alone[5]);
    // Covers batches smaller and larger than the 41 windows, and sizes of zero and below, which
    // must still give the same vectors rather than fail or loop.
    for (const int batch_size : {32, 1, 7, 0, -3, 1000}) {
        EXPECT_EQ(differing_positions(extract(windows, batch_size), alone), std::vector<std::size_t>{})
            << "batch size " << batch_size;
    }
    EXPECT_EQ(differing_positions(extract(windows), extract(windows)), std::vector<std::size_t>{});
}

TEST_F(NeuralVoiceprintTest, AFailingGroupEndsTheCallWithTheGroupsBeforeItKept) {
    // The model takes 148 frames (1.5 s) only: every group of another length fails to run.
    model_path_.set(test_model({"--frames", "148"}).string());
    const auto long_a = signal(1.5, 1), long_b = signal(1.5, 2), long_c = signal(1.5, 3),
               short_a = signal(1.0, 4);
    struct Case {
        Windows windows;
        int batch_size;
        std::vector<bool> present;
    };
    // Groups form by frame count in the order in which each count first occurs. In the second case
    // long_c comes after short_a in the list but belongs to the first group, so even with batches
    // of one it is finished before the failing group starts.
    const std::vector<Case> cases{
        // The 1.5 s group comes first (its frame count occurs first), so it is kept.
        {{long_a, short_a, long_b}, 32, {true, false, true}},
        {{long_a, long_b, short_a, long_c}, 1, {true, true, false, true}},
        // The 1.0 s group comes first: its failure ends the call before the 1.5 s windows run.
        {{short_a, long_a, long_b}, 32, {false, false, false}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto results = extract(cases[c].windows, cases[c].batch_size);
        ASSERT_EQ(results.size(), cases[c].present.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].has_value(), cases[c].present[i]) << "case " << c << ", window " << i;
        }
    }
    // What is kept from a failing call must be the proper vector, not merely present. This call
    // fails too, so four calls have failed by now while the clock stood still, yet one warning is
    // expected.
    EXPECT_EQ(extract({long_a, short_a})[0], extract_neural_voiceprint(long_a, 16000));
    const std::string text = log_.text();
    EXPECT_EQ(count_of(text, INFERENCE_FAILED), 1U) << text;  // one per 30 s
    EXPECT_EQ(count_of(text, UNAVAILABLE), 0U) << text;
}

TEST_F(NeuralVoiceprintTest, OtherRatesAndWidthsAndEmptyListsAreAbsentWithoutALoad) {
    // A load would fail and say so; none may be tried.
    model_path_.set((home_ / "missing.onnx").string());
    const auto window = signal(1.5, 1);
    struct Case {
        int rate;
        int width;
        std::size_t windows;
    };
    for (const auto& c : {Case{48000, 2, 2}, Case{8000, 2, 1}, Case{16000, 4, 2}, Case{16000, 1, 1},
                          Case{0, 2, 1}, Case{16000, 2, 0}}) {
        const auto results = extract(Windows(c.windows, window), 32, c.rate, c.width);
        // One absent result is expected for each window, so an empty list gives an empty list.
        EXPECT_EQ(results, Results(c.windows)) << c.rate << " Hz, width " << c.width;
    }
    EXPECT_FALSE(extract_neural_voiceprint(window, 44100));
    EXPECT_EQ(count_of(log_.text(), "WeSpeaker"), 0U) << log_.text();
}

TEST_F(NeuralVoiceprintTest, AFailedLoadIsNotTriedAgainForThirtySeconds) {
    const fs::path override_file = home_ / "later.onnx";
    model_path_.set(override_file.string());
    const Windows windows{signal(1.5, 1), signal(1.0, 2)};

    // Failing at 1000 s starts the quiet period. The load failure is expected to leave two
    // warnings, one that names the missing file and one for the inference that could not run.
    EXPECT_EQ(extract(windows), Results(2));
    std::string text = log_.text();
    EXPECT_EQ(count_of(text, std::string(UNAVAILABLE) +
                                 "WeSpeaker ONNX model was not found: " + override_file.string()),
              1U)
        << text;
    EXPECT_EQ(count_of(text, INFERENCE_FAILED), 1U) << text;

    // The file appears, but within the quiet period the remembered failure answers at once.
    fs::copy_file(test_model(), override_file);
    for (const double now : {1000.0, 1015.0, 1029.9}) {
        fake_now = now;
        EXPECT_EQ(extract(windows), Results(2)) << now;
    }
    text = log_.text();
    EXPECT_EQ(count_of(text, UNAVAILABLE), 1U) << text;
    EXPECT_EQ(count_of(text, INFERENCE_FAILED), 1U) << text;

    // Exactly 30 seconds after the failure the load is tried again: 1029.9 is still quiet, 1030.0
    // is not. A change of the comparison at this limit would show here.
    fake_now = 1030.0;
    const auto results = extract(windows);
    ASSERT_TRUE(results[0] && results[1]);
    expect_unit_vector(*results[0], 256);
    EXPECT_EQ(count_of(log_.text(), UNAVAILABLE), 1U);
}

TEST_F(NeuralVoiceprintTest, ThreadsAskingWhileTheLoadFailsShareOneAttempt) {
    model_path_.set((home_ / "missing.onnx").string());
    const auto window = signal(1.5, 1);
    std::atomic<int> present{0};
    {
        // The threads join when this block ends, so the count below is read after the 30 calls are
        // done. The clock does not move, so the quiet period cannot run out in between and one
        // warning means one attempt.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) present += extract({window})[0].has_value() ? 1 : 0;
            });
        }
    }
    EXPECT_EQ(present.load(), 0);
    EXPECT_EQ(count_of(log_.text(), UNAVAILABLE), 1U);
}

TEST_F(NeuralVoiceprintTest, TheOverridePathIsTrimmedAndReadsTheHomeFolder) {
    // Points the tilde at the test's folder; the former value returns at the end of the test.
    ScopedEnv home("HOME", home_.path().string());
    fs::create_directories(home_ / "models");
    fs::copy_file(test_model(), home_ / "models" / "speaker.onnx");
    // The first value has spaces before and a tab after the path and starts with a tilde; the
    // second is the plain full path. Both must resolve to the same file.
    for (const std::string& value :
         {std::string("  ~/models/speaker.onnx\t"), (home_ / "models/speaker.onnx").string()}) {
        internal::testing::reset_shared_speaker_model();
        model_path_.set(value);
        EXPECT_EQ(internal::resolve_speaker_model_path(), home_ / "models" / "speaker.onnx") << value;
        EXPECT_TRUE(extract_neural_voiceprint(signal(1.5, 1), 16000)) << value;
    }
    // A folder is not a model file.
    internal::testing::reset_shared_speaker_model();
    model_path_.set("~/models");
    EXPECT_FALSE(extract_neural_voiceprint(signal(1.5, 1), 16000));
    // The message is expected to show the expanded path, not the tilde that was set.
    EXPECT_EQ(count_of(log_.text(), std::string(UNAVAILABLE) +
                                        "WeSpeaker ONNX model was not found: " + (home_ / "models").string()),
              1U)
        << log_.text();
}

TEST_F(NeuralVoiceprintTest, BrokenModelFilesGiveAbsentVectorsAndAWarning) {
    const std::string model = tindrel::testing::read_file(test_model());
    // Makes sure that half of the model is still a substantial piece of a file, so the truncated
    // case differs from the empty one.
    ASSERT_GT(model.size(), 1000U);
    struct Case {
        std::string name;
        std::string content;
        const char* warning;  // the warning that names the failure
    };
    // The first three files fail while loading. The model with wrong shapes loads and fails when
    // it runs, so it must give the other warning and no message about an unavailable model.
    const std::vector<Case> cases{
        {"truncated", model.substr(0, model.size() / 2), UNAVAILABLE},
        {"empty", "", UNAVAILABLE},
        {"text", "not a model\n", UNAVAILABLE},
        {"wrong shapes", tindrel::testing::read_file(test_model({"--wrong-shapes"})), INFERENCE_FAILED},
    };
    for (const auto& c : cases) {
        internal::testing::reset_shared_speaker_model();
        // The counts below are for one case each, so the warnings of the case before must go. As
        // the clock stands still, the test also relies on the reset to lift the limit on repeated
        // warnings.
        log_.clear();
        const fs::path file = home_ / (c.name + ".onnx");
        tindrel::testing::write_file(file, c.content);
        model_path_.set(file.string());
        EXPECT_EQ(extract({signal(1.5, 1), signal(1.0, 2)}), Results(2)) << c.name;
        const std::string text = log_.text();
        EXPECT_EQ(count_of(text, c.warning), 1U) << c.name << ": " << text;
        // Compares the pointers, not the text. This works because the table holds the constants
        // themselves; a case that spelled out the same words might not match.
        EXPECT_EQ(count_of(text, UNAVAILABLE), c.warning == UNAVAILABLE ? 1U : 0U) << c.name << ": " << text;
    }
}

TEST_F(NeuralVoiceprintTest, InferenceFailuresAreLoggedAtMostOncePerThirtySeconds) {
    model_path_.set(test_model({"--wrong-shapes"}).string());
    const Windows windows{signal(1.5, 1)};
    struct Step {
        double now;
        std::size_t logged;
    };
    // The 30 seconds run from the last warning that was logged. 1030 is 30 s after 1000 and logs
    // again; 1045 is only 15 s after 1030 and stays silent; 1061 is 31 s after it and logs the
    // third.
    for (const auto& step : {Step{1000.0, 1}, Step{1000.0, 1}, Step{1029.0, 1}, Step{1030.0, 2},
                             Step{1045.0, 2}, Step{1061.0, 3}}) {
        fake_now = step.now;
        EXPECT_EQ(extract(windows), Results(1));
        EXPECT_EQ(count_of(log_.text(), INFERENCE_FAILED), step.logged) << step.now;
    }
    EXPECT_EQ(count_of(log_.text(), UNAVAILABLE), 0U);
}

TEST_F(NeuralVoiceprintTest, RowsWithoutLengthOrWithValuesThatAreNotFiniteAreAbsent) {
    // Without a bias, silence (features without variation) gives a zero row; with the inverse
    // energy it gives infinities. Windows with sound in them still give vectors.
    const Windows windows{testing::silence(1.5), signal(1.5, 1), signal(1.0, 2)};
    for (const std::string option : {"--no-bias", "--inverse-energy"}) {
        internal::testing::reset_shared_speaker_model();
        model_path_.set(test_model({option}).string());
        const auto results = extract(windows);
        // The silent window shares its length with the second one, so an unusable row must be
        // dropped by itself without taking its neighbours along.
        EXPECT_FALSE(results[0]) << option;
        for (std::size_t i = 1; i < windows.size(); ++i) {
            ASSERT_TRUE(results[i]) << option << ", window " << i;
            expect_unit_vector(*results[i], 256);
        }
    }
    // The plain model: silence, a constant, a clipped tone and a full-scale alternation are all
    // finite vectors.
    internal::testing::reset_shared_speaker_model();
    model_path_.set(test_model().string());
    core::PcmBytes constant, alternating;
    // 24000 samples are 1.5 s at 16 kHz. The bytes 00 80 are -32768, the lowest level, and the
    // other signal jumps between both ends of the range at each sample.
    for (int i = 0; i < 24000; ++i) {
        constant.insert(constant.end(), {0x00, 0x80});
        alternating.insert(alternating.end(),
                           {std::uint8_t(i % 2 ? 0xFF : 0x00), std::uint8_t(i % 2 ? 0x7F : 0x80)});
    }
    for (const auto& result :
         extract({testing::silence(1.5), constant, testing::tone(1.5, 250.0, 5.0), alternating})) {
        ASSERT_TRUE(result);
        expect_unit_vector(*result, 256);
    }
}

class NeuralVoiceprintSourceTest : public NeuralVoiceprintTest {
protected:
    NeuralVoiceprintSourceTest() {
        // The etag is computed from the same bytes that the hub serves, so the two agree.
        hub_.add_file(FakeHubFile{.repo_id = WESPEAKER_REPO_ID,
                                  .path = WESPEAKER_FILENAME,
                                  .content = model_bytes_,
                                  .etag = FakeHub::sha256_hex(model_bytes_)});
        endpoint_.set(hub_.endpoint());
    }
    // The place where a download is stored and looked for first, below the data folder that
    // belongs to the log fixture rather than home_.
    fs::path stored_model() const {
        return log_.data_dir() / "models" / "speaker" / "wespeaker-resnet34-lm" / WESPEAKER_FILENAME;
    }
    std::size_t model_requests() const {
        std::size_t count = 0;
        for (const auto& request : hub_.requests())
            count += request.path.find(WESPEAKER_FILENAME) != std::string::npos;
        return count;
    }

    std::string model_bytes_ = tindrel::testing::read_file(test_model());
    FakeHub hub_;
    // Unset here so that the value found after a download must come from the code under test; the
    // next variable is set beforehand to show that an existing value is kept.
    ScopedEnv high_performance_{"HF_XET_HIGH_PERFORMANCE", std::nullopt};
    ScopedEnv range_gets_{"HF_XET_NUM_CONCURRENT_RANGE_GETS", "4"};
    // Normalised before the download; the hub is reached over plain HTTP, which it does not serve.
    ScopedEnv https_proxy_{"https_proxy", "socks://127.0.0.1:1"};
};

TEST_F(NeuralVoiceprintSourceTest, AModelInTheDataFolderIsUsedWithoutTheNetwork) {
    fs::create_directories(stored_model().parent_path());
    fs::copy_file(test_model(), stored_model());
    // The fixture leaves the override unset, so the path has to come from the data folder.
    EXPECT_EQ(internal::resolve_speaker_model_path(), stored_model());
    EXPECT_TRUE(extract_neural_voiceprint(signal(1.5, 1), 16000));
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(NeuralVoiceprintSourceTest, AModelDownloadedOnceServesEveryLaterProcess) {
    const auto window = signal(1.5, 1);
    const auto first = extract_neural_voiceprint(window, 16000);
    ASSERT_TRUE(first) << log_.text();
    EXPECT_EQ(tindrel::testing::read_file(stored_model()), model_bytes_);
    // A lower bound, because one download may take more than one request for the file.
    EXPECT_GE(model_requests(), 1U);
    const auto& environment = core::process_environment();
    EXPECT_EQ(environment.get("HF_XET_HIGH_PERFORMANCE"), "1");
    EXPECT_EQ(environment.get("HF_XET_NUM_CONCURRENT_RANGE_GETS"), "4");  // set before: kept
    EXPECT_EQ(environment.get("https_proxy"), "socks5://127.0.0.1:1");

    // A later process finds the file and asks the hub nothing.
    internal::testing::reset_shared_speaker_model();
    // Forgetting the requests of the first download makes the empty list below proof that the
    // second lookup stayed local.
    hub_.clear_requests();
    EXPECT_EQ(extract_neural_voiceprint(window, 16000), first);
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(NeuralVoiceprintSourceTest, AFailedDownloadIsAnUnavailableModel) {
    // Removes the fixture's value, so that the default of 16 can show itself below.
    range_gets_.set(std::nullopt);
    hub_.set_fault(WESPEAKER_REPO_ID, WESPEAKER_FILENAME, {.status = 404, .status_count = -1});
    EXPECT_FALSE(extract_neural_voiceprint(signal(1.5, 1), 16000));
    // A failed download must not leave a file at the final path, or a later lookup would take it
    // for the model. The folder is created beforehand and may remain.
    EXPECT_FALSE(fs::exists(stored_model()));
    EXPECT_TRUE(fs::is_directory(stored_model().parent_path()));
    // The transfer settings are expected even though the download failed, so they must be made
    // before its outcome is known.
    EXPECT_EQ(core::process_environment().get("HF_XET_NUM_CONCURRENT_RANGE_GETS"), "16");
    EXPECT_EQ(count_of(log_.text(), UNAVAILABLE), 1U) << log_.text();
    EXPECT_GE(model_requests(), 1U);
}

}  // namespace
}  // namespace tindrel::speakers
