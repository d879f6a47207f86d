// The recognition model gate of the real window over a private data directory: the generated
// Whisper model as a cached model and as a download from the loopback hub, preloaded by the
// program's own recognition workers; the prompt answered by the test; Stop during a load and the
// resume; late results of a stopped load; a model file that does not load; the close mid-download.
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "generated_whisper_model.h"
#include "popup_answers.h"
#include "acquisition/ranged_download.h"
#include "recognition/hub_settings.h"
#include "recognition/transcription_service.h"
#include "recognition/whisper_engine.h"
#include "support/fake_hub.h"
#include "support/files.h"
#include "support/hub_environment.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/processing/model_load_controller.h"
#include "ui/processing/model_load_texts.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One name feeds the settings, the cache path, the hub file and every ask, so the generated bytes
// are served wherever the gate looks for this model.
constexpr const char* MODEL = "base";
// Passed to the gate with each ask and expected back inside the prompt, as in "Для live-записи
// модель «base»…".
constexpr const char* LIVE = "live-записи";
// Worker processes start, load and answer on a machine that may be busy with the whole suite.
constexpr int WORKER_WAIT_MS = 180'000;

class ModelLoad : public WindowTest {
protected:
    // Runs before a test builds its window, so the window starts with the redirected hub directory
    // and the chosen model. Fixing the device to CPU also fixes the reason that the runtime
    // label's tooltip shows later.
    ModelLoad() {
        hub_environment_.set("HF_HOME", (data_dir() / "hf-home").string());
        write_settings({{"live_model_size", MODEL}, {"device_mode", "cpu"}});
    }

    // The controller gets the built program as its worker executable, so loads run in real
    // processes. Their answers reach the window only while a test runs the event loop.
    std::unique_ptr<MainWindow> window_with_workers() {
        auto window = build_window();
        window->model_load_controller().use_workers({.executable = fs::path(TINDREL_EXECUTABLE)});
        return window;
    }

    static recognition::WhisperModelFile hub_file() {
        return recognition::whisper_model_hub_file(MODEL, recognition::whisper_engine());
    }
    // Where the program keeps the model once downloaded, and looks for it first.
    static fs::path cached_model_path() { return cached_whisper_model_path(MODEL); }
    // Also takes bytes that are no whole model. Call it before the ask, since the gate chooses
    // between its cached and its download prompt at that point.
    static void put_in_cache(const std::string& bytes) { tindrel::testing::write_file(cached_model_path(), bytes); }

    // What the bar shows.
    static std::string bar_text(const MainWindow& window) {
        return text_of(window.widgets().processing_progress->text());
    }
    static std::string status(const MainWindow& window) { return text_of(window.widgets().status_label->text()); }

    // Asks the gate for the live model; counts the runs of its action.
    void ask_for_live_model(MainWindow& window, int& runs, bool live_mode = true) {
        // The action holds the counter by reference, so the counter must stay in scope for as long
        // as the event loop may still run the action.
        window.model_load_controller().ensure_model_loaded_then(LIVE, [&runs] { ++runs; }, std::string(MODEL),
                                                                live_mode);
    }

    tindrel::testing::HubEnvironment hub_environment_;
};

