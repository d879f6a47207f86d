#pragma once

// The database's tables and indexes, and the migrations that bring a file written by an older
// version up to date.

#include <filesystem>
#include <string_view>

#include "store/internal/sqlite.h"

namespace tindrel::store::internal {

// True when a stored voiceprint schema version is a later one than this program's (dotted
// numbers compared in order); texts that are not versions are not newer.
bool is_newer_voiceprint_version(std::string_view stored);

// Throws NewerDatabaseError when the file's speakers were written by a newer version. Only reads;
// run it before anything writes to the file (the journal mode included).
void refuse_newer_database(Connection& db, const std::filesystem::path& path);

// Inside the caller's transaction: creates the missing tables, adds the columns older versions
// lacked, back-fills edit times, forgets speakers built with another voiceprint version, copies
// speaker voiceprints to utterance voiceprints, moves utterances from before dialogs into one
// dialog, and creates the missing indexes.
void migrate_schema_locked(Connection& db);

}  // namespace tindrel::store::internal
