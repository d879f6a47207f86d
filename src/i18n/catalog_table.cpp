/*
 * Works on tables whose rows carry the translations of all languages: it completes marked rows and
 * takes out single columns. The results are new vectors, but their elements are views, so the
 * strings behind the tables must outlive them.
 */
#include "i18n/catalog_table.h"

#include <algorithm>

namespace tindrel::i18n {

std::vector<CatalogRow> with_whole_text_translations(std::span<const CatalogRow> whole_texts,
                                                     std::span<const CatalogRow> rows) {
    std::vector<CatalogRow> resolved(rows.begin(), rows.end());
    for (CatalogRow& row : resolved) {
        // The whole array is compared, so a row with even one translation filled in is not marked
        // and keeps its other columns as they are.
        if (row.translations != FROM_WHOLE_TEXTS) continue;
        const auto text =
            std::find_if(whole_texts.begin(), whole_texts.end(),
                         [&row](const CatalogRow& entry) { return entry.source == row.source; });
        if (text != whole_texts.end()) row.translations = text->translations;
    }
    return resolved;
}

std::vector<std::string_view> source_column(std::span<const CatalogRow> rows) {
    std::vector<std::string_view> sources;
    sources.reserve(rows.size());
    for (const CatalogRow& row : rows) sources.push_back(row.source);
    return sources;
}

// A column outside the array makes at() throw std::out_of_range as soon as there is a row; an
// empty table gives an empty catalog for any column.
Catalog language_column(std::span<const CatalogRow> rows, std::size_t column) {
    Catalog catalog;
    catalog.reserve(rows.size());
    for (const CatalogRow& row : rows) catalog.push_back({row.source, row.translations.at(column)});
    return catalog;
}

}  // namespace tindrel::i18n
