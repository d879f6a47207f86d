/*
 * Converts UUIDs between text and their 16 bytes and makes new ones, either derived from a name or
 * drawn at random. Parsing strips the optional wrappers first and leaves the digits to one strict
 * hex decoder, which rejects bad input by returning nothing instead of throwing. Both generators
 * fill 16 bytes and then stamp the version and variant bits over them as the last step.
 */
#include "core/uuid.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/random_id.h"
#include "core/text.h"

namespace tindrel::core {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<UuidBytes> from_hex(std::string_view digits) {
    if (digits.size() != 32) return std::nullopt;
    UuidBytes bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = hex_value(digits[2 * i]);
        const int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

// Overwrites six bits and keeps the other 122. With version 5, a byte 6 of 0xab becomes 0x5b, and
// a byte 8 of 0xff becomes 0xbf.
UuidBytes with_version(UuidBytes bytes, int version) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | (version << 4));
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return bytes;
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<UuidBytes> parse_uuid(std::string_view text) {
    if (text.size() >= 9 && ascii_lower(text.substr(0, 9)) == "urn:uuid:") text.remove_prefix(9);
    // Braces are looked for after the URN prefix is gone, so "urn:uuid:{...}" is accepted while
    // "{urn:uuid:...}" fails the length checks below.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    if (text.size() == 32) return from_hex(text);
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Rejects a missing hyphen and a stray one alike, so exactly 32 characters reach
        // from_hex().
        if (hyphen_place != (text[i] == '-')) return std::nullopt;
        if (!hyphen_place) digits.push_back(text[i]);
    }
    return from_hex(digits);
}

std::string uuid_text(const UuidBytes& uuid) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(HEX[uuid[i] >> 4]);
        text.push_back(HEX[uuid[i] & 0x0f]);
    }
    return text;
}

UuidBytes uuid_v5(const UuidBytes& name_space, std::string_view name) {
    const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The first failing step ends the chain, so a null context never reaches a digest call. SHA-1
    // yields 20 bytes, of which the first 16 are kept.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), name_space.data(), name_space.size()) != 1 ||
        EVP_DigestUpdate(context.get(), name.data(), name.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length < 16) {
        throw std::runtime_error("SHA-1 is unavailable for a name-based UUID");
    }
    UuidBytes bytes{};
    std::memcpy(bytes.data(), digest, bytes.size());
    return with_version(bytes, 5);
}

UuidBytes random_uuid_v4() {
    const std::string random = secure_random_bytes(16);
    UuidBytes bytes{};
    std::memcpy(bytes.data(), random.data(), bytes.size());
    return with_version(bytes, 4);
}

}  // namespace tindrel::core
