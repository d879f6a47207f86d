// The store's frame: opening the file, the start-up sequence and closing.

#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

#include <sqlite3.h>

#include "core/logging.h"
#include "core/paths.h"
#include "store/internal/journal_files.h"
#include "store/internal/schema.h"
#include "store/internal/speaker_repairs.h"
#include "store/internal/store_state.h"
#include "store/transcript_repository.h"

namespace tindrel::store {

namespace {

// SQLite goes on with the file it opened when that file is removed or made read-only meanwhile,
// so nothing fails; but what the store held is gone with the file, or cannot be changed by the
// next start. The close names it in the log.
void log_lost_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error) {
        core::log_quietly(spdlog::level::err, "store file " + path.string() + " is gone at close");
    } else if (!internal::writable(path) && (errno == EACCES || errno == EROFS)) {
        core::log_quietly(spdlog::level::err, "store file " + path.string() + " is read-only at close");
    }
}

}  // namespace

internal::Connection& TranscriptRepository::State::db() {
    if (!connection || !connection->is_open()) {
        throw SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
    }
    return *connection;
}

TranscriptRepository::TranscriptRepository(std::optional<std::filesystem::path> path)
    : state_(std::make_unique<State>()) {
    state_->path = path ? std::move(*path) : core::database_path();
    try {
        if (state_->path.has_parent_path()) std::filesystem::create_directories(state_->path.parent_path());
        internal::restore_journal_file_permissions(state_->path);
        state_->connection = std::make_unique<internal::Connection>(state_->path);
        // SQLite opens a file it may not write for reading only, and its first read would leave
        // a read-only NAME-shm behind. The store writes at every start, so such a file is refused
        // before anything beside it is made or changed.
        if (sqlite3_db_readonly(state_->connection->handle(), "main") == 1) {
            throw SqliteError(SQLITE_READONLY,
                              "the file is read-only for this user and was left unchanged; make it "
                              "writable and start again");
        }
        // Foreign keys are a per-connection setting and cannot change inside a transaction.
        state_->connection->exec("PRAGMA foreign_keys=ON");
        initialize();
    } catch (const DatabaseOpenError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;  // stays what it is: memory recovery recognises it by its type
    } catch (const std::exception& error) {
        std::throw_with_nested(DatabaseOpenError(state_->path, error.what()));
    }
}

TranscriptRepository::~TranscriptRepository() = default;

const std::filesystem::path& TranscriptRepository::path() const {
    return state_->path;
}

void TranscriptRepository::initialize() {
    auto lock = state_->take_lock();
    internal::Connection& db = state_->db();
    // Before the journal mode, which rewrites the file's header: a refused file stays as it was.
    internal::refuse_newer_database(db, state_->path);
    db.exec("PRAGMA journal_mode=WAL");
    internal::Transaction transaction(db);
    internal::migrate_schema_locked(db);
    internal::SpeakerRepairs(db).repair_speaker_duplicates_locked();
    transaction.commit();
}

void TranscriptRepository::close() {
    auto lock = state_->take_lock();
    if (!state_->connection || !state_->connection->is_open()) return;
    log_lost_file(state_->path);
    state_->connection->close();
}

}  // namespace tindrel::store
