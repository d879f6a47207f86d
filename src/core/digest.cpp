/*
 * Computes SHA-256 through OpenSSL's EVP interface. A Sha256 object takes bytes in pieces and is
 * then finished once, by digest() or by hex_digest(), which calls digest() itself; the free
 * functions wrap that sequence for a text in memory or a file read block by block. Failures of
 * OpenSSL surface as std::runtime_error.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tindrel::core {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    // The destructor does not run when a constructor throws, so the context is released here;
    // EVP_MD_CTX_free accepts null.
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(state_->context);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

// Finalising ends the context's use: neither update() nor a second digest may follow.
std::string Sha256::digest() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, bytes, &length) != 1) throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::string Sha256::hex_digest() {
    const std::string bytes = digest();
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // A plain char may be negative and would then give a negative table index. As unsigned,
        // 0xAF gives 10 and 15, hence "af".
        const auto byte = static_cast<unsigned char>(c);
        text.push_back(HEX[byte >> 4]);
        text.push_back(HEX[byte & 0x0f]);
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

std::string sha256_bytes(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.digest();
}

std::string sha256_file_hex(const std::filesystem::path& path, std::size_t block_size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    Sha256 digest;
    // A block size of 0 is raised to 1, since a read into an empty buffer would never reach the
    // end of the file.
    std::vector<char> block(block_size == 0 ? 1 : block_size);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually falls short and sets the fail state, yet its bytes count: 10 MiB
        // in 4 MiB blocks arrives as 4, 4 and 2.
        const std::streamsize got = in.gcount();
        if (got > 0) digest.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
    // End of file also stops the loop; only bad() marks a real read error, which must not pass as
    // the digest of a shorter file.
    if (in.bad()) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    return digest.hex_digest();
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace tindrel::core
