#pragma once

// Identifiers from the system's secure random source.

#include <string>

namespace tindrel::core {

// A random version-4 UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string random_uuid_hex();

}  // namespace tindrel::core
