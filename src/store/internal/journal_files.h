#pragma once

// The write-ahead journal's companion files beside the database: NAME-wal and NAME-shm.

#include <filesystem>

namespace tindrel::store::internal {

// Whether this process may write the file, checked by the effective ids as the open of the
// database checks them.
bool writable(const std::filesystem::path& path);

// A connection that could only read the database (its file was read-only) leaves NAME-shm (and a
// NAME-wal it made) with the database file's read-only mode. Once the database is writable again,
// SQLite would still open them read-only and refuse every write with "attempt to write a readonly
// database". So, before the database is opened: when the database file is writable for this
// process, each companion file that this user owns and cannot write gets the database file's
// permission bits. They are never deleted or replaced: another connection may hold them, and
// the journal may hold committed writes.
void restore_journal_file_permissions(const std::filesystem::path& database);

}  // namespace tindrel::store::internal
