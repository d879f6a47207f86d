// The controller's construction, its hub connections and its part of the close.
#include "ui/processing/media_import_controller.h"

#include <QPushButton>

namespace tindrel::ui {

// The context, state, widgets and peers are held by reference and must outlive the controller.
// Each connection names this object as its context, so Qt drops it with the controller.
MediaImportController::MediaImportController(WindowContext& context, MediaImportState& media, CloudState& cloud,
                                             const OperationState& operation, const WindowWidgets& widgets,
                                             WindowReload& reload, MediaImportPeers peers, QObject* parent)
    : QObject(parent),
      context_(context),
      media_(media),
      cloud_(cloud),
      operation_(operation),
      widgets_(widgets),
      reload_(reload),
      peers_(peers),
      hub_(std::make_shared<HubHandle>(context.app_signals)) {
    AppSignals& signals = context_.app_signals;
    connect(widgets_.recognize_button, &QPushButton::clicked, this, [this] { recognize_media(); });
    // The default connection type runs the handler directly for an emission on the window's thread
    // and queues one from a worker thread, so it runs on the window's thread either way.
    connect(&signals, &AppSignals::media_analysis_ready, this,
            [this](const MediaImportQueueItem& item, const core::MediaFileAnalysis& analysis) {
                on_media_analysis_ready(item, analysis);
            });
    // The generation travels with the answer so that a result of an earlier submission of the same
    // unit can be told from the current one.
    connect(&signals, &AppSignals::media_turn_ready, this,
            [this](const TurnKey& key, std::int64_t generation, const TranscriptionOutput& output) {
                on_media_turn_ready(key, generation, output);
            });
    // Both failures may be sent from the window's thread while a submission runs: queued, each is
    // handled after that call has returned, never inside it.
    connect(
        &signals, &AppSignals::media_import_failed, this,
        [this](const MediaImportQueueItem& item, const std::string& message) { on_media_import_failed(item, message); },
        Qt::QueuedConnection);
    connect(
        &signals, &AppSignals::media_turn_failed, this,
        [this](const TurnKey& key, std::int64_t generation, const std::string& message, bool memory_failure,
               const OptionalFlag& cancelled) { on_media_turn_failed(key, generation, message, memory_failure, cancelled); },
        Qt::QueuedConnection);
}

// Covers a controller destroyed without shutdown(). After a shutdown the handle is cleared a
// second time, so clear() has to bear repeated calls.
MediaImportController::~MediaImportController() {
    hub_->clear();
}

void MediaImportController::shutdown() {
    hub_->clear();
}

}  // namespace tindrel::ui
