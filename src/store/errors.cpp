/*
 * Builds the messages of the store's exceptions and keeps the facts behind them as members, so
 * that callers can react without parsing text. A newer database is reported as a special case of
 * one that cannot be opened, and a handler for the latter catches both.
 */
#include "store/errors.h"

#include "core/constants.h"
#include "speakers/voiceprint.h"

namespace tindrel::store {

namespace {

// An empty revision means the record is gone, giving for example "expected 3, actual deleted."
std::string actual_label(const std::optional<std::int64_t>& actual) {
    return actual ? std::to_string(*actual) : std::string("deleted");
}

}  // namespace

SqliteError::SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

DatabaseOpenError::DatabaseOpenError(std::filesystem::path path, const std::string& reason)
    : std::runtime_error("Cannot open the transcript database " + path.string() + ": " + reason),
      path_(std::move(path)) {}

// stored_version is copied into the message first and moved into the member afterwards, since the
// base class is initialised before the members.
NewerDatabaseError::NewerDatabaseError(std::filesystem::path path, std::string stored_version)
    : DatabaseOpenError(std::move(path), std::string("it was written by a newer version of ") +
                                             core::APP_NAME + " (voiceprint schema version " +
                                             stored_version + ", this version reads " +
                                             speakers::EMBEDDING_VERSION + "); the file was left unchanged."),
      stored_version_(std::move(stored_version)) {}

RevisionConflictError::RevisionConflictError(std::string resource_name, std::int64_t id,
                                             std::int64_t expected, std::optional<std::int64_t> actual)
    : std::runtime_error(resource_name + " " + std::to_string(id) + " revision conflict: expected " +
                         std::to_string(expected) + ", actual " + actual_label(actual) + "."),
      resource(std::move(resource_name)),
      record_id(id),
      expected_revision(expected),
      actual_revision(actual) {}

}  // namespace tindrel::store
