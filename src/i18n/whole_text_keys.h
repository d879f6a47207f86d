#pragma once

#include <string_view>
#include <vector>

namespace tindrel::i18n {

// The settings dialog's note below the API summary form. The dialog must show exactly this text,
// because the whole-text catalogs translate it by exact match.
inline constexpr std::string_view API_SUMMARY_BACKEND_NOTE =
    "API backend отправляет текст выбранного диалога внешнему провайдеру. API key хранится в защищённом "
    "системном хранилище учётных данных.";

// Every Russian interface text that is translated as a whole: the keys of whole_text_table(), in
// catalog order.
const std::vector<std::string_view>& whole_text_keys();

}  // namespace tindrel::i18n
