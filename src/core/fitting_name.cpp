/*
 * Joins three name parts and shortens only the middle one when the whole is too long; the hash
 * covers the full name, not the kept piece.
 */
#include "core/fitting_name.h"

#include "core/digest.h"

namespace tindrel::core {

namespace {

constexpr std::size_t NAME_HASH_DIGITS = 16;

}  // namespace

std::string fitting_file_name(std::string_view prefix, std::string_view name, std::string_view suffix) {
    std::string whole = std::string(prefix) + std::string(name) + std::string(suffix);
    if (whole.size() <= FILE_NAME_LIMIT) return whole;
    const std::size_t fixed = prefix.size() + suffix.size() + NAME_HASH_DIGITS + 1;
    // With a 1-byte prefix and a 5-byte suffix, fixed is 23 and 232 bytes are kept: 1 + 232 + 1 +
    // 16 + 5 = 255.
    std::size_t keep = fixed < FILE_NAME_LIMIT ? FILE_NAME_LIMIT - fixed : 0;
    if (keep > name.size()) keep = name.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return std::string(prefix) + std::string(name.substr(0, keep)) + "~" + sha256_hex(name).substr(0, NAME_HASH_DIGITS) +
           std::string(suffix);
}

}  // namespace tindrel::core
