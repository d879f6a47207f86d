// The worker client through diarize_with_community: TINDREL_COMMUNITY_RUNTIME_PYTHON names a
// wrapper that runs the stand-in worker of tests/data with the root's python3 in place of the
// shipped script, so every start, request, failure and restart is a real child process.
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "speakers/community_client.h"
#include "speakers/community_worker_client.h"
#include "support/error_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::speakers {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using ::testing::ElementsAre;

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the caller goes on. That matters because another process reads these files
// straight afterwards. Missing parent folders are created, and an older file at the path is
// replaced.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Signal 0 delivers nothing and only asks whether the process exists. An ended child that nobody
// has waited for still exists as a zombie, so a false answer for a child of this test means it has
// been reaped as well as ended.
bool process_alive(int pid) { return ::kill(pid, 0) == 0; }

// An external runtime of the test's own: the wrapper interpreter and a model folder whose
// "config.yaml" tells the stand-in worker how to start.
class CommunityClientTest : public ::testing::Test {
protected:
    // The members, environment variables included, are set up before this body runs, so only the
    // files are left to write.
    CommunityClientTest() {
        // `exec` replaces the shell instead of starting a child of it, so the pid the client gets
        // for its worker is that of the Python process. `"$@"` passes the remaining arguments on
        // unchanged, and the first test checks them one by one.
        write_file(python_, "#!/bin/sh\n# The first argument is the shipped worker script; the stand-in replaces it.\nshift\n"
                            "exec python3 \"" TINDREL_TEST_SOURCE_DIR "/data/community_fake_worker.py\" \"$@\"\n");
        // A file written through a stream has no execute permission, and the client has to run
        // this one as a program.
        fs::permissions(python_, fs::perms::owner_all);
        // Every test therefore begins with a complete runtime; one that needs another kind of
        // start calls use_model again, which moves it from model-1 to model-2.
        use_model("startup: ready\n");
    }
    // The destructor's body runs before the members are destroyed, so the workers end while their
    // folder and the environment set here are still in place.
    ~CommunityClientTest() override { close_community_workers(); }

