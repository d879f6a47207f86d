#pragma once

// SHA-256 digests (lower-case hexadecimal), of texts in pieces and of whole files.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tindrel::core {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given so far; the object is spent afterwards.
    std::string hex_digest();
    // The 32 digest bytes themselves; the object is spent afterwards.
    std::string digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
std::string sha256_bytes(std::string_view bytes);

// The digest of a file read in blocks of `block_size` bytes. Raises std::runtime_error naming the
// file and the reason when it cannot be opened or read.
std::string sha256_file_hex(const std::filesystem::path& path, std::size_t block_size = 4 * 1024 * 1024);

// True for exactly 64 hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text);

}  // namespace tindrel::core
