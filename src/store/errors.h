#pragma once

// The errors the transcript store raises besides the standard invalid-argument and runtime ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tindrel::store {

// A failed SQLite call, with SQLite's (extended) result code and message.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message);
    int code() const { return code_; }

private:
    int code_;
};

// The database file could not be opened or brought up to date. The message names the file; the
// cause (a SqliteError, a filesystem error, ...) is nested (std::rethrow_if_nested).
class DatabaseOpenError : public std::runtime_error {
public:
    DatabaseOpenError(std::filesystem::path path, const std::string& reason);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The file's speakers were written by a newer version of the program, which the store cannot
// read back without forgetting them; it refuses the file and leaves it untouched.
class NewerDatabaseError : public DatabaseOpenError {
public:
    NewerDatabaseError(std::filesystem::path path, std::string stored_version);
    const std::string& stored_version() const { return stored_version_; }

private:
    std::string stored_version_;
};

// An edit whose expected revision no longer matches the stored one.
class RevisionConflictError : public std::runtime_error {
public:
    RevisionConflictError(std::string resource, std::int64_t record_id, std::int64_t expected_revision,
                          std::optional<std::int64_t> actual_revision);

    std::string resource;  // "Utterance" or "Dialog summary"
    std::int64_t record_id;
    std::int64_t expected_revision;
    std::optional<std::int64_t> actual_revision;  // absent when the record no longer exists
};

}  // namespace tindrel::store
