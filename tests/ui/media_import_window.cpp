/*
 * Sets up the surroundings of a real window's media import and checks afterwards that nothing of
 * them is left. The environment, the settings and the model file have to be in place before one of
 * the open functions builds the window. While a test waits, the process ids of both services
 * gather in one set, which the teardown goes through once the window is destroyed. A test that
 * waits in some other way has to note the workers itself, or a worker that has since been replaced
 * goes unchecked. The remaining helpers script popup answers and read back what was stored.
 */
#include "media_import_window.h"

#include <QLabel>
#include <QTest>

#include <system_error>
#include <utility>

#include "controller_context.h"
#include "generated_whisper_model.h"
#include "media_fixtures.h"
#include "recognition/media/media_import_service.h"
#include "recognition/transcription_service.h"
#include "support/files.h"
#include "support/processes.h"
#include "ui/processing/model_load_controller.h"

namespace tindrel::ui::testing {

namespace fs = std::filesystem;
using recognition::testing::import_wav_count;
using recognition::testing::media_set;

namespace {

// The working folders Parakeet decodes leave in the folder or below it.
std::size_t parakeet_folder_count(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    // The error code keeps a folder that is missing, or vanishes during the walk, from throwing;
    // the walk then ends with the count so far.
    for (fs::recursive_directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        if (entry->path().filename().string().starts_with("tindrel-parakeet-")) ++count;
    }
    return count;
}

}  // namespace

// Both variables use the temporary folder's path, which works because the header declares that
// folder before them and members are initialised in that order.
MediaImportWindow::MediaImportWindow()
    : tmpdir_("TMPDIR", temp_.path().string()),
      speaker_model_("TINDREL_SPEAKER_MODEL_PATH", (temp_.path() / "no-speaker-model.onnx").string()) {}

void MediaImportWindow::SetUp() {
    // Hugging Face's cache lies below this folder, so it is set before the cached model's path is
    // asked for.
    hub_environment_.set("HF_HOME", (data_dir() / "hf-home").string());
    write_import_settings();
    tindrel::testing::write_file(cached_whisper_model_path(MODEL), generated_model_bytes());
}

void MediaImportWindow::TearDown() {
    // The window goes first: its services may still be using their files and workers, which would
    // otherwise be counted as leftovers.
    window_.reset();
    // A forced stop removes a cut-off analysis's file on the service's own thread.
    EXPECT_TRUE(QTest::qWaitFor([&] { return import_wav_count(temp_.path()) == 0; }, 30'000))
        << "an extracted WAV file is left";
    EXPECT_EQ(parakeet_folder_count(temp_.path()), 0U) << "a Parakeet working folder is left";
    for (const pid_t pid : workers_) EXPECT_TRUE(tindrel::testing::wait_until_gone(pid)) << "worker " << pid;
    // Comes last, so that a failure found by the checks above prints the log too.
    if (HasFailure()) ADD_FAILURE() << "program log:\n" << log_text();
}

// Changes are merged by top-level key: a new key such as "worker_limit" is added, and one already
// listed here is replaced.
void MediaImportWindow::write_import_settings(const nlohmann::json& changes) {
    nlohmann::json settings = {{"model_size", MODEL},
                               {"live_model_size", MODEL},
                               {"device_mode", "cpu"},
                               {"diarization_backend", "legacy"}};
    settings.update(changes);
    write_settings(settings);
}

MainWindow& MediaImportWindow::open_window(const fs::path& workers) {
    window_ = build_window();
    // The worker program is chosen before the window is shown, so before a test can click anything
    // that starts a worker. The returned window belongs to the fixture and lives until the
    // teardown or the next opening.
    window_->model_load_controller().use_workers({.executable = workers});
    show_at(*window_, 1100, 700);
    return *window_;
}

MainWindow& MediaImportWindow::open_window_signing_in_with(cloud::BrowserOpener browser_opener) {
    window_ = build_window(std::move(browser_opener));
    window_->model_load_controller().use_workers({.executable = fs::path(TINDREL_EXECUTABLE)});
    show_at(*window_, 1100, 700);
    return *window_;
}

MainWindow& MediaImportWindow::open_gated_window() {
    // The link is resolved here, in the test's own process, so the path names this program
    // whichever process opens it later.
    return open_window(fs::read_symlink("/proc/self/exe"));
}

bool MediaImportWindow::wait_for(const std::function<bool()>& done, int timeout_ms) {
    return QTest::qWaitFor(
        [&] {
            // Noting comes before the check, so workers alive on the pass that ends the wait are
            // recorded too. The window has to be open by then.
            note_workers();
            return done();
        },
        timeout_ms);
}

bool MediaImportWindow::wait_until_held(const tindrel::testing::RecognitionGate& gate, const std::string& name) {
    return wait_for([&] { return gate.held(name); });
}

bool MediaImportWindow::wait_for_status(const std::string& wanted, int timeout_ms) {
    // The text must match in full. An import that ends with another status therefore runs into the
    // timeout and returns false.
    return wait_for([&] { return status() == wanted; }, timeout_ms);
}

// Ids are added and not taken out, so the workers of a pool replaced during the import stay on the
// list. Either service may be absent, hence the two checks.
void MediaImportWindow::note_workers() {
    ModelLoadController& services = window_->model_load_controller();
    if (const auto media = services.media_import_service()) {
        for (const pid_t pid : media->worker_pids()) workers_.insert(pid);
    }
    if (const auto transcription = services.transcription_service()) {
        for (const pid_t pid : transcription->worker_pids()) workers_.insert(pid);
    }
}

std::vector<PopupAction> MediaImportWindow::file_answers(const fs::path& file) {
    return {choose_and_press(0, "OK"), choose_path(file.string()), press("Да")};
}

// Mode 0 makes a dialog for each file, mode 1 one timeline for the folder. The answers have to
// stand in the order in which the popups appear.
std::vector<PopupAction> MediaImportWindow::folder_answers(const fs::path& folder, int mode) {
    return {choose_and_press(1, "OK"), choose_path(folder.string()), choose_and_press(mode, "OK"), press("Да")};
}

std::map<std::string, std::vector<core::Utterance>> MediaImportWindow::imported() {
    std::map<std::string, std::vector<core::Utterance>> result;
    // Dialogs with equal titles share one entry, the later replacing the earlier, so the map's
    // size counts distinct titles.
    for (const core::DialogSummary& dialog : dialogs()) result[dialog.title] = utterances(dialog.id);
    return result;
}

// State and operation come from `own`, so a test reads the import's progress there and not in the
// window's controller.
std::unique_ptr<MediaImportController> MediaImportWindow::own_controller(MainWindow& window, ControllerContext& own,
                                                                         ModelReadiness& readiness) {
    return std::make_unique<MediaImportController>(
        own.context, own.media_import, own.cloud, own.operation, window.widgets(), window,
        MediaImportPeers{.edit_guard = window.chat_panel(),
                         .selection = window.dialog_list_panel(),
                         .readiness = readiness,
                         .services = window.model_load_controller(),
                         .pipeline = window.processing_pipeline(),
                         .window = window});
}

void MediaImportWindow::start_speech_import(MediaImportController& controller, std::int64_t dialog_id) {
    // The dialog has to exist already; its id goes both with the queued file and with the import
    // itself. The relative path is the name that warnings show.
    controller.start_media_import(
        {MediaImportQueueItem{.media_path = media_set().speech_mp3, .relative_path = "speech.mp3", .dialog_id = dialog_id}},
        false, dialog_id);
}

std::string MediaImportWindow::status() const {
    return text_of(window_->widgets().status_label->text());
}

std::vector<std::int64_t> started_turns(const tindrel::testing::RecognitionGate& gate) {
    std::vector<std::int64_t> turns;
    for (const auto& unit : gate.started()) {
        // A whole-file decode has no turn index and is skipped. A turn run again after a failure
        // appears once for each start.
        if (unit.turn_index) turns.push_back(*unit.turn_index);
    }
    return turns;
}

// Two utterances count as the same when start and text both match: three stored with one repeated
// leave two in the set, and the check fails. The same words at another time are fine, as are equal
// start times in the order check.
void expect_each_turn_stored_once(const std::vector<core::Utterance>& stored) {
    std::set<std::pair<double, std::string>> distinct;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        distinct.emplace(stored[i].started_at, stored[i].text);
        if (i > 0) {
            EXPECT_LE(stored[i - 1].started_at, stored[i].started_at);
        }
    }
    EXPECT_EQ(distinct.size(), stored.size()) << "a turn was stored twice";
}

}  // namespace tindrel::ui::testing
