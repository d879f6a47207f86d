// The window's construction: its handles, the settings records, the interface language, the
// thread pools, the recognition runtime, the live and download services, every state field with
// its initial value, then the widgets and their connections.
#include "ui/main_window.h"

#include <QIcon>
#include <QString>
#include <QTimer>

#include "core/constants.h"
#include "core/resources.h"
#include "core/worker_policy.h"
#include "i18n/interface_language.h"
#include "ui/chat/chat_panel.h"
#include "ui/cloud/account_controller.h"
#include "ui/cloud/cloud_clients.h"
#include "ui/cloud/cloud_router.h"
#include "ui/dialogs/dialog_list_panel.h"
#include "ui/internal/qt_text.h"
#include "ui/processing/model_load_controller.h"
#include "ui/processing/level_meters.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/transport_controls.h"
#include "ui/processing/processing_pipeline.h"
#include "ui/speakers/speakers_panel.h"
#include "ui/summary/summary_engine.h"
#include "ui/summary/summary_jobs.h"
#include "ui/summary/summary_panel.h"
#include "ui/runtime_choice.h"
#include "ui/window_constants.h"
#include "ui/window_job_sources.h"

namespace tindrel::ui {

MainWindow::MainWindow(store::TranscriptRepository& repository, audio::AudioBackend& audio_backend,
                       credentials::CredentialStore* credential_store, cloud::BrowserOpener browser_opener)
    : repository_(repository),
      audio_backend_(audio_backend),
      credential_store_(credential_store),
      translator_(std::string(i18n::LANGUAGE_RUSSIAN)),
      operation_(state_.model_load, state_.summaries, state_.live, state_.media_import, state_.cloud),
      context_(repository_, translator_, state_.settings, *this, *this, app_signals_, state_.shell.closing) {
    // Each record reads the settings file afresh; a missing or broken file gives the defaults.
    state_.settings = settings::load_all_settings(std::nullopt, credential_store_);

    // Fixed until the next start.
    translator_ =
        i18n::InterfaceTranslator(i18n::resolve_interface_language(state_.settings.ui.language_mode));

    state_.summaries.summary_executor =
        std::make_unique<TaskPool>(std::string(SUMMARY_POOL_THREAD_PREFIX), SUMMARY_POOL_THREADS);
    state_.cloud.cloud_executor =
        std::make_unique<TaskPool>(std::string(CLOUD_POOL_THREAD_PREFIX), CLOUD_POOL_THREADS);

    // A refused cloud configuration turns the cloud off for this run; its text is shown at sign-in.
    CloudClients clients = build_cloud_clients(
        credential_store_ != nullptr ? *credential_store_ : credentials::default_credential_store(),
        browser_opener ? std::move(browser_opener) : desktop_browser_opener());
    state_.cloud.auth_client = std::move(clients.auth_client);
    state_.cloud.cloud_api = std::move(clients.cloud_api);
    state_.cloud.cloud_processing = std::move(clients.cloud_processing);
    state_.cloud.cloud_config_error = std::move(clients.config_error);

    const settings::TranscriptionSettings& transcription = state_.settings.transcription;

    // The import's worker count is that of the file model, with its runtime resolved afresh.
    const recognition::WhisperRuntime file_runtime =
        runtime_for_settings(transcription.model_size, transcription);
    std::optional<std::int64_t> user_limit;
    if (transcription.worker_limit) user_limit = *transcription.worker_limit;
    state_.media_import.media_import_max_inflight_turns =
        core::transcription_worker_count(transcription.model_size, file_runtime.model.device, user_limit);
    state_.shell.desired_sidebar_width = state_.settings.ui.dialog_sidebar_width;

    setWindowTitle(QString::fromUtf8(core::APP_NAME));
    // Set even when the file does not load.
    setWindowIcon(QIcon(QString::fromStdString(core::app_icon_path().string())));
    resize(INITIAL_WINDOW_WIDTH, INITIAL_WINDOW_HEIGHT);

    build_ui();
    connect_signals();
    build_controllers();
    // The first (most recently active) dialog opens.
    load_history();
    // The saved sign-in is restored once the event loop runs.
    QTimer::singleShot(0, account_controller_.get(), [this] { account_controller_->restore_cloud_session(); });
}

MainWindow::~MainWindow() = default;

}  // namespace tindrel::ui
