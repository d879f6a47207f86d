#pragma once

// The fixture of the window's media import tests: the real window over a real store, with the
// generated Whisper model as the cached file model, a temporary folder of its own as TMPDIR (where
// the extracted WAV files lie), and the workers of both import services noted while the test
// waits. After every test no extracted WAV file, no Parakeet working folder and no noted worker is
// left.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/oidc_auth_client.h"
#include "core/records.h"
#include "popup_answers.h"
#include "support/hub_environment.h"
#include "support/recognition_gate.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/processing/media_import_controller.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {

struct ControllerContext;

inline constexpr const char* MODEL = "base";
// Worker processes start, load and answer on a machine that may be busy with the whole suite.
inline constexpr int WORKER_WAIT_MS = 240'000;

class MediaImportWindow : public WindowTest {
protected:
    MediaImportWindow();

    void SetUp() override;
    void TearDown() override;

    // The fixture's settings (the generated model for files and live listening, the CPU, the
    // built-in diarization) with `changes` on top.
    void write_import_settings(const nlohmann::json& changes = nlohmann::json::object());
    void write_worker_limit(int limit) { write_import_settings({{"worker_limit", limit}}); }

    // The window's workers are the program's own, or this test program's, whose recognition units
    // pass the gate of support/recognition_gate.h.
    MainWindow& open_window(const std::filesystem::path& workers = std::filesystem::path(TINDREL_EXECUTABLE));
    // The same, its cloud sign-in showing its page with `browser_opener`.
    MainWindow& open_window_signing_in_with(cloud::BrowserOpener browser_opener);
    MainWindow& open_gated_window();

    // Waits until `done` holds while the window handles its events, noting the workers meanwhile.
    bool wait_for(const std::function<bool()>& done, int timeout_ms = WORKER_WAIT_MS);
    // Waits for a unit under that hold (the gate's own wait would block the window's events).
    bool wait_until_held(const tindrel::testing::RecognitionGate& gate, const std::string& name);
    bool wait_for_status(const std::string& wanted, int timeout_ms = WORKER_WAIT_MS);
    // Notes the workers of both services now, so that the test can see them gone.
    void note_workers();

    // Recognize, "Файл", the file in Qt's chooser, and "yes" to loading the file model.
    static std::vector<PopupAction> file_answers(const std::filesystem::path& file);
    // Recognize, "Папка", the folder in Qt's chooser, the folder mode, and "yes" to the model.
    static std::vector<PopupAction> folder_answers(const std::filesystem::path& folder, int mode);

    // Every dialog's title, and its utterances, by title.
    std::map<std::string, std::vector<core::Utterance>> imported();

    // A controller of its own over the window's widgets, services and pipeline, with `readiness`
    // for the gate and the transcription service.
    static std::unique_ptr<MediaImportController> own_controller(MainWindow& window, ControllerContext& own,
                                                                 ModelReadiness& readiness);
    // The import of speech.mp3 into `dialog_id`, as the gate's action starts it.
    static void start_speech_import(MediaImportController& controller, std::int64_t dialog_id);

    std::string status() const;
    std::vector<core::Utterance> utterances(std::int64_t dialog_id) { return repository().list_utterances(dialog_id); }
    std::vector<core::DialogSummary> dialogs() { return repository().list_dialogs(); }
    const std::filesystem::path& temp_folder() const { return temp_.path(); }
    // The processes that must be gone once the test is over; a test adds its own.
    std::set<pid_t>& workers() { return workers_; }

private:
    tindrel::testing::TempDir temp_;
    tindrel::testing::ScopedEnv tmpdir_;
    tindrel::testing::ScopedEnv speaker_model_;
    tindrel::testing::HubEnvironment hub_environment_;
    std::unique_ptr<MainWindow> window_;
    std::set<pid_t> workers_;
};

// The turn indexes of the gate's turn units in the order they started.
std::vector<std::int64_t> started_turns(const tindrel::testing::RecognitionGate& gate);

// Stored utterances in time order, none twice.
void expect_each_turn_stored_once(const std::vector<core::Utterance>& stored);

}  // namespace tindrel::ui::testing
