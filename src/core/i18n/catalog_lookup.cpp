/*
 * Walks the rows in order, so the first match wins; a missing key returns the caller's own view,
 * not a copy.
 */
#include "core/i18n/catalog_lookup.h"

#include <algorithm>

namespace tindrel::core::i18n {

std::string_view catalog_translation(const Catalog& catalog, std::string_view key) {
    const auto row = std::find_if(catalog.begin(), catalog.end(),
                                  [key](const CatalogEntry& entry) { return entry.source == key; });
    return row == catalog.end() ? key : row->translation;
}

}  // namespace tindrel::core::i18n
