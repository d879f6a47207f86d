#pragma once

// Replacing a small file in one step, so a reader (or a crash) never sees it half-written.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tindrel::core {

// Writing the file failed; the old file, when there was one, is unchanged.
class AtomicWriteError : public std::runtime_error {
public:
    AtomicWriteError(const std::filesystem::path& path, const std::string& what, int error_number);
    int error_number() const { return error_number_; }

private:
    int error_number_ = 0;
};

// Writes `content` to `path`: creates the missing folders, writes a temporary sibling named
// ".NAME.RANDOM.tmp" (shortened as fitting_file_name does for a long NAME; created exclusively,
// owner-only), flushes it to disk, sets `mode`, renames
// it over `path`, sets `mode` on the result and flushes the folder. On failure the temporary
// file is removed and AtomicWriteError is thrown. Failures to set permissions are ignored.
void write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

}  // namespace tindrel::core
