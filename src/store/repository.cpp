#include <chrono>
#include <cmath>
#include <filesystem>

#include <sqlite3.h>

#include "core/numbers.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/constants.h"
#include "store/internal.h"
#include "store/sqlite.h"
#include "store/transcript_repository.h"

namespace tindrel::store {

namespace {

std::string actual_label(const std::optional<std::int64_t>& actual) {
    return actual ? std::to_string(*actual) : std::string("deleted");
}

}  // namespace

RevisionConflictError::RevisionConflictError(std::string resource_name, std::int64_t id,
                                             std::int64_t expected, std::optional<std::int64_t> actual)
    : std::runtime_error(resource_name + " " + std::to_string(id) + " revision conflict: expected " +
                         std::to_string(expected) + ", actual " + actual_label(actual) + "."),
      resource(std::move(resource_name)),
      record_id(id),
      expected_revision(expected),
      actual_revision(actual) {}

TranscriptRepository::TranscriptRepository(std::optional<std::filesystem::path> path)
    : path_(path ? std::move(*path) : core::database_path()) {
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
    connection_ = std::make_unique<Connection>(path_);
    // Foreign keys are a per-connection setting and cannot change inside a transaction.
    connection_->exec("PRAGMA foreign_keys=ON");
    initialize();
}

TranscriptRepository::~TranscriptRepository() = default;

std::unique_lock<std::mutex> TranscriptRepository::take_lock() {
    return std::unique_lock<std::mutex>(lock_);
}

Connection& TranscriptRepository::db() {
    if (!connection_ || !connection_->is_open()) {
        throw SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
    }
    return *connection_;
}

void TranscriptRepository::close() {
    auto lock = take_lock();
    if (connection_) connection_->close();
}

std::optional<std::string> TranscriptRepository::_get_metadata_locked(std::string_view key) {
    auto row = db().query("SELECT value FROM app_metadata WHERE key = ?", key);
    if (!row.step()) return std::nullopt;
    return row.get_text(0);
}

void TranscriptRepository::_set_metadata_locked(std::string_view key, std::string_view value) {
    db().run(
        "INSERT INTO app_metadata (key, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, value, detail::now());
}

void TranscriptRepository::_require_dialog_locked(std::int64_t dialog_id) {
    auto row = db().query("SELECT 1 FROM dialog WHERE id = ?", dialog_id);
    if (!row.step()) throw std::invalid_argument("Dialog does not exist: " + std::to_string(dialog_id));
}

namespace detail {

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string default_speaker_name(std::int64_t speaker_id) {
    return std::string(DEFAULT_SPEAKER_NAME_PREFIX) + std::to_string(speaker_id);
}

bool is_default_speaker_name(std::int64_t speaker_id, std::string_view name) {
    return name == default_speaker_name(speaker_id);
}

double next_updated_at(double stored) {
    return std::max(now(), stored + 0.000001);
}

std::string normalize_title(std::string_view title) {
    const std::string_view stripped = core::strip_blanks(title);
    if (stripped.empty()) throw std::invalid_argument("Dialog title cannot be empty.");
    return std::string(stripped);
}

std::string normalize_editable_text(std::string_view text, std::string_view field_name,
                                    long long max_length) {
    const std::string_view stripped = core::strip_blanks(text);
    const std::string name(field_name);
    if (stripped.empty()) throw std::invalid_argument(name + " cannot be empty.");
    if (stripped.find('\0') != std::string_view::npos) {
        throw std::invalid_argument(name + " cannot contain NUL characters.");
    }
    if (core::code_point_count(stripped) > static_cast<std::size_t>(max_length)) {
        throw std::invalid_argument(name + " is too long: maximum is " + std::to_string(max_length) +
                                    " characters.");
    }
    return std::string(stripped);
}

void check_expected_revision(const std::optional<std::int64_t>& expected_revision) {
    if (expected_revision && *expected_revision < 1) {
        throw std::invalid_argument("Expected revision must be at least 1.");
    }
}

bool has_values(const std::optional<core::Voiceprint>& vector) {
    return vector && !vector->empty();
}

}  // namespace detail

}  // namespace tindrel::store
