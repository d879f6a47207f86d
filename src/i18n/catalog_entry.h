#pragma once

#include <string_view>
#include <vector>

namespace tindrel::i18n {

// One row of a translation catalog: the Russian interface text and its translation.
struct CatalogEntry {
    std::string_view source;
    std::string_view translation;
};

using Catalog = std::vector<CatalogEntry>;

}  // namespace tindrel::i18n