TEST_F(ModelLoad, ACachedModelIsAskedForLoadedByTheWorkersAndItsActionRunsOnce) {
    put_in_cache(generated_model_bytes());
    const auto window = window_with_workers();
    ModelLoadController& controller = window->model_load_controller();
    int runs = 0;
    {
        // The prompt is answered inside the ask, so its text can be checked as soon as the call
        // returns.
        PopupAnswers answers({press("Да")});
        ask_for_live_model(*window, runs);
        EXPECT_THAT(answers.only_message(), StartsWith("Для live-записи модель «base» уже найдена в локальном кэше."));
    }
    // No events have been processed since the load began, so the worker's answer cannot have
    // arrived yet and the loading state can be checked without a race.
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(window->operation_state().ui_state(), "model_loading");
    // The prefix stops before the last digit of the seconds: anything from 00:00 to 00:09 matches,
    // which leaves room for a slow start.
    EXPECT_THAT(text_of(window->windowTitle()), StartsWith("Tindrel · загрузка в память base · 00:0"));
    EXPECT_THAT(status(*window), StartsWith("Загрузка в память base · 00:0"));
    EXPECT_THAT(bar_text(*window), StartsWith("Загрузка в память: base · 00:0"));
    EXPECT_EQ(window->widgets().processing_progress->maximum(), 0);  // busy
    EXPECT_FALSE(window->widgets().processing_detail_label->isHidden());

    ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, WORKER_WAIT_MS));
    EXPECT_EQ(window->operation_state().ui_state(), "idle");
    EXPECT_EQ(text_of(window->windowTitle()), "Tindrel");
    EXPECT_EQ(bar_text(*window), "Обработка: idle");
    EXPECT_TRUE(window->widgets().processing_detail_label->isHidden());
    // Resolved again from the settings instead of being read from the load, so the key check shows
    // that the workers loaded what the settings ask for.
    const recognition::WhisperRuntime resolved = controller.resolve_runtime_for_settings(MODEL);
    EXPECT_TRUE(controller.preloaded_model_keys().contains(ModelLoadController::model_key(MODEL, resolved)));
    ASSERT_NE(controller.transcription_service(), nullptr);
    EXPECT_TRUE(controller.transcription_service()->live_mode());
    EXPECT_EQ(controller.transcription_service()->model_size(), MODEL);
    EXPECT_TRUE(controller.live_model_ready());
    // The workers loaded the key resolved for the settings: the resolved runtime and its reason show.
    EXPECT_EQ(controller.whisper_runtime(), resolved);
    EXPECT_EQ(text_of(window->widgets().runtime_label->toolTip()), "CPU selected in settings");

    // Ready now: no prompt, the action at once.
    {
        PopupAnswers none;
        ask_for_live_model(*window, runs);
    }
    // The count goes from 1 to 2 with no event loop in between, which proves that the action ran
    // inside the call.
    EXPECT_EQ(runs, 2);

    // A live-mode service is not ready for an import of the same model; declining changes nothing.
    const std::int64_t generation = controller.model_load_generation();
    {
        PopupAnswers answers({press("Нет")});
        ask_for_live_model(*window, runs, false);
        EXPECT_THAT(answers.only_message(), HasSubstr("уже найдена в локальном кэше"));
    }
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(controller.model_load_generation(), generation);
    EXPECT_TRUE(controller.live_model_ready());
    EXPECT_EQ(window->operation_state().ui_state(), "idle");
}

