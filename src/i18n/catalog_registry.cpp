/*
 * Turns the tables that hold all languages side by side into one set of catalogs per language. For
 * each column, the whole texts go into a hash map for exact lookup and the fragments into a list
 * sorted for application. A lookup finds the language code in TRANSLATED_LANGUAGES and uses its
 * position as the index, so that list and the table columns must keep the same order.
 */
#include "i18n/catalog_registry.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/text.h"
#include "i18n/catalog_table.h"
#include "i18n/interface_language.h"

namespace tindrel::i18n {

namespace {

// The column must be below the number of translated languages, since the whole-text loop indexes
// without a check. The map holds views, so the strings of the table must outlive it.
LanguageCatalogs build(std::size_t column) {
    LanguageCatalogs catalogs;
    const std::span<const CatalogRow> texts = whole_text_table();
    catalogs.texts.reserve(texts.size());
    for (const CatalogRow& row : texts) {
        catalogs.texts.emplace(row.source, row.translations[column]);  // first row of a key wins
    }
    catalogs.fragments = fragments_in_application_order(language_column(fragment_table(), column));
    return catalogs;
}

// One entry per language of TRANSLATED_LANGUAGES, at the index of its table column.
using Registry = std::array<LanguageCatalogs, TRANSLATED_LANGUAGES.size()>;

Registry build_registry() {
    Registry registry;
    for (std::size_t column = 0; column < registry.size(); ++column) registry[column] = build(column);
    return registry;
}

}  // namespace

// Longer keys go first because a short one may begin a longer one: "Импорт " (7 code points)
// applied before "Импорт завершен" (15) would break up the longer text, which would then no longer
// match. The argument keeps its own order.
std::vector<CatalogEntry> fragments_in_application_order(const Catalog& fragments) {
    std::vector<CatalogEntry> ordered(fragments.begin(), fragments.end());
    // The comparison is strict and the sort stable, so keys of equal length stay in catalog order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
        return code_point_count(a.source) > code_point_count(b.source);
    });
    return ordered;
}

const LanguageCatalogs* language_catalogs(std::string_view language) {
    // The first call builds all languages, whatever code it asks for, and other threads wait for
    // it. The registry lives until the program ends, so returned pointers stay valid.
    static const Registry registry = build_registry();
    const auto code = std::find(TRANSLATED_LANGUAGES.begin(), TRANSLATED_LANGUAGES.end(), language);
    // The match is exact: "de" is found, "DE" is not.
    if (code == TRANSLATED_LANGUAGES.end()) return nullptr;
    return &registry[static_cast<std::size_t>(code - TRANSLATED_LANGUAGES.begin())];
}

}  // namespace tindrel::i18n
