#pragma once

#include "i18n/catalog_entry.h"

namespace tindrel::i18n {

// Whole-text catalogs: one row per key of whole_text_keys(), in the same order.
// Each function builds its table once, on first use, and returns it read-only afterwards.
const Catalog& whole_texts_en();
const Catalog& whole_texts_de();
const Catalog& whole_texts_fr();
const Catalog& whole_texts_it();
const Catalog& whole_texts_es();
const Catalog& whole_texts_pt();

}  // namespace tindrel::i18n
