/*
 * Moves a file to a name that nothing holds yet, with no moment in which another file could be
 * overwritten. keep_unreadable_settings_file makes up the names and rename_without_replacing tries
 * each one: false asks for another name, while an exception ends the whole move.
 */
#include "settings/internal/unreadable_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/logging.h"
#include "core/random_id.h"
#include "core/wall_clock.h"

namespace tindrel::settings::internal {

namespace fs = std::filesystem;

namespace {

// Fresh names are random, so a taken one is tried again only a few times.
constexpr int NAME_ATTEMPTS = 8;

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int error_number) {
    throw fs::filesystem_error(what, from, to, std::error_code(error_number, std::generic_category()));
}

}  // namespace

bool rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // These two errors are taken to mean that the exclusive rename is not supported here, so the
    // link below takes over.
    if (errno != EINVAL && errno != ENOSYS) fail("cannot move the settings file aside", from, to, errno);
    // A file system without the exclusive rename: a new link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        fail("cannot move the settings file aside", from, to, errno);
    }
    // Until this succeeds the file has both names; on failure the new one is taken back, so the
    // file stays at `from`.
    if (::unlink(from.c_str()) != 0) {
        // Saved first, since the unlink() that follows may change errno.
        const int error_number = errno;
        ::unlink(to.c_str());
        fail("cannot move the settings file aside", from, to, error_number);
    }
    return true;
}

fs::path keep_unreadable_settings_file(const fs::path& path) {
    const std::string seconds = std::to_string(static_cast<long long>(core::wall_clock_seconds()));
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        fs::path aside = path;
        aside += ".corrupt-" + seconds + "-" + core::random_hex(8);
        // A taken name uses up one try; the next name differs only in its random part.
        if (!rename_without_replacing(path, aside)) continue;
        struct stat status {};
        // lstat() does not follow a symbolic link, so a link moved aside never passes the chmod()
        // on to its target.
        if (::lstat(aside.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::chmod(aside.c_str(), 0600);
        core::log_quietly(spdlog::level::warn, "The unreadable settings file " + path.string() +
                                                   " was moved aside to " + aside.string() +
                                                   "; a new settings file is begun");
        return aside;
    }
    fail("no free name to move the settings file aside", path, {}, EEXIST);
}

}  // namespace tindrel::settings::internal
