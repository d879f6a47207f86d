#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "i18n/catalog_registry.h"

namespace tindrel::i18n {

// The translation rule over given catalogs: the exact entry of `own`, else that of `fallback`;
// otherwise the fragment pass of `own`, and only when that changed nothing the fragment pass of
// `fallback`. `fallback` may be null (English itself has none).
std::string translate_with_catalogs(std::string_view value, const LanguageCatalogs& own,
                                    const LanguageCatalogs* fallback);

// Replaces every occurrence of each fragment key, pair by pair in list order. Occurrences are
// found left to right without overlap; a pair never rescans the text it inserted itself, while
// each pair works on the result of the pairs before it.
std::string apply_fragments(std::string text, const std::vector<CatalogEntry>& fragments);

}  // namespace tindrel::i18n
