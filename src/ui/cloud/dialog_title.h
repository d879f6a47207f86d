#pragma once

// The title a cloud dialog is created under: the local dialog's own title, or "Диалог " and the
// id when the dialog is not found or the store cannot be read (logged).

#include <cstdint>
#include <string>

#include "store/transcript_repository.h"

namespace tindrel::ui {

std::string dialog_title_for_id(store::TranscriptRepository& repository, std::int64_t dialog_id);

}  // namespace tindrel::ui