// Late answers of a stopped load, and stale answers while a newer load runs, change nothing; the
// current load's own answer still ends it.
TEST_F(ModelLoad, ResultsOfAnotherGenerationOrKeyAreIgnored) {
    put_in_cache(generated_model_bytes());
    const auto window = window_with_workers();
    ModelLoadController& controller = window->model_load_controller();
    AppSignals& hub = window->app_signals();
    int runs = 0;
    {
        PopupAnswers answers({press("Да")});
        ask_for_live_model(*window, runs);
    }
    // Read while the load is active. The stop moves the counter past this value, and that
    // difference is how a late answer is told from a current one.
    const std::int64_t stopped = *controller.model_load_active_generation();
    controller.stop_model_load();
    EXPECT_EQ(window->operation_state().ui_state(), "idle");
    EXPECT_EQ(status(*window), "Загрузка модели остановлена; прогресс сохранён");
    EXPECT_FALSE(controller.has_pending_action());
    EXPECT_GT(controller.model_load_generation(), stopped);

    const recognition::WhisperRuntime loaded = controller.resolve_runtime_for_settings(MODEL);
    // The very key the stopped load was using, so in the first round of signals only the
    // generation is out of date.
    const ModelKey key = ModelLoadController::model_key(MODEL, loaded);
    {
        PopupAnswers none;  // neither an error popup nor a run
        Q_EMIT hub.model_load_ready(stopped, key, loaded);
        Q_EMIT hub.model_load_failed(stopped, key, "late failure");
        // Gives any queued handling its turn before the checks, so that "nothing changed" does not
        // merely mean "not delivered yet".
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(controller.preloaded_model_keys().empty());
    EXPECT_EQ(window->operation_state().ui_state(), "idle");

    {
        PopupAnswers answers({press("Да")});
        ask_for_live_model(*window, runs);
    }
    const std::int64_t current = *controller.model_load_active_generation();
    // Differs from the real key in the compute type alone, the smallest mismatch that must still
    // be refused.
    ModelKey other = key;
    other.compute_type = "float32";
    {
        PopupAnswers none;
        // Three mismatches: an old generation with the right key, the right generation with
        // another key, and a generation not yet begun with the right key. A result counts only if
        // both parts match, so each pair must be ignored as a success and as a failure.
        for (const auto& [generation, payload_key] :
             std::vector<std::pair<std::int64_t, ModelKey>>{{stopped, key}, {current, other}, {current + 1, key}}) {
            Q_EMIT hub.model_load_ready(generation, payload_key, loaded);
            Q_EMIT hub.model_load_failed(generation, payload_key, "stale failure");
        }
    }
    // Checked without processing events first, because that could let the worker's genuine answer
    // in and end the load.
    EXPECT_EQ(window->operation_state().ui_state(), "model_loading");
    EXPECT_EQ(runs, 0);
    EXPECT_THAT(log_text(), HasSubstr("ignoring stale model preload ready generation=" + std::to_string(stopped)));
    EXPECT_THAT(log_text(), HasSubstr("ignoring stale model preload failure generation=" + std::to_string(current)));

    // One run and not two: the action of the stopped load was dropped with it, and only the second
    // ask's action is left.
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, WORKER_WAIT_MS));
    // A single key shows that the refused signals added no entry of their own, such as the one
    // with the other compute type.
    EXPECT_EQ(controller.preloaded_model_keys().size(), 1U);
}

