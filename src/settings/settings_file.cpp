#include "settings/settings_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/child_process.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "settings/internal/settings_lock.h"
#include "settings/internal/settings_read.h"
#include "settings/internal/unreadable_file.h"

namespace tindrel::settings {

using namespace tindrel::core;

namespace fs = std::filesystem;

namespace {

std::string lock_error_text(const fs::path& lock_file, const std::string& what, int error_number) {
    std::string text = what + " (" + lock_file.string() + ")";
    if (error_number != 0) text += ": " + std::string(std::strerror(error_number));
    return text;
}

// What is at the settings path: no file to read (missing, or no regular file), the text of a
// regular file, or a regular file that cannot be read and why.
struct FileText {
    std::optional<std::string> text;
    std::optional<std::string> unreadable;
};

FileText unreadable_because(std::string why) {
    return FileText{.text = std::nullopt, .unreadable = std::move(why)};
}

// The bytes of a regular file of at most MAX_SETTINGS_FILE_BYTES.
FileText read_small_regular_file(const fs::path& path) {
    struct stat status {};
    // Only a regular file is made owner-only: a device or FIFO in its place keeps its mode.
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::chmod(path.c_str(), 0600);

    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        // Something is there; only a regular file is kept aside before a save replaces it.
        if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
        return unreadable_because(std::string("it cannot be opened: ") + std::strerror(errno));
    }
    if (::fstat(fd.get(), &status) != 0) return unreadable_because(std::strerror(errno));
    if (!S_ISREG(status.st_mode)) {
        core::log_quietly(spdlog::level::warn,
                          "The settings file " + path.string() +
                              " is not a regular file; it is not read and the defaults are used");
        return {};
    }
    if (static_cast<std::uintmax_t>(status.st_size) > MAX_SETTINGS_FILE_BYTES) {
        return unreadable_because("it holds " + std::to_string(status.st_size) +
                                  " bytes, more than a settings file can");
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (true) {
        // The file may have grown since fstat(); read one byte past the limit to notice.
        if (filled == text.size()) {
            if (text.size() > MAX_SETTINGS_FILE_BYTES) {
                return unreadable_because("it grew beyond the bytes a settings file can hold");
            }
            text.resize(std::min<std::size_t>(text.size() + 4096, MAX_SETTINGS_FILE_BYTES + 1));
        }
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return unreadable_because(std::string("it cannot be read: ") + std::strerror(errno));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return FileText{.text = std::move(text), .unreadable = std::nullopt};
}

bool only_blanks(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The document of the file, or why the regular file there gives none. An empty file (or one of
// blanks only) holds nothing to keep and counts as an empty document.
FileText read_settings_text(const fs::path& path, std::optional<SettingsDocument>& document) {
    FileText file = read_small_regular_file(path);
    if (!file.text) return file;
    if (only_blanks(*file.text)) {
        document.emplace();
        return file;
    }
    document = SettingsDocument::parse(*file.text);
    if (!document) {
        file.unreadable =
            core::is_valid_utf8(*file.text) ? "it is not one JSON object" : "it is not UTF-8 text";
    }
    return file;
}

}  // namespace

SettingsLockError::SettingsLockError(const fs::path& lock_file, const std::string& what, int error_number)
    : std::runtime_error(lock_error_text(lock_file, what, error_number)) {}

fs::path settings_path() {
    return data_dir() / SETTINGS_FILE_NAME;
}

fs::path settings_path_or_default(const std::optional<fs::path>& path) {
    return path ? *path : settings_path();
}

fs::path settings_lock_path(const fs::path& settings_file) {
    fs::path lock = settings_file;
    lock += ".lock";
    return lock;
}

SettingsDocument read_settings_document(const fs::path& path) {
    try {
        std::optional<SettingsDocument> document;
        const FileText file = read_settings_text(path, document);
        if (file.unreadable) {
            core::log_quietly(
                spdlog::level::warn,
                "The settings file " + path.string() + " cannot be read (" + *file.unreadable +
                    "); the defaults are used, and the file is kept beside it under a name of its"
                    " own before anything new is written there");
        }
        return document ? std::move(*document) : SettingsDocument();
    } catch (...) {
        // Out of memory on a huge value, say: a load never fails.
        return {};
    }
}

void write_settings_document(const fs::path& path, const SettingsDocument& document) {
    write_file_atomically(path, document.text(), 0600);
}

void update_settings_file(const fs::path& path, const std::function<bool(SettingsDocument&)>& change) {
    const internal::SettingsFileLock lock(path);
    std::optional<SettingsDocument> read;
    // Judged afresh under the lock: a file mended since it was last read stays where it is.
    const FileText file = read_settings_text(path, read);
    SettingsDocument document = read ? std::move(*read) : SettingsDocument();
    if (!change(document)) return;
    // What the user wrote in an unreadable file is kept aside, never written over.
    if (file.unreadable) internal::keep_unreadable_settings_file(path);
    write_settings_document(path, document);
}

}  // namespace tindrel::settings
