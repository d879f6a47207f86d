#pragma once

#include <string_view>

#include "core/i18n/catalog_entry.h"

namespace tindrel::core::i18n {

// The translation of a key in a catalog, or the key itself when the catalog lacks it.
// Fragment catalogs take the rows they share with the whole-text catalog from there, so that
// both always carry the same translation.
std::string_view catalog_translation(const Catalog& catalog, std::string_view key);

}  // namespace tindrel::core::i18n
