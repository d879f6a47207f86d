#pragma once

// Reading the program's working PCM: signed 16-bit little-endian samples in bytes that need not
// be aligned.

#include <cstddef>
#include <cstdint>

namespace tindrel::audio {

// The sample whose two bytes start at `bytes`.
inline std::int16_t pcm16_at(const std::uint8_t* bytes) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0]) |
                                     static_cast<std::uint16_t>(static_cast<std::uint16_t>(bytes[1]) << 8));
}

}  // namespace tindrel::audio
