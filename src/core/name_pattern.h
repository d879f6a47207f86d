#pragma once

// Regular expressions over file names that settings and catalogues write in the common form with
// a leading "(?i)" for "any case", which std::regex does not know.

#include <regex>
#include <string_view>

namespace tindrel::core {

// The ECMAScript expression of the text; a leading "(?i)" is taken off and makes it match in any
// letter case. Raises std::regex_error for an expression std::regex refuses.
std::regex compile_name_pattern(std::string_view pattern);

}  // namespace tindrel::core
