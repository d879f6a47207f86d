#pragma once

// The one way the program writes a byte count for people (download progress, model sizes).

#include <optional>
#include <string>

namespace tindrel::core {

// "?" when absent; from 1,073,741,824 bytes on, GiB with two decimals and " GB"; from 1,048,576
// on, MiB with one decimal and " MB"; from 1024 on, KiB with one decimal and " KB"; else the
// whole number and " B" (2,497,280,256 gives "2.33 GB"). Decimals round to nearest, as printf.
std::string format_bytes(std::optional<long long> bytes);

}  // namespace tindrel::core