    // A fresh model folder (so a fresh runtime and worker) whose worker starts as `config` says.
    void use_model(const std::string& config) {
        // The number makes the path new within the test. Older folders stay on disk but are no
        // longer looked at, so starts() counts from nothing again.
        model_ = work_ / ("model-" + std::to_string(++models_));
        write_file(model_ / "config.yaml", config);
        model_env_.set(model_.string());
    }
    // An "audio file" that tells the stand-in what to answer.
    fs::path audio(const nlohmann::json& plan) {
        const fs::path path = work_ / ("audio-" + std::to_string(++audios_) + ".json");
        write_file(path, plan.dump());
        return path;
    }
    static nlohmann::json reply(const nlohmann::json& body) { return {{"reply", body}}; }
    // One line for each start of a worker in the current model folder. If no worker has started
    // there the file cannot be opened, the first getline fails, and the answer is empty.
    std::vector<nlohmann::json> starts() const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(model_ / "starts.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
    // For the tests that build a CommunityWorkerClient themselves to give it a short limit. The
    // script path has to be here because the wrapper drops its first argument, whatever that is.
    CommunityRuntime runtime() const { return {python_, model_, acquisition::community_worker_script(), "r1"}; }

    testing::TestLog log_;
    // Declaration order matters from here on: python_ is built from work_, and python_env_ from
    // python_, so moving one above its source would read an unconstructed member.
    testing::TempDir work_;
    fs::path python_ = work_ / "bin" / "python";
    fs::path model_;
    int models_ = 0;
    int audios_ = 0;
    testing::ScopedEnv python_env_{COMMUNITY_RUNTIME_PYTHON_ENV, python_.string()};
    testing::ScopedEnv model_env_{COMMUNITY_MODEL_PATH_ENV, std::nullopt};
    testing::ScopedEnv revision_env_{COMMUNITY_MODEL_REVISION_ENV, std::nullopt};
    // Left unset so that the `--device cpu` expected below is the client's own choice and not a
    // setting of the machine that runs the test.
    testing::ScopedEnv device_env_{acquisition::COMMUNITY_DEVICE_ENV, std::nullopt};
    // Unset for the same reason: the "1" the worker reports for this variable must come from the
    // client.
    testing::ScopedEnv offline_env_{"HF_HUB_OFFLINE", std::nullopt};
};

TEST_F(CommunityClientTest, OneWorkerAnswersEveryFileAfterSkippingItsNoise) {
    use_model("startup: garbage\n");
    // The segments are given out of order and with one speaker as the number 0, so the
    // expectations below cover both the sorting by start and the turning of labels into text.
    const CommunityDiarizationResult first = diarize_with_community(audio(reply(
        {{"ok", true},
         {"regular", {{{"start", 1.0}, {"end", 2.5}, {"speaker", "SPEAKER_01"}},
                      {{"start", 0.0}, {"end", 1.5}, {"speaker", 0}}}},
         {"exclusive", {{{"start", 0.0}, {"end", 1.0}, {"speaker", 0}}}},
         {"speaker_embeddings", {{"0", {1, "0.5"}}, {"SPEAKER_01", {}}, {"bad", "not a list"}}}})));
    EXPECT_THAT(first.regular, ElementsAre(CommunitySegment{0.0, 1.5, "0"}, CommunitySegment{1.0, 2.5, "SPEAKER_01"}));
    EXPECT_THAT(first.exclusive, ElementsAre(CommunitySegment{0.0, 1.0, "0"}));
    EXPECT_EQ(first.model_revision, COMMUNITY_EXTERNAL_REVISION) << "an external runtime's default revision";
    // Number text such as "0.5" is read as a number, while the entries for SPEAKER_01 and "bad"
    // hold no values and leave no key behind.
    EXPECT_EQ(first.speaker_embeddings, (std::map<std::string, std::vector<double>>{{"0", {1.0, 0.5}}}));

    // This reply names its own revision, which wins over the default, and has no segment lists or
    // embeddings, which gives empty lists and no embedding map.
    const CommunityDiarizationResult second =
        diarize_with_community(audio({{"action", "garbage"}, {"reply", {{"ok", true}, {"model_revision", "abc"}}}}));
    EXPECT_EQ(second, (CommunityDiarizationResult{{}, {}, "abc", std::nullopt}));

    const std::vector<nlohmann::json> started = starts();
    ASSERT_EQ(started.size(), 1u) << "the worker is started once and kept";
    const std::vector<std::string> argv = started[0].at("argv");
    EXPECT_THAT(argv, ElementsAre("--model", model_.string(), "--revision", COMMUNITY_EXTERNAL_REVISION, "--device",
                                  "cpu", "--parent-pid", std::to_string(::getpid())));
    EXPECT_EQ(started[0].at("env").dump(),
              R"({"HF_HUB_OFFLINE":"1","PYANNOTE_METRICS_ENABLED":"0","TRANSFORMERS_OFFLINE":"1"})");
    EXPECT_EQ(testing::count_of(log_.text(), "ignoring non-JSON Community-1 worker output"), 2u)
        << "one for the start's noise, one for the request's";
}

TEST_F(CommunityClientTest, EachFailureSaysWhatWentWrong) {
    struct Case {
        const char* name;
        std::string config;
        nlohmann::json plan;
        std::string expected;
    };
    // The two start failures carry a good plan, so the error can only come from the start. In
    // "failure without words" `ok` is the text "yes": anything but a true value there counts as a
    // failure. The text "x" as an embedding value refuses the whole reply, unlike the number text
    // accepted in the test above.
    const std::vector<Case> cases = {
        {"refused start", "startup: refuse\n", reply({{"ok", true}}),
         "Community-1 runtime could not be loaded: no segmentation model"},
        {"worker that ends at start", "startup: exit\n", reply({{"ok", true}}),
         "Community-1 worker exited unexpectedly (exit code 7)"},
        {"crash during a request", "", {{"action", "crash"}}, "Community-1 worker exited unexpectedly (exit code 9)"},
        {"inference error", "", reply({{"ok", false}, {"error", "CUDA out of memory"}}),
         "Community-1 diarization failed: CUDA out of memory"},
        {"failure without words", "", reply({{"ok", "yes"}}), "Community-1 diarization failed: unknown inference error"},
        {"regular without exclusive", "",
         reply({{"ok", true}, {"regular", {{{"start", 0}, {"end", 1}, {"speaker", "A"}}}}, {"exclusive", nullptr}}),
         "Community-1 returned no exclusive speaker timeline."},
        {"embedding value that is no number", "",
         reply({{"ok", true}, {"speaker_embeddings", {{"A", {1, "x"}}}}}),
         "Community-1 returned a speaker embedding value that is not a number: \"x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model folder for each case means a new worker, so a case that ends its worker
        // cannot change the outcome of the next.
        use_model(c.config);
        EXPECT_EQ(error_text([&] { diarize_with_community(audio(c.plan)); }), c.expected);
    }
}

TEST_F(CommunityClientTest, RuntimeThatCannotBeFoundIsUnavailable) {
    // The model folder is still complete here, so the message can only be about the interpreter.
    python_env_.set((work_ / "missing-python").string());
    EXPECT_EQ(error_text([] { resolve_community_runtime(); }),
              "Community-1 Python runtime was not found: " + (work_ / "missing-python").string());
    python_env_.set(python_.string());
    // The folder itself stays; the missing config.yaml alone makes the snapshot count as not
    // found.
    fs::remove(model_ / "config.yaml");
    EXPECT_EQ(error_text([] { resolve_community_runtime(); }), "Community-1 model snapshot was not found: " + model_.string());
    EXPECT_THROW(resolve_community_runtime(), CommunityDiarizationUnavailable);

    // With neither path named, the lookup turns to the managed installation.
    python_env_.set(std::nullopt);
    model_env_.set(std::nullopt);
    EXPECT_EQ(error_text([] { resolve_community_runtime(); }),
              "Community-1 runtime is not installed. Run `tindrel --install-community-diarization` after accepting "
              "the model conditions on Hugging Face.");
    // A managed installation that does not verify names its reasons.
    const fs::path root = acquisition::community_install_root();
    // These two files are enough to change the answer from "not installed" to "invalid". No
    // manifest is written, and that is the reason the message gives.
    write_file(root / "runtime/bin/python", "#!/bin/sh\nexit 1\n");
    write_file(root / "model/config.yaml", "");
    EXPECT_EQ(error_text([] { resolve_community_runtime(); }),
              "Community-1 managed installation is invalid: install manifest is missing or invalid");
}

TEST_F(CommunityClientTest, BadReplyClosesTheWorkerAndTheNextRequestStartsAnother) {
    const nlohmann::json good = reply({{"ok", true}});
    // The plan puts 2 in the reply where the first request expects 1, so the client cannot match
    // the answer to its request.
    EXPECT_EQ(error_text([&] { diarize_with_community(audio(reply({{"request_id", 2}, {"ok", true}}))); }),
              "Community-1 worker returned an out-of-order response.");
    // The stand-in answers with the id it was sent: success proves the count went on to 2.
    EXPECT_NO_THROW(diarize_with_community(audio(good)));
    EXPECT_EQ(starts().size(), 2u);

    EXPECT_THROW(diarize_with_community(audio({{"action", "crash"}})), CommunityDiarizationUnavailable);
    EXPECT_NO_THROW(diarize_with_community(audio(good))) << "a dead worker is replaced";
    // One start for the out-of-order reply, one for the good request that went on to crash, and
    // one for the replacement.
    EXPECT_EQ(starts().size(), 3u);
}

TEST_F(CommunityClientTest, SilentWorkerIsStoppedAtTheLimit) {
    // Long enough for a worker to start on a busy machine, short enough for a test.
    constexpr double limit = 5.0;
    {
        // This worker never reports ready, so the limit has to cover the start as well as a
        // request.
        use_model("startup: hang\n");
        CommunityWorkerClient client(runtime(), limit);
        EXPECT_THROW(client.diarize(audio(reply({{"ok", true}}))), CommunityTimeoutError);
        EXPECT_EQ(client.worker_pid(), std::nullopt) << "the worker is closed before the error";
    }
    use_model("");
    CommunityWorkerClient client(runtime(), limit);
    EXPECT_NO_THROW(client.diarize(audio(reply({{"ok", true}}))));
    // Kept in a copy because the client forgets the pid once it has closed the worker.
    const std::optional<int> pid = client.worker_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(error_text([&] { client.diarize(audio({{"action", "hang"}})); }),
              "Community-1 worker failed: Community-1 inference timed out");
    // Checked without waiting: the process must be gone by the time the error reaches the caller.
    EXPECT_FALSE(process_alive(*pid));
    // Closing after the timeout has already ended the worker must do no harm, and a closed client
    // starts a new worker on its next request.
    client.close();
    EXPECT_NO_THROW(client.diarize(audio(reply({{"ok", true}}))));
    const std::optional<int> replaced = client.worker_pid();
    ASSERT_TRUE(replaced);
    client.close();
    EXPECT_FALSE(process_alive(*replaced)) << "the shutdown line ends the worker";
}

}  // namespace
}  // namespace tindrel::speakers
