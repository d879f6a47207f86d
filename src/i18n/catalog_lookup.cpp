/*
 * Completes one language's fragment rows from its whole-text rows. It works on its own copy of the
 * rows and keeps their number and order.
 */
#include "i18n/catalog_lookup.h"

#include <algorithm>

namespace tindrel::i18n {

Catalog with_whole_text_translations(const Catalog& whole_texts, Catalog rows) {
    for (CatalogEntry& row : rows) {
        if (!row.translation.empty()) continue;
        // The key must match exactly, and the first match wins.
        const auto text = std::find_if(whole_texts.begin(), whole_texts.end(), [&row](const CatalogEntry& entry) {
            return entry.source == row.source;
        });
        if (text != whole_texts.end()) row.translation = text->translation;
    }
    return rows;
}

}  // namespace tindrel::i18n
