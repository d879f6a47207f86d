/*
 * Looks up a dialog's title and falls back to a label built from its id, so a failed read does not
 * stop a cloud submission; id 7 gives "Диалог 7".
 */
#include "ui/cloud/dialog_title.h"

#include <exception>
#include <optional>

#include "core/logging.h"

namespace tindrel::ui {

std::string dialog_title_for_id(store::TranscriptRepository& repository, std::int64_t dialog_id) {
    try {
        const std::optional<core::DialogSummary> dialog = repository.find_dialog(dialog_id);
        // A stored title is returned as it is, even when empty.
        if (dialog) return dialog->title;
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::warn, "failed to read the title of dialog_id=" + std::to_string(dialog_id) +
                                                   ": " + error.what());
    }
    return "Диалог " + std::to_string(dialog_id);
}

}  // namespace tindrel::ui
