#include "core/random_id.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace tindrel::core {

namespace {

void fill_random(unsigned char* bytes, std::size_t count) {
    if (RAND_bytes(bytes, static_cast<int>(count)) != 1) throw std::runtime_error("the secure random source failed");
}

std::string hex_text(const unsigned char* bytes, std::size_t count) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(HEX[bytes[i] >> 4]);
        text.push_back(HEX[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace

std::string random_uuid_hex() {
    std::array<unsigned char, 16> bytes{};
    fill_random(bytes.data(), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return hex_text(bytes.data(), bytes.size());
}

std::string random_hex(std::size_t digits) {
    std::vector<unsigned char> bytes((digits + 1) / 2);
    if (!bytes.empty()) fill_random(bytes.data(), bytes.size());
    return hex_text(bytes.data(), bytes.size()).substr(0, digits);
}

}  // namespace tindrel::core
