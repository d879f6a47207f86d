#pragma once

#include <string_view>

#include "i18n/catalog_entry.h"

namespace tindrel::i18n {

// Stands in a fragment row for the translation of the same key in the whole-text catalog, so
// that texts used both alone and inside composed messages carry one translation.
inline constexpr std::string_view FROM_WHOLE_TEXTS{};

// The rows with every FROM_WHOLE_TEXTS translation replaced by the whole-text catalog's
// translation of that key. A marked row whose key is no whole text keeps its empty translation.
Catalog with_whole_text_translations(const Catalog& whole_texts, Catalog rows);

}  // namespace tindrel::i18n
