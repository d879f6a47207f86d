/*
 * Picks the largest unit an optional byte count reaches, then a shared helper prints the scaled
 * value.
 */
#include "core/byte_format.h"

#include <cstdio>

namespace tindrel::core {

namespace {

std::string with_decimals(double value, int decimals, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

}  // namespace

std::string format_bytes(std::optional<long long> bytes) {
    if (!bytes) return "?";
    const long long n = *bytes;
    if (n >= 1073741824LL) return with_decimals(static_cast<double>(n) / 1073741824.0, 2, "GB");
    if (n >= 1048576LL) return with_decimals(static_cast<double>(n) / 1048576.0, 1, "MB");
    // The unit is chosen before rounding, so 1048575 gives "1024.0 KB".
    if (n >= 1024LL) return with_decimals(static_cast<double>(n) / 1024.0, 1, "KB");
    // Negative counts also land here, unscaled: -2048 gives "-2048 B".
    return std::to_string(n) + " B";
}

}  // namespace tindrel::core
