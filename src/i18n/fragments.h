#pragma once

#include "i18n/catalog_entry.h"

namespace tindrel::i18n {

// Fragment catalogs in catalog order: one row per key of fragment_keys(), in the same order.
// The translator sorts its own copy into the order of application.
const Catalog& fragments_en();
const Catalog& fragments_de();
const Catalog& fragments_fr();
const Catalog& fragments_it();
const Catalog& fragments_es();
const Catalog& fragments_pt();

}  // namespace tindrel::i18n
