#pragma once

// UUIDs (RFC 4122): reading the usual text forms, the canonical text, name-based version-5 ids
// and random version-4 ids.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tindrel::core {

using UuidBytes = std::array<std::uint8_t, 16>;

// The namespace of names that are URLs (RFC 4122, appendix C).
inline constexpr UuidBytes UUID_NAMESPACE_URL = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// 32 hexadecimal digits in any letter case, plain or grouped 8-4-4-4-12 by hyphens, optionally in
// braces and optionally after "urn:uuid:" (any case). Absent for anything else.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// The canonical form: lower-case 8-4-4-4-12.
std::string uuid_text(const UuidBytes& uuid);

// The version-5 UUID of a name in a namespace: SHA-1 over the namespace's bytes and the name.
UuidBytes uuid_v5(const UuidBytes& name_space, std::string_view name);

// A version-4 UUID from the secure random source.
UuidBytes random_uuid_v4();

}  // namespace tindrel::core
