#pragma once

// What the import benchmark aid (media_import_benchmark.h) sees of a media import: each file's
// analysis as it is handed to the media import service, each unit as it is handed to
// recognition, each completed file's counts before they are released, and the import's records
// just before its finish clears them. A window has no
// observer unless that aid is on; the calls change nothing of the import.

#include "ui/processing/media_import_records.h"
#include "ui/window_records.h"
#include "ui/window_state.h"

namespace tindrel::ui {

class MediaImportObserver {
public:
    virtual ~MediaImportObserver() = default;
    virtual void analysis_submitted(const MediaImportQueueItem& item) = 0;
    virtual void unit_submitted(const TurnKey& key, const MediaTurnQueueItem& unit) = 0;
    virtual void file_completing(const MediaImportQueueItem& item, const MediaImportTelemetry& counts) = 0;
    virtual void finishing(const MediaImportState& state, bool stopped) = 0;
};

}  // namespace tindrel::ui
