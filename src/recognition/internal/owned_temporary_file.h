#pragma once

// Temporary audio files of recognition: each made new and exclusively in the system's temporary
// folder, readable by its owner only, and removed by the handle that owns it.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/child_process.h"

namespace tindrel::recognition::internal {

// A file this process made; removed when the handle goes unless it was released first.
class OwnedTemporaryFile {
public:
    OwnedTemporaryFile() = default;
    explicit OwnedTemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~OwnedTemporaryFile() { remove(); }
    OwnedTemporaryFile(OwnedTemporaryFile&& other) noexcept : path_(other.release()) {}
    OwnedTemporaryFile& operator=(OwnedTemporaryFile&& other) noexcept;
    OwnedTemporaryFile(const OwnedTemporaryFile&) = delete;
    OwnedTemporaryFile& operator=(const OwnedTemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The caller owns the file from now on (it was moved or is kept on purpose).
    std::filesystem::path release();
    void remove() noexcept;

private:
    std::filesystem::path path_;
};

// A new empty file "<prefix><random>.wav" (mode 0600) in `folder` (the temporary folder when
// absent), open for writing through `descriptor`. Raises std::filesystem::filesystem_error when it
// cannot be made.
OwnedTemporaryFile create_temporary_wav(std::string_view prefix, core::UniqueFd& descriptor,
                                        const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace tindrel::recognition::internal