TEST_F(ModelLoad, AFileThatIsNoModelFailsTheLoadWithItsMessageAndAFreshService) {
    const std::string& bytes = generated_model_bytes();
    // The file is present, so the gate takes the cached path and the failure comes from the load
    // itself, not from a missing model.
    put_in_cache(bytes.substr(0, bytes.size() / 3));  // truncated
    const auto window = window_with_workers();
    ModelLoadController& controller = window->model_load_controller();
    int runs = 0;
    std::shared_ptr<recognition::TranscriptionService> loading;
    {
        // The second answer is for the error popup, which appears only once the event loop runs.
        // The block therefore has to span the wait below.
        PopupAnswers answers({press("Да"), press("OK")});
        ask_for_live_model(*window, runs);
        // Holding the pointer keeps the first service alive, so its replacement cannot reuse the
        // address and the inequality below is a real proof.
        loading = controller.transcription_service();
        // Waits for the second popup rather than for a run, since a failed load never runs its
        // action. It also makes the index 1 below valid.
        ASSERT_TRUE(QTest::qWaitFor([&] { return answers.seen().size() == 2; }, WORKER_WAIT_MS));
        EXPECT_THAT(answers.seen()[1].labels, ::testing::Contains(StartsWith("Не удалось загрузить модель:\n")));
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(status(*window), "Ошибка загрузки модели");
    EXPECT_EQ(window->operation_state().ui_state(), "idle");
    EXPECT_FALSE(controller.has_pending_action());
    EXPECT_TRUE(controller.preloaded_model_keys().empty());
    ASSERT_NE(controller.transcription_service(), nullptr);
    EXPECT_NE(controller.transcription_service(), loading);
    // The replacement keeps the live mode but has not been started, so the gate does not count the
    // model as ready.
    EXPECT_FALSE(controller.transcription_service()->started());
    EXPECT_TRUE(controller.transcription_service()->live_mode());
    EXPECT_FALSE(controller.live_model_ready());
}

// Leaves the cache empty and serves the model from a local hub, so the same ask leads through a
// download before the preload.
class ModelDownload : public ModelLoad {
protected:
    // The hub member is already constructed when this body runs, so its endpoint is known and can
    // be set before any window or worker starts.
    ModelDownload() {
        hub_environment_.set("TINDREL_HF_ENDPOINT", hub_.endpoint());
        // With its digest as entity tag, as the hub sends it: what ties a resumed transfer to this file.
        hub_.add_file({.repo_id = hub_file().repo_id,
                       .path = hub_file().filename,
                       .content = generated_model_bytes(),
                       .etag = tindrel::testing::FakeHub::sha256_hex(generated_model_bytes())});
    }
    // Stops the file's body after a part of it until released.
    void stall_midway() {
        // The transfer hangs instead of breaking off: with a 1000-byte model, 500 bytes arrive and
        // the connection then waits. This keeps the download active for as long as a test needs to
        // inspect, stop or close it.
        tindrel::testing::FakeHubFault stall;
        stall.stall_after_bytes = static_cast<std::int64_t>(generated_model_bytes().size() / 2);
        hub_.set_fault(hub_file().repo_id, hub_file().filename, stall);
    }
    // The download's state on disk names bytes of the cut-off transfer (it is written about every
    // second while a transfer runs).
    static bool partial_bytes_recorded() {
        const std::string text =
            tindrel::testing::read_file(acquisition::partial_state_path(cached_model_path()));
        if (text.empty()) return false;
        // Exceptions are turned off because this is polled while the worker writes. Text that does
        // not parse gives a discarded value, which is not an object, so the result is false and
        // the polling goes on.
        const nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
        // The key is tested before it is read, since indexing a const JSON object with a missing
        // key is undefined.
        return state.is_object() && state.contains("partial_chunks") && !state["partial_chunks"].empty();
    }
    // A maximum of 100 tells the percentage bar from the busy one, whose maximum is 0. A value
    // above 0 means that progress has been reported, not just that the download state was entered.
    static bool downloading_with_bytes(const MainWindow& window) {
        return window.operation_state().ui_state() == "model_downloading" &&
               window.widgets().processing_progress->maximum() == 100 &&
               window.widgets().processing_progress->value() > 0;
    }

    // Being a fixture member, it outlives the window that each test body holds, so the server is
    // still there while a window shuts down.
    tindrel::testing::FakeHub hub_;
};

TEST_F(ModelDownload, AMissingModelIsDownloadedFromTheHubThenPreloaded) {
    const auto window = window_with_workers();
    int runs = 0;
    {
        // One answer covers both stages: the preload follows the download without a second prompt.
        PopupAnswers answers({press("Да")});
        ask_for_live_model(*window, runs);
        EXPECT_THAT(answers.only_message(), StartsWith("Для live-записи нужно скачать и загрузить модель «base»."));
        EXPECT_THAT(answers.only_message(), HasSubstr("Примерный размер скачивания: 150 MB."));
    }
    EXPECT_EQ(window->operation_state().ui_state(), "model_downloading");
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, WORKER_WAIT_MS));
    // The download must be complete and byte for byte equal in the place where the gate looks
    // first, so a later ask would find it cached.
    EXPECT_EQ(tindrel::testing::read_file(cached_model_path()), generated_model_bytes());
    EXPECT_TRUE(window->model_load_controller().live_model_ready());
    EXPECT_EQ(window->operation_state().ui_state(), "idle");
}

