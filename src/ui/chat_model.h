#pragma once

// The transcript of the dialog open in the chat.

#include <vector>

#include "core/records.h"

namespace tindrel::ui {

struct ChatTranscript {
    // Sorted by (started_at, id).
    std::vector<core::Utterance> utterances;
};

}  // namespace tindrel::ui
