/*
 * Replaces a file by writing a randomly named sibling, flushing it and renaming it over the
 * target. A small owner object holds the descriptor and temporary path, so an exception between
 * creation and rename closes and unlinks the file. The order matters: content is flushed before
 * the rename, cleanup is disarmed right after it, and the folder is flushed last.
 */
#include "core/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fitting_name.h"

namespace tindrel::core {

namespace fs = std::filesystem;

namespace {

// Closes on destruction; removes the temporary file unless it was renamed into place.
class TempFile {
public:
    TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        close();
        if (!committed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    // Forgets the descriptor even when closing fails, so the destructor's second call does nothing
    // and cannot close a number that has since been reused.
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    void commit() { committed_ = true; }

private:
    fs::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

std::string random_part() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::random_device device;
    // The array holds 37 characters plus the terminating zero, so its size is 38 and the highest
    // index drawn is 36.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(ALPHABET) - 2);
    std::string part;
    for (int i = 0; i < 10; ++i) part.push_back(ALPHABET[pick(device)]);
    return part;
}

void write_all(int fd, std::string_view content, const fs::path& target) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // A write may accept fewer bytes than asked: with 10 left and 4 written, the next pass
        // sends the remaining 6.
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw AtomicWriteError(target, "cannot write the temporary file", errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // the rename has happened; a failure here cannot be undone and is not reported
    ::close(fd);
}

}  // namespace

// The error number arrives by value, so clean-up calls during unwinding cannot change the one
// reported.
AtomicWriteError::AtomicWriteError(const fs::path& path, const std::string& what, int error_number)
    : std::runtime_error(what + " (" + path.string() + "): " + std::strerror(error_number)),
      error_number_(error_number) {}

void write_file_atomically(const fs::path& path, std::string_view content, mode_t mode) {
    const fs::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw AtomicWriteError(folder, "cannot create the folder", ec.value());
    }

    int fd = -1;
    fs::path temp_path;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp_path = folder / fitting_file_name(".", path.filename().string(), "." + random_part() + ".tmp");
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only a name collision is retried, for at most 101 tries; other errors throw at once.
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
            throw AtomicWriteError(path, "cannot create the temporary file", errno);
        }
    }
    TempFile temp(temp_path, fd);

    write_all(temp.fd(), content, path);
    // Without this flush, a crash after the rename could leave the target's name on incomplete
    // data.
    if (::fsync(temp.fd()) != 0) throw AtomicWriteError(path, "cannot flush the temporary file", errno);
    ::fchmod(temp.fd(), mode);
    if (temp.close() != 0) throw AtomicWriteError(path, "cannot close the temporary file", errno);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) {
        throw AtomicWriteError(path, "cannot rename the temporary file over the target", errno);
    }
    temp.commit();
    ::chmod(path.c_str(), mode);
    sync_folder(folder);
}

}  // namespace tindrel::core
