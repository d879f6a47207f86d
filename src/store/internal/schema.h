#pragma once

// The database's tables and indexes, and the migrations that bring a file written by an older
// version up to date.

#include "store/internal/sqlite.h"

namespace tindrel::store::internal {

// Inside the caller's transaction: creates the missing tables, adds the columns older versions
// lacked, back-fills edit times, forgets speakers built with another voiceprint version, copies
// speaker voiceprints to utterance voiceprints, moves utterances from before dialogs into one
// dialog, and creates the missing indexes.
void migrate_schema_locked(Connection& db);

}  // namespace tindrel::store::internal
