// Whether a model file on disk is the one a request expects.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "acquisition/download_engine.h"
#include "core/digest.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace {

constexpr std::size_t DIGEST_READ_BYTES = 4 * 1024 * 1024;

// A digest is passed only by the mismatch case; the other failures happen before one has been
// computed.
IntegrityVerdict failed(std::string reason, std::optional<std::string> sha256 = std::nullopt) {
    return {.ok = false, .sha256 = std::move(sha256), .reason = std::move(reason)};
}

}  // namespace

// Tests run from cheap to costly: readable, not empty, right size, and only then the digest, which
// reads the whole file. The first failure ends the check and supplies the reason.
IntegrityVerdict check_model_file_integrity(const std::filesystem::path& path,
                                            std::optional<std::int64_t> expected_size_bytes,
                                            const std::optional<std::string>& expected_sha256) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return failed("не удалось прочитать файл: " + error.message());
    // An empty file is refused even when no size is expected, or when the expected size is 0.
    if (size == 0) return failed("файл пуст");
    const auto actual = static_cast<std::int64_t>(size);
    if (expected_size_bytes && actual != *expected_size_bytes) {
        return failed("размер " + std::to_string(actual) + " байт вместо " + std::to_string(*expected_size_bytes));
    }
    // Without an expected digest nothing is hashed, so this good verdict carries no sha256.
    if (!expected_sha256) return {.ok = true};
    std::string digest;
    try {
        digest = core::sha256_file_hex(path, DIGEST_READ_BYTES);
    } catch (const std::exception& read_error) {
        return failed(std::string("не удалось проверить SHA-256: ") + read_error.what());
    }
    // Only the expected text is lowered, so it may be written in either case; the digest found
    // goes back with the failure.
    if (digest != core::ascii_lower(*expected_sha256)) return failed("SHA-256 не совпадает", digest);
    return {.ok = true, .sha256 = digest};
}

bool model_file_matches_integrity(const std::filesystem::path& path, std::optional<std::int64_t> expected_size_bytes,
                                  const std::optional<std::string>& expected_sha256) {
    return check_model_file_integrity(path, expected_size_bytes, expected_sha256).ok;
}

}  // namespace tindrel::acquisition
