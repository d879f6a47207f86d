/*
 * Converts between bytes and unpadded URL-safe Base64. Encoding turns each three bytes into four
 * characters and a shorter tail into two or three; decoding shifts six bits per character into an
 * accumulator and takes a byte out whenever eight are there.
 */
#include "core/base64url.h"

#include <cstdint>

namespace tindrel::core {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string text;
    // Rounds up to the exact length: 1 byte gives 2 characters, 2 give 3, and 3 give 4.
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t block = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                        << 8 |
                                    static_cast<unsigned char>(bytes[i + 2]);
        text.push_back(ALPHABET[(block >> 18) & 63]);
        text.push_back(ALPHABET[(block >> 12) & 63]);
        text.push_back(ALPHABET[(block >> 6) & 63]);
        text.push_back(ALPHABET[block & 63]);
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        // The missing low bytes count as zero: "M" (77) yields 19 and 16, written as "TQ".
        std::uint32_t block = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2) block |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        text.push_back(ALPHABET[(block >> 18) & 63]);
        text.push_back(ALPHABET[(block >> 12) & 63]);
        if (left == 2) text.push_back(ALPHABET[(block >> 6) & 63]);
    }
    return text;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // One leftover character carries only 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int value = sextet(c);
        if (value < 0) return std::nullopt;
        // Old bits may fall off the top; only the low `count` bits still matter. For "TQ" the
        // value is 1232 with 12 bits held, giving byte 77 and four spare zeros; "TR" leaves a 1
        // there and is refused.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    // The spare low bits of the last character must be zero, so every byte string has one text.
    if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return bytes;
}

}  // namespace tindrel::core
