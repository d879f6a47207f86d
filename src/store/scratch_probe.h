#pragma once

// A check that SQLite works in a folder: one short write and read on a scratch file.

#include <filesystem>
#include <string>

namespace tindrel::store {

struct ScratchProbe {
    std::string sqlite_version;  // of the SQLite library the program runs with
    std::string value;           // the value read back ("ok")
};

// Opens `file` (creating it), creates the table probe (value TEXT NOT NULL) when missing, deletes
// its rows, inserts "ok", reads it back and commits, then closes the connection and removes the
// file (and its journal), also when a step fails. A failing step raises SqliteError naming the
// step and the file.
ScratchProbe probe_scratch_database(const std::filesystem::path& file);

}  // namespace tindrel::store
