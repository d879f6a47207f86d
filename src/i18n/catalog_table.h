#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "i18n/catalog_entry.h"
#include "i18n/interface_language.h"

namespace tindrel::i18n {

// The translations of one Russian interface text: one column per language with catalogs, in the
// order of TRANSLATED_LANGUAGES (en, de, fr, it, es, pt).
using Translations = std::array<std::string_view, TRANSLATED_LANGUAGES.size()>;

// One row of a catalog table: a Russian interface text and its translations.
struct CatalogRow {
    std::string_view source;
    Translations translations;
};

// Written in a fragment row instead of its translations: the row takes those of the whole-text
// row with the same key, so that a text used both alone and inside composed messages is
// translated in one place. No real translation is empty, so the marker is never data.
inline constexpr Translations FROM_WHOLE_TEXTS{};

// Every Russian interface text that is translated as a whole, once each, in catalog order.
std::span<const CatalogRow> whole_text_table();

// Every fixed Russian piece of a composed interface text, once each, in catalog order; rows
// marked FROM_WHOLE_TEXTS carry their whole-text translations. Built once, on first use, and
// read-only afterwards.
std::span<const CatalogRow> fragment_table();

// The rows with each FROM_WHOLE_TEXTS row given the translations of the whole-text row of the
// same key. A marked row whose key is no whole text keeps its empty translations.
std::vector<CatalogRow> with_whole_text_translations(std::span<const CatalogRow> whole_texts,
                                                     std::span<const CatalogRow> rows);

// The Russian texts of a table, in table order.
std::vector<std::string_view> source_column(std::span<const CatalogRow> rows);

// One language's column of a table as (Russian text, translation) pairs, in table order.
Catalog language_column(std::span<const CatalogRow> rows, std::size_t column);

}  // namespace tindrel::i18n
