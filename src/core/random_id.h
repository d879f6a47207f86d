#pragma once

// Identifiers from the system's secure random source.

#include <cstddef>
#include <string>

namespace tindrel::core {

// A random version-4 UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string random_uuid_hex();

// `count` bytes of the secure random source (for state, nonces, verifiers and keys).
std::string secure_random_bytes(std::size_t count);

// `digits` random lower-case hexadecimal digits, every one of them random (unlike a UUID's).
std::string random_hex(std::size_t digits);

}  // namespace tindrel::core
