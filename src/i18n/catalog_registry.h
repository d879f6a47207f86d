#pragma once

#include <string_view>
#include <unordered_map>
#include <vector>

#include "i18n/catalog_entry.h"
#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::i18n {

// One language's catalogs as the translator reads them.
struct LanguageCatalogs {
    // Exact Russian text -> translation.
    std::unordered_map<std::string_view, std::string_view> texts;
    // Fragment pairs in the order of application: longest Russian key first (in code points),
    // equal lengths in catalog order.
    std::vector<CatalogEntry> fragments;
};

// The catalogs of "en", "de", "fr", "it", "es" or "pt"; nullptr for any other code (Russian
// included). Built once on first use, read-only afterwards, safe to read from any thread.
const LanguageCatalogs* language_catalogs(std::string_view language);

// Fragment rows in the order of application: a stable sort by key length in code points,
// longest first.
std::vector<CatalogEntry> fragments_in_application_order(const Catalog& fragments);

using core::code_point_count;

}  // namespace tindrel::i18n
