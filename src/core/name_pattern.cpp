/*
 * Takes a "(?i)" off the front only and turns it into the icase flag; the rest goes to std::regex
 * unchanged.
 */
#include "core/name_pattern.h"

#include <string>

namespace tindrel::core {

std::regex compile_name_pattern(std::string_view pattern) {
    constexpr std::string_view ANY_CASE = "(?i)";
    auto flags = std::regex::ECMAScript;
    if (pattern.starts_with(ANY_CASE)) {
        pattern.remove_prefix(ANY_CASE.size());
        flags |= std::regex::icase;
    }
    return std::regex(std::string(pattern), flags);
}

}  // namespace tindrel::core
