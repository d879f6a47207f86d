#include "core/random_id.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace tindrel::core {

std::string random_uuid_hex() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the secure random source failed");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (const unsigned char byte : bytes) {
        text.push_back(HEX[byte >> 4]);
        text.push_back(HEX[byte & 0x0f]);
    }
    return text;
}

}  // namespace tindrel::core
