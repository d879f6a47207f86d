/*
 * Turns random bytes from RAND_bytes or random_uuid_v4 into strings. A failing RAND_bytes raises
 * an exception, so a buffer that was not filled is never handed out. A count of 0 skips the source
 * and gives an empty string.
 */
#include "core/random_id.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "core/uuid.h"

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
        // High half first, so the byte 0x3f gives "3f".
        text.push_back(HEX[bytes[i] >> 4]);
        text.push_back(HEX[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace

std::string random_uuid_hex() {
    const UuidBytes bytes = random_uuid_v4();
    return hex_text(bytes.data(), bytes.size());
}

std::string secure_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (count > 0) fill_random(reinterpret_cast<unsigned char*>(bytes.data()), count);
    return bytes;
}

std::string random_hex(std::size_t digits) {
    // Rounded up for odd counts: 5 digits take 3 bytes, which give 6 digits, and the last is cut
    // off.
    std::vector<unsigned char> bytes((digits + 1) / 2);
    if (!bytes.empty()) fill_random(bytes.data(), bytes.size());
    return hex_text(bytes.data(), bytes.size()).substr(0, digits);
}

}  // namespace tindrel::core
