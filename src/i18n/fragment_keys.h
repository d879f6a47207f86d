#pragma once

#include <string_view>
#include <vector>

namespace tindrel::i18n {

// Every fixed Russian piece of a composed interface text: the keys of fragment_table(), in catalog
// order.
const std::vector<std::string_view>& fragment_keys();

}  // namespace tindrel::i18n
