// The window's controllers: built over one WindowContext once the widgets exist, and wired to each
// other through the edit guard and the reload interface, which the window implements over them.
// The refresh of the controls that follow the operation state lives here too.
#include <QListWidget>
#include <QPushButton>

#include "ui/chat/chat_panel.h"
#include "ui/cloud/account_controller.h"
#include "ui/cloud/cloud_router.h"
#include "ui/dialogs/dialog_list_panel.h"
#include "ui/main_window.h"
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
#include "ui/window_job_sources.h"

namespace tindrel::ui {

// Peers go in as references taken from the owning pointers, so each controller must already exist
// when a later one names it; moving a line up past one of its peers would dereference a null
// pointer. Where two controllers need each other, the earlier one gets a borrowed raw pointer
// through a setter once the later one is built. The window keeps ownership in every case.
void MainWindow::build_controllers() {
    account_controller_ = std::make_unique<AccountController>(context_, state_.cloud, operation_, widgets_, *this);
    chat_panel_ = std::make_unique<ChatPanel>(context_, operation_, widgets_, *this);
    dialog_list_panel_ = std::make_unique<DialogListPanel>(context_, operation_, widgets_, *chat_panel_, *this);
    speakers_panel_ = std::make_unique<SpeakersPanel>(context_, operation_, widgets_, *chat_panel_, *this);
    summary_panel_ = std::make_unique<SummaryPanel>(context_, operation_, widgets_, *chat_panel_, *this);
    // The summary panel takes the chat panel in its constructor, so the link back can only be set
    // now.
    chat_panel_->set_summary_selection(summary_panel_.get());
    export_panel_ = std::make_unique<ExportPanel>(context_, operation_, widgets_,
                                                  ExportPeers{.edit_guard = *chat_panel_,
                                                              .reload = *this,
                                                              .dialogs = *dialog_list_panel_,
                                                              .summaries = *summary_panel_,
                                                              .folders = *this});
    model_load_controller_ = std::make_unique<ModelLoadController>(context_, state_.model_load, state_.cloud, operation_,
                                                                   widgets_, timers_, *this, *this);
    model_load_controller_->set_cloud_account(account_controller_.get());
    // The label is read through a callback, so the engine gets whatever runtime the model load
    // controller reports at the moment of the call, not the one known during construction.
    summary_engine_ = std::make_unique<SummaryEngine>(
        context_, state_.summaries, operation_, widgets_, *this, credential_store_,
        [this] { return model_load_controller_->whisper_runtime().label; });
    job_sources_ = std::make_unique<WindowJobSources>(state_, *model_load_controller_);
    // The same job_sources_ object is passed twice because it implements two interfaces: the
    // sources to drain and the owners of job records. At this point it still has neither a live
    // nor an import controller, and its methods check for null.
    processing_pipeline_ = std::make_unique<ProcessingPipeline>(context_, operation_, widgets_, *this, *chat_panel_,
                                                                *job_sources_, *job_sources_,
                                                                timers_.processing_timer);
    level_meters_ = std::make_unique<LevelMeters>(context_, operation_, widgets_, timers_.activity_timer);
    live_controller_ = std::make_unique<LiveController>(
        context_, state_.live, state_.cloud, operation_, timers_, *this,
        LivePeers{.edit_guard = *chat_panel_,
                  .selection = *dialog_list_panel_,
                  .readiness = *model_load_controller_,
                  .pipeline = *processing_pipeline_,
                  .meters = *level_meters_,
                  .sink = *chat_panel_,
                  .backend = audio_backend_});
    // From here on release_job hands the live part of a job to the live controller; before this
    // call it erases those records from the window state itself.
    job_sources_->set_live_controller(live_controller_.get());
    live_controller_->set_cloud_account(account_controller_.get());
    media_import_controller_ = std::make_unique<MediaImportController>(
        context_, state_.media_import, state_.cloud, operation_, widgets_, *this,
        MediaImportPeers{.edit_guard = *chat_panel_,
                         .selection = *dialog_list_panel_,
                         .readiness = *model_load_controller_,
                         .services = *model_load_controller_,
                         .pipeline = *processing_pipeline_,
                         .window = *this});
    // Until this is set, import progress passed to job_sources_ is dropped.
    job_sources_->set_import_controller(media_import_controller_.get());
    media_import_controller_->set_cloud_account(account_controller_.get());
    transport_ = std::make_unique<TransportControls>(context_, operation_, state_.media_import, widgets_, *this,
                                                     *chat_panel_, *dialog_list_panel_, *live_controller_,
                                                     *model_load_controller_, *media_import_controller_);
    summary_jobs_ = std::make_unique<SummaryJobs>(
        context_, state_.summaries, operation_, widgets_, *this,
        SummaryJobPeers{.edit_guard = *chat_panel_,
                        .dialogs = *dialog_list_panel_,
                        .engine = *summary_engine_,
                        .versions = *summary_panel_,
                        .switch_tab = [this](int index) { request_tab_switch(index); }});
    transport_->set_summary_stops(summary_jobs_.get());
    summary_jobs_->set_cloud(account_controller_.get(), &state_.cloud);
    // The router needs the live, import and model load controllers and the pipeline, so it is
    // built after them and then handed back to the first two by pointer.
    cloud_router_ = std::make_unique<CloudRouter>(context_, state_.cloud,
                                                  CloudRouterPeers{.live = *live_controller_,
                                                                   .media_import = *media_import_controller_,
                                                                   .model_load = *model_load_controller_,
                                                                   .pipeline = *processing_pipeline_});
    live_controller_->set_cloud_recognition(cloud_router_.get());
    media_import_controller_->set_cloud_recognition(cloud_router_.get());
    cloud_router_->set_account(account_controller_.get());
}

void MainWindow::load_history() {
    const std::optional<std::int64_t> open = dialog_list_panel_->active_dialog_id();
    if (!open) {
        load_dialogs(std::nullopt, true);
    } else {
        // The open dialog's chat and summary versions are loaded here, so the list is then
        // reloaded with load_chat false and the same id selected. With no dialog open, the other
        // branch leaves both to load_dialogs.
        context_.run_store_action("failed to load the open dialog", [this] { load_dialog_history(); });
        load_dialogs(open, false);
    }
    context_.run_store_action("failed to read the speakers", [this] { load_speakers(); });
}

bool MainWindow::load_dialogs(std::optional<std::int64_t> select_dialog_id, bool load_chat) {
    return dialog_list_panel_->load_dialogs(select_dialog_id, load_chat);
}

void MainWindow::load_dialog_history() {
    // The chat and the summary versions are never rebuilt under an open editor.
    if (chat_panel_->edit_open()) return;
    // The id is read once and given to both panels, so the chat and the summary versions belong to
    // the same dialog. It may be empty, and is passed on as such.
    const std::optional<std::int64_t> dialog_id = dialog_list_panel_->active_dialog_id();
    chat_panel_->load_dialog_history(dialog_id);
    summary_panel_->load_summary_versions(dialog_id);
    refresh_transport_state();
}

void MainWindow::load_speakers() {
    speakers_panel_->load_speakers();
}

void MainWindow::open_dialog_in_chat(std::optional<std::int64_t> dialog_id) {
    // The id must be set before the load, because load_dialog_history takes no argument and reads
    // it back from the list panel.
    dialog_list_panel_->set_active_dialog_id(dialog_id);
    load_dialog_history();
}

void MainWindow::refresh_transport_state() {
    // The panels are built with a reference to the window before transport_ exists, so a refresh
    // may arrive during construction. This one check also covers the chat, summary and export
    // panels used below, since build_controllers makes them all earlier than transport_.
    if (transport_ == nullptr) return;
    // Two gates are derived here. With nothing running and an editor open, operation_idle is true
    // and action_idle false: the dialog buttons stay enabled while bubble editing and the speaker
    // buttons are locked. A sign-in in progress closes both gates, even if the operation itself is
    // idle.
    const bool operation_idle = operation_.idle() && !operation_.auth_in_progress();
    const bool action_idle = operation_idle && !chat_panel_->edit_open();
    transport_->refresh(chat_panel_->edit_open());
    // Rename and delete stay pressable without an open dialog: they say that one must be chosen.
    for (QPushButton* button : {widgets_.new_dialog_button, widgets_.recognize_button, widgets_.rename_dialog_button,
                                widgets_.delete_dialog_button}) {
        button->setEnabled(operation_idle);
    }
    // The list has a looser gate than the buttons: a model load or a sign-in does not lock it by
    // itself, only listening, stopping a live recording or importing media does.
    widgets_.dialog_list->setEnabled(!operation_.listening() && !operation_.live_stopping() &&
                                     !operation_.importing_media());
    chat_panel_->set_bubble_edit_enabled(action_idle);
    for (QPushButton* button :
         {widgets_.rename_speaker_button, widgets_.merge_speakers_button, widgets_.delete_speaker_button}) {
        button->setEnabled(action_idle);
    }
    // Refreshing the speakers depends on the model load alone, so it stays available with an
    // editor open.
    widgets_.refresh_speakers_button->setEnabled(!operation_.model_loading());
    summary_panel_->refresh_summary_controls(operation_idle);
    export_panel_->refresh_export_controls(operation_.allows_exports());
}

}  // namespace tindrel::ui
