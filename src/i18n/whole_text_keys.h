#pragma once

#include <string_view>
#include <vector>

namespace tindrel::i18n {

// The settings dialog's note below the API summary form. The dialog must show exactly this text,
// because the whole-text catalogs translate it by exact match.
inline constexpr std::string_view API_SUMMARY_BACKEND_NOTE =
    "API backend отправляет текст выбранного диалога внешнему провайдеру. API key хранится в защищённом "
    "системном хранилище учётных данных.";

// Every Russian interface text that the whole-text catalogs translate, in catalog order.
// Each catalog lists these keys in this order, so one index names the same text everywhere.
const std::vector<std::string_view>& whole_text_keys();

}  // namespace tindrel::i18n
