/*
 * Checks write access with the process's effective ids and uses that check to give a writable
 * database's journal companions their write permission back.
 */
#include "store/internal/journal_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/logging.h"

namespace tindrel::store::internal {

namespace fs = std::filesystem;

bool writable(const fs::path& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

void restore_journal_file_permissions(const fs::path& database) {
    struct stat database_status {};
    if (::stat(database.c_str(), &database_status) != 0 || !S_ISREG(database_status.st_mode)) return;
    if (!writable(database)) return;
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path companion = database;
        companion += suffix;
        struct stat status {};
        // lstat does not follow symbolic links, so a link under the companion's name fails the
        // regular-file test and is left alone, as is a missing file.
        if (::lstat(companion.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (status.st_uid != ::geteuid() || writable(companion)) continue;
        // The mask keeps only the read and write bits: a database file with mode 0755 gives 0644.
        const mode_t mode = database_status.st_mode & 0666;
        if (::chmod(companion.c_str(), mode) == 0) {
            core::log_quietly(
                spdlog::level::info,
                "the database's journal file was read-only and is writable again path=" + companion.string());
        }
    }
}

}  // namespace tindrel::store::internal