TEST_F(ModelDownload, StopMidDownloadEndsTheWorkerAndTheNextLoadResumes) {
    stall_midway();
    const auto window = window_with_workers();
    const ModelLoadController& controller = window->model_load_controller();
    int runs = 0;
    {
        PopupAnswers answers({press("Да")});
        ask_for_live_model(*window, runs);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return downloading_with_bytes(*window); }, WORKER_WAIT_MS));
    EXPECT_THAT(bar_text(*window), ::testing::MatchesRegex("Скачивание base: [0-9]+%"));
    EXPECT_THAT(text_of(window->widgets().processing_detail_label->text()), HasSubstr(" / "));
    // Read while the stall holds the transfer open, so the worker cannot have finished. The copied
    // pid stays usable after the controller lets go of the process.
    const std::optional<pid_t> worker = controller.model_download_service().worker_pid();
    ASSERT_TRUE(worker.has_value());
    // The bar can move before the state file is written. A stop in that gap could leave nothing to
    // resume from, and the second transfer would begin at byte 0.
    ASSERT_TRUE(QTest::qWaitFor([] { return partial_bytes_recorded(); }, WORKER_WAIT_MS));

    window->model_load_controller().stop_model_load();
    EXPECT_EQ(window->operation_state().ui_state(), "idle");
    EXPECT_EQ(status(*window), "Загрузка модели остановлена; прогресс сохранён");
    // The hub is still stalling here, so the worker ended because of the stop and not because its
    // transfer completed.
    EXPECT_TRUE(tindrel::testing::wait_until_gone(*worker));
    EXPECT_EQ(runs, 0);

    // The fault goes first so that the next request is served in full, then the held connection is
    // let go. The request log is emptied last, so that the range check below sees only the second
    // transfer.
    hub_.clear_fault(hub_file().repo_id, hub_file().filename);
    hub_.release_stalls();
    hub_.clear_requests();
    {
        PopupAnswers answers({press("Да")});
        ask_for_live_model(*window, runs);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, WORKER_WAIT_MS));
    EXPECT_EQ(tindrel::testing::read_file(cached_model_path()), generated_model_bytes());
    // The second transfer asked only for the part it lacked.
    bool resumed = false;
    // One request starting past the beginning is enough: "bytes=500-" counts, while "bytes=0-",
    // "bytes=0-499" and a request without a range do not.
    for (const tindrel::testing::FakeHubRequest& request : hub_.requests()) {
        if (request.range && request.range->starts_with("bytes=") && !request.range->starts_with("bytes=0-")) {
            resumed = true;
        }
    }
    EXPECT_TRUE(resumed);
}

TEST_F(ModelDownload, ClosingMidDownloadClosesWithinSecondsAndLeavesNoDownloadProcess) {
    stall_midway();
    auto window = window_with_workers();
    int runs = 0;
    {
        PopupAnswers answers({press("Да")});
        ask_for_live_model(*window, runs);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return downloading_with_bytes(*window); }, WORKER_WAIT_MS));
    const std::optional<pid_t> worker = window->model_load_controller().model_download_service().worker_pid();
    ASSERT_TRUE(worker.has_value());

    // Ten minutes on, the refresh shows the elapsed time and both hints after the download's detail.
    const double later =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() + 601;
    window->model_load_controller().set_clock([later] { return later; });
    // Called directly, so the new clock shows at once without waiting for a periodic update.
    window->model_load_controller().refresh_model_load_status();
    EXPECT_THAT(status(*window), StartsWith("Скачивание base · 10:0"));
    EXPECT_THAT(text_of(window->windowTitle()), StartsWith("Tindrel · скачивание base · 10:0"));
    const std::string detail = text_of(window->widgets().processing_detail_label->text());
    EXPECT_THAT(detail, HasSubstr(" / "));
    EXPECT_THAT(detail, ::testing::EndsWith(slow_model_load_hint(VERY_SLOW_MODEL_LOAD_SECONDS)));

    const auto started = std::chrono::steady_clock::now();
    // The transfer is still stalled, so the close cannot be helped by the download finishing. The
    // measured span includes the window's destruction, where a wait for the worker would also show
    // up.
    EXPECT_TRUE(window->close());
    window.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Uses the pid copied earlier, as the window and its controller no longer exist.
    EXPECT_TRUE(tindrel::testing::wait_until_gone(*worker));
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace tindrel::ui::testing
