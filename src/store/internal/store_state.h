#pragma once

// What the operations of a TranscriptRepository share: its one connection and its one lock.

#include <filesystem>
#include <memory>
#include <mutex>

#include "store/internal/records_from_rows.h"
#include "store/internal/sqlite.h"
#include "store/transcript_repository.h"

namespace tindrel::store {

struct TranscriptRepository::State {
    std::filesystem::path path;
    std::unique_ptr<internal::Connection> connection;
    std::mutex lock;  // not re-entrant: no operation calls another one while holding it
    internal::UnknownSourceLog unknown_sources;

    std::unique_lock<std::mutex> take_lock() { return std::unique_lock<std::mutex>(lock); }
    // The open connection; a closed store fails every operation with SqliteError.
    internal::Connection& db();
};

}  // namespace tindrel::store
