#pragma once

// Where the processing pipeline shows what it has just stored: the chat of the open dialog. The
// chat panel implements it; the pipeline never sees the chat's widgets.

#include <cstdint>
#include <optional>

#include "core/records.h"

namespace tindrel::ui {

class TranscriptSink {
public:
    virtual ~TranscriptSink() = default;
    // The dialog the chat shows, if any.
    virtual std::optional<std::int64_t> shown_dialog_id() const = 0;
    // Adds an utterance just stored for the shown dialog to the chat and places its bubble.
    virtual void show_stored_utterance(const core::Utterance& utterance) = 0;
    // The chat's end in view.
    virtual void scroll_to_bottom() = 0;
};

}  // namespace tindrel::ui
