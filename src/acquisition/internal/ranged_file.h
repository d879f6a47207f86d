#pragma once

// The partial file of a ranged download (D.part) and the small state file beside it, as the
// download writes them: pre-sized once, pieces written at their offsets, data flushed before a
// state that claims it replaces the old one.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "core/child_process.h"

namespace tindrel::acquisition::internal {

// A write failed because the file system is full (or the user's quota is used up).
class NoSpaceLeft : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes all of `bytes` at `offset` (positioned writes, so the descriptor's own offset never
// matters). Raises NoSpaceLeft when the file system is full, else std::runtime_error naming the
// file and the reason.
void write_all_at(int fd, std::int64_t offset, std::string_view bytes, const std::filesystem::path& path);

// D.part as the calling thread holds it for the whole download: opened for appending (created
// when missing) and set to the remote size.
class PartialFile {
public:
    PartialFile(std::filesystem::path path, std::int64_t size);

    // fdatasync: everything written through any handle of the file is on disk afterwards.
    void sync_data() const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    core::UniqueFd fd_;
};

// One chunk's own read-write handle of D.part. Each write is one step under the download's file
// lock, so pieces of different chunks never interleave inside a write.
class ChunkWriter {
public:
    ChunkWriter(const std::filesystem::path& path, std::mutex& file_lock);
    void write_at(std::int64_t offset, std::string_view bytes);

private:
    std::filesystem::path path_;
    std::mutex& file_lock_;
    core::UniqueFd fd_;
};

// Writes `text` to `temporary` (replacing it), flushes it, moves it over `target` and flushes the
// folder, so `target` is always the old or the new text.
void replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                  std::string_view text);

// Flushes the folder's entry list (after a rename into it); failures are not reported.
void sync_folder(const std::filesystem::path& folder);

}  // namespace tindrel::acquisition::internal
