// Closing the window ends the program: an open edit is settled first (the user may stay), then
// everything the window owns is released in a fixed order, the store last, after every producer
// of results has stopped. Each guarded phase fails on its own; the window closes in every case.
// Steps whose services come with later controllers do nothing until those services exist.
#include <chrono>
#include <exception>
#include <memory>

#include <QCloseEvent>
#include <QTimer>

#include "core/daemon_thread.h"
#include "core/logging.h"
#include "cloud/cloud_api_client.h"
#include "cloud/cloud_processing_service.h"
#include "cloud/oidc_auth_client.h"
#include "recognition/transcription_service.h"
#include "ui/cloud/account_controller.h"
#include "ui/cloud/cloud_router.h"
#include "ui/chat/chat_panel.h"
#include "ui/main_window.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/model_load_controller.h"
#include "ui/processing/processing_pipeline.h"
#include "ui/summary/summary_engine.h"
#include "ui/window_teardown.h"

namespace tindrel::ui {

namespace {

constexpr const char* CAPTURE_CLOSE_THREAD_NAME = "live-capture-close";
constexpr std::chrono::milliseconds CAPTURE_STOP_LIMIT{5000};

}  // namespace

void MainWindow::closeEvent(QCloseEvent* event) {
    ShellState& shell = state_.shell;
    if (shell.closing.load()) {
        QMainWindow::closeEvent(event);
        return;
    }
    if (chat_panel_->edit_open() && !chat_panel_->resolve_pending_edit()) {
        event->ignore();
        return;
    }
    shell.closing.store(true);
    try {
        run_teardown(teardown_steps(), teardown_fault_);
    } catch (...) {
        core::log_quietly(spdlog::level::err, "window teardown ended early\n" +
                                                  core::exception_trace(std::current_exception()));
    }
    QMainWindow::closeEvent(event);
}

std::vector<TeardownStep> MainWindow::teardown_steps() {
    ModelLoadController& model_load = *model_load_controller_;
    LiveController& live = *live_controller_;
    MediaImportController& media_import = *media_import_controller_;
    CloudState& cloud = state_.cloud;
    const bool sidebar_save_pending = timers_.sidebar_width_save_timer->isActive();
    std::vector<TeardownStep> steps;
    // Pending model-load follow-ups are forgotten.
    // Late completions of capture, recognition, the live stop, the account and cloud recognition are
    // dropped from here on.
    steps.push_back({{}, [this, &model_load, &live, &media_import, &cloud] {
                         model_load.shutdown();
                         live.shutdown();
                         media_import.shutdown();
                         account_controller_->shutdown();
                         cloud_router_->shutdown();
                         cloud.pending_model_load_failure = {};
                         cloud.local_fallback_waiters.clear();
                         cloud.cloud_local_fallback_pending = false;
                         cloud.local_fallback_target.reset();
                     }});
    steps.push_back({{}, [this] {
                         timers_.sidebar_width_save_timer->stop();
                         timers_.live_drain_watchdog->stop();
                     }});
    if (sidebar_save_pending) steps.push_back({"persist_sidebar", [this] { persist_sidebar_width(); }});
    steps.push_back({{}, [&live] { live.discard_live_jobs(); }});
    if (live.has_scheduler()) {
        steps.push_back({"cancel_live_scheduler", [&live] { live.cancel_scheduler_for_close(); }});
    }
    if (live.session_active()) {
        steps.push_back({"abort_live_session", [&live] { live.abort_session_for_close(); }});
    }
    steps.push_back({{}, [this] { stop_capture_for_close(); }});
    // The runtime installation: its work ends once it sees the cancel.
    steps.push_back({{}, [&model_load] { model_load.cancel_runtime_install_for_close(); }});
    steps.push_back({"model_download", [&model_load] { model_load.close_model_download_for_close(); }});
    steps.push_back({"transcription", [&model_load] { model_load.stop_transcription_for_close(); }});
    steps.push_back({"media_import", [&model_load] { model_load.stop_media_import_for_close(); }});
    steps.push_back({"temporary_media", [&media_import] { media_import.cleanup_current_media_audio(); }});
    steps.push_back({"summary_backend", [this] {
                         if (summary_engine_) summary_engine_->close_backends_for_close();
                     }});
    steps.push_back({"summary_executor", [this] {
                         if (state_.summaries.summary_executor) state_.summaries.summary_executor->shutdown(true);
                     }});
    // A sign-in waiting for the browser ends with the client's close, so the pool never waits it out.
    if (cloud.auth_client) steps.push_back({"cloud_auth", [&cloud] { cloud.auth_client->close(); }});
    if (cloud.cloud_processing) {
        steps.push_back({"cloud_processing", [&cloud] { cloud.cloud_processing->close(); }});
    } else if (cloud.cloud_api) {
        steps.push_back({"cloud_api", [&cloud] { cloud.cloud_api->close(); }});
    }
    steps.push_back({"cloud_executor", [&cloud] {
                         if (cloud.cloud_executor) cloud.cloud_executor->shutdown(true);
                     }});
    steps.push_back({"model_install_executor", [&model_load] { model_load.shut_down_install_pool_for_close(); }});
    steps.push_back({"repository", [this] { repository_.close(); }});
    return steps;
}

void MainWindow::stop_capture_for_close() {
    LiveState& live = state_.live;
    if (!live.live_capture_stop_thread || !live.live_capture_stop_thread->is_alive()) {
        // The body owns what it touches but the backend, which the runner keeps alive when the
        // stop outlives the close.
        live.live_capture_stop_thread.emplace(
            CAPTURE_CLOSE_THREAD_NAME, [&backend = audio_backend_, fault = teardown_fault_] {
                run_teardown({{"audio_backend", [&backend] { backend.stop(); }}}, fault);
            });
    }
    if (!live.live_capture_stop_thread->join_for(CAPTURE_STOP_LIMIT)) {
        core::log_quietly(spdlog::level::err, "audio backend did not stop within close timeout");
    }
}

bool MainWindow::capture_stop_outlived_close() const {
    const auto& thread = state_.live.live_capture_stop_thread;
    return thread.has_value() && thread->is_alive();
}

}  // namespace tindrel::ui
