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
#include "settings/internal/settings_lock.h"
#include "settings/internal/settings_read.h"

namespace tindrel::settings {

using namespace tindrel::core;

namespace fs = std::filesystem;

namespace {

std::string lock_error_text(const fs::path& lock_file, const std::string& what, int error_number) {
    std::string text = what + " (" + lock_file.string() + ")";
    if (error_number != 0) text += ": " + std::string(std::strerror(error_number));
    return text;
}

// The bytes of a regular file of at most MAX_SETTINGS_FILE_BYTES; absent for anything else.
std::optional<std::string> read_small_regular_file(const fs::path& path) {
    struct stat status {};
    // Only a regular file is made owner-only: a device or FIFO in its place keeps its mode.
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::chmod(path.c_str(), 0600);

    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    if (::fstat(fd.get(), &status) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode)) {
        core::log_quietly(spdlog::level::warn,
                          "The settings file " + path.string() +
                              " is not a regular file; it is not read and the defaults are used");
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > MAX_SETTINGS_FILE_BYTES) {
        core::log_quietly(spdlog::level::warn,
                          "The settings file " + path.string() + " holds " + std::to_string(status.st_size) +
                              " bytes, more than a settings file can; it is not read and the defaults are used");
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (true) {
        // The file may have grown since fstat(); read one byte past the limit to notice.
        if (filled == text.size()) {
            if (text.size() > MAX_SETTINGS_FILE_BYTES) return std::nullopt;
            text.resize(std::min<std::size_t>(text.size() + 4096, MAX_SETTINGS_FILE_BYTES + 1));
        }
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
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
        const auto text = read_small_regular_file(path);
        if (!text) return {};
        auto document = SettingsDocument::parse(*text);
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
    SettingsDocument document = read_settings_document(path);
    if (change(document)) write_settings_document(path, document);
}

}  // namespace tindrel::settings
