/*
 * Creates temporary files and ties each to a move-only handle whose empty path means that it owns
 * nothing. Moves, release and removal all keep to that meaning, so a file has at most one handle
 * to delete it.
 */
#include "recognition/internal/owned_temporary_file.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tindrel::recognition::internal {

namespace fs = std::filesystem;

OwnedTemporaryFile& OwnedTemporaryFile::operator=(OwnedTemporaryFile&& other) noexcept {
    if (this != &other) {
        // The handle's present file is deleted before the new path is taken; without the self
        // check, self-assignment would delete the file it should keep.
        remove();
        path_ = other.release();
    }
    return *this;
}

fs::path OwnedTemporaryFile::release() {
    // Leaves the path definitely empty, which a plain move does not promise.
    return std::exchange(path_, fs::path());
}

void OwnedTemporaryFile::remove() noexcept {
    if (path_.empty()) return;
    // Removal also runs in the destructor, so failures are swallowed.
    std::error_code ignored;
    fs::remove(path_, ignored);
    path_.clear();
}

OwnedTemporaryFile create_temporary_wav(std::string_view prefix, core::UniqueFd& descriptor,
                                        const std::optional<fs::path>& folder) {
    constexpr std::string_view SUFFIX = ".wav";
    std::string pattern =
        (folder.value_or(fs::temp_directory_path()) / (std::string(prefix) + "XXXXXX")).string();
    pattern += SUFFIX;
    // Created exclusively and readable by the owner only; no child program inherits it.
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(SUFFIX.size()), O_CLOEXEC);
    if (fd < 0) {
        throw fs::filesystem_error("cannot create a temporary audio file", fs::path(pattern),
                                   std::error_code(errno, std::generic_category()));
    }
    descriptor.reset(fd);
    return OwnedTemporaryFile(fs::path(pattern));
}

}  // namespace tindrel::recognition::internal
