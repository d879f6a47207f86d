/*
 * Names, creates, writes and either keeps or removes one export file. create() tries numbered
 * names until an exclusive open succeeds, write() sends bytes through the descriptor, and finish()
 * closes it and marks the file as kept. Until that mark is set, the destructor deletes the file,
 * but only if the path still leads to the device and inode recorded at creation.
 */
#include "exports/internal/export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/local_time.h"
#include "core/text.h"
#include "exports/export_formats.h"
#include "exports/file_names.h"

namespace tindrel::exports::internal {

namespace {

[[noreturn]] void throw_file_error(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

// The longest start of `text` of at most `bytes` bytes that ends at a character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        core::decode_code_point(text, pos, length);
        // A character that would cross the limit is left out whole: two 2-byte letters cut to 3
        // bytes leave one letter.
        if (pos + length > bytes) break;
        pos += length;
        end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim_dots_and_underscores_at_end(std::string_view text) {
    while (!text.empty() && (text.back() == '.' || text.back() == '_')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Joins head, suffix, time stamp, counter and extension; only the head gives way when the name is
// too long. Title "Чат" with suffix "_Саммери" gives head "Чат" and kept suffix "_Саммери".
std::string export_file_name(const ExportFileName& name, int counter) {
    const std::string_view extension = format_extension(name.export_format);
    // The safe form of title and suffix together, split again into the title's part and the
    // suffix's, so that a cut shortens the title only.
    const std::string whole = safe_filename(std::string(name.title) + std::string(name.suffix));
    std::string kept_suffix;
    std::string_view head = whole;
    if (!name.suffix.empty()) {
        const std::string suffix = safe_filename(name.suffix);
        // The title left nothing of its own, as "?" does, so the name starts with the suffix and
        // has no "_" before it.
        if (whole == suffix) {
            head = {};
            kept_suffix = suffix;
        } else if (whole.size() > suffix.size() + 1 && whole.ends_with("_" + suffix)) {
            head = std::string_view(whole).substr(0, whole.size() - suffix.size() - 1);
            kept_suffix = "_" + suffix;
        }
    }
    // Without an export time the clock is read on each call, so the stamp can change between two
    // tries of create().
    const std::string stamp = name.exported_at ? core::local_time_text(*name.exported_at, "%Y%m%d_%H%M%S")
                                               : core::local_time_now_text("%Y%m%d_%H%M%S");
    std::string tail = kept_suffix + "_" + stamp;
    if (counter > 1) tail += "-" + std::to_string(counter);
    tail += extension;
    if (head.size() + tail.size() > MAX_FILE_NAME_BYTES) {
        // The sizes are unsigned, so the comparison keeps the subtraction from wrapping round.
        const std::size_t room = MAX_FILE_NAME_BYTES > tail.size() ? MAX_FILE_NAME_BYTES - tail.size() : 0;
        head = trim_dots_and_underscores_at_end(cut_at_character(head, room));
        if (head.empty() && kept_suffix.empty()) head = "dialog";
        // With the head cut away entirely, the "_" that joined it to the suffix would otherwise
        // begin the name.
        if (head.empty() && kept_suffix.starts_with('_')) tail.erase(0, 1);
    }
    return std::string(head) + tail;
}

ExportFile ExportFile::create(const std::filesystem::path& folder, const ExportFileName& name) {
    for (int counter = 1;; ++counter) {
        std::filesystem::path candidate = folder / export_file_name(name, counter);
        // O_EXCL also refuses a link of that name, dangling or not; O_NOFOLLOW says so twice.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return ExportFile(std::move(candidate), core::UniqueFd(fd));
        // Only a taken name leads to the next counter; other errors, such as a missing folder,
        // would fail for each number and end the loop.
        if (errno != EEXIST) throw_file_error("Cannot create the export file", candidate, errno);
    }
}

ExportFile::ExportFile(std::filesystem::path path, core::UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)) {
    struct stat own {};
    if (::fstat(fd_.get(), &own) != 0) {
        // A constructor that throws gets no destructor call, so the new file is removed here.
        // errno is saved first because closing and unlinking may change it.
        const int error = errno;
        fd_.reset();
        ::unlink(path_.c_str());
        throw_file_error("Cannot create the export file", path_, error);
    }
    device_ = own.st_dev;
    inode_ = own.st_ino;
}

ExportFile::ExportFile(ExportFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      device_(other.device_),
      inode_(other.inode_),
      kept_(other.kept_) {
    // The moved-from object must not delete the file that now belongs to the new one.
    other.kept_ = true;
}

ExportFile::~ExportFile() {
    fd_.reset();
    if (!kept_) remove_own_file();
}

void ExportFile::remove_own_file() const {
    struct stat named {};
    // lstat looks at the name itself, so a link put in its place does not match and stays.
    if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
}

void ExportFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_file_error("Cannot write the export file", path_, errno);
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::filesystem::path ExportFile::finish() {
    // A close can report a failed write-back (full disk on a network file system).
    if (::close(fd_.release()) != 0 && errno != EINTR) {
        const int error = errno;
        throw_file_error("Cannot write the export file", path_, error);
    }
    // Set only after the close succeeded; if it throws, the destructor still removes the file.
    kept_ = true;
    return path_;
}

}  // namespace tindrel::exports::internal
