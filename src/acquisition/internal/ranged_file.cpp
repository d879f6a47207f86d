#include "acquisition/internal/ranged_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error_number) {
    const std::string text = what + " " + path.string() + ": " + std::strerror(error_number);
    if (error_number == ENOSPC || error_number == EDQUOT) throw NoSpaceLeft(text);
    throw std::runtime_error(text);
}

core::UniqueFd open_or_fail(const fs::path& path, int flags, const char* what) {
    core::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!fd) fail(what, path, errno);
    return fd;
}

}  // namespace

void write_all_at(int fd, std::int64_t offset, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
}

PartialFile::PartialFile(fs::path path, std::int64_t size)
    : path_(std::move(path)), fd_(open_or_fail(path_, O_WRONLY | O_CREAT | O_APPEND, "cannot open")) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) fail("cannot set the size of", path_, errno);
}

void PartialFile::sync_data() const {
    if (::fdatasync(fd_.get()) != 0) fail("cannot flush", path_, errno);
}

ChunkWriter::ChunkWriter(const fs::path& path, std::mutex& file_lock)
    : path_(path), file_lock_(file_lock), fd_(open_or_fail(path, O_RDWR, "cannot open")) {}

void ChunkWriter::write_at(std::int64_t offset, std::string_view bytes) {
    std::lock_guard lock(file_lock_);
    write_all_at(fd_.get(), offset, bytes, path_);
}

void replace_file(const fs::path& target, const fs::path& temporary, std::string_view text) {
    {
        const core::UniqueFd fd = open_or_fail(temporary, O_WRONLY | O_CREAT | O_TRUNC, "cannot create");
        write_all_at(fd.get(), 0, text, temporary);
        if (::fsync(fd.get()) != 0) fail("cannot flush", temporary, errno);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        fail("cannot rename " + temporary.string() + " over", target, errno);
    sync_folder(target.parent_path());
}

void sync_folder(const fs::path& folder) {
    const core::UniqueFd fd(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace tindrel::acquisition::internal
