// Renaming, merging and unlabelling the speakers selected in the table.
#include "ui/speakers/speakers_panel.h"

namespace tindrel::ui {

bool SpeakersPanel::may_act(std::string_view refusal) {
    if (edit_guard_.edit_open() && !edit_guard_.resolve_pending_edit()) return false;
    if (operation_.is_busy()) {
        context_.popups.show_info(refusal);
        return false;
    }
    return true;
}

void SpeakersPanel::rename_selected_speaker() {}

void SpeakersPanel::merge_selected_speakers() {}

void SpeakersPanel::delete_selected_speaker_label() {}

}  // namespace tindrel::ui
