/*
 * Wraps the SQLite C interface in owning objects that turn error codes into SqliteError. A
 * Connection owns the database handle, a Statement owns one prepared query, and a Transaction
 * rolls back unless it was committed. A statement is bound, stepped row by row and read between
 * steps; to run it again it must be reset and bound anew. Transactions work through their
 * connection, which has to outlive them.
 */
#include "store/internal/sqlite.h"

#include <sqlite3.h>

#include <limits>

namespace tindrel::store::internal {

namespace {

// Must be called before another call on the same connection replaces its error state. With no
// connection the text comes from the code alone.
[[noreturn]] void raise(sqlite3* db, int code) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
    throw SqliteError(extended, message != nullptr ? message : "SQLite error");
}

}  // namespace

std::string sqlite_library_version() {
    return sqlite3_libversion();
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), stmt_(nullptr) {
    if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
    // The length is passed on as an int, so a longer text would be cut or turn negative in the
    // cast.
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw SqliteError(SQLITE_TOOBIG, "statement too long");
    }
    // The length is given explicitly because a string_view need not end in a null character.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so cleanup has to happen here;
        // finalizing a null statement does nothing.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        raise(db_, rc);
    }
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), names_(std::move(other.names_)) {
    // Leaves the source without a statement, so only the new owner finalizes it.
    other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) raise(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    const int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) raise(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // An empty view may have no buffer at all, which SQLite would bind as NULL instead of ''.
    const char* data = value.data() != nullptr ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may disappear
    // before the statement is stepped.
    const int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) raise(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) raise(db_, rc);
    return *this;
}

// True means a row is ready to read, false that the statement has finished; anything else,
// including a busy database, throws.
bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(db_, rc);
}

void Statement::run() {
    while (step()) {
    }
}

// SQLite keeps bindings across a reset. Clearing them means a parameter that is not bound again
// reads as NULL instead of its previous value. The reset's return code only repeats a failure that
// step has already thrown.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::get_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::get_double(int column) const {
    return sqlite3_column_double(stmt_, column);
}

// The text is fetched before its byte count, since fetching may convert the value and change its
// length. NULL becomes an empty string, so callers that must tell them apart use is_null or
// get_optional_text.
std::string Statement::get_text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::int64_t> Statement::get_optional_int64(std::string_view column) const {
    const int index = index_of(column);
    if (is_null(index)) return std::nullopt;
    return get_int64(index);
}

std::optional<double> Statement::get_optional_double(std::string_view column) const {
    const int index = index_of(column);
    if (is_null(index)) return std::nullopt;
    return get_double(index);
}

std::optional<std::string> Statement::get_optional_text(std::string_view column) const {
    const int index = index_of(column);
    if (is_null(index)) return std::nullopt;
    return get_text(index);
}

int Statement::index_of(std::string_view column) const {
    if (names_.empty()) {
        const int count = sqlite3_column_count(stmt_);
        // Filled on the first lookup by name and reused for later rows. Where two columns share a
        // name, the first keeps it.
        for (int i = 0; i < count; ++i) names_.emplace(sqlite3_column_name(stmt_, i), i);
    }
    const auto found = names_.find(column);
    if (found == names_.end()) throw SqliteError(SQLITE_RANGE, "No such column: " + std::string(column));
    return found->second;
}

Connection::Connection(const std::filesystem::path& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.string().c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually supplies a handle even when opening fails. The message is copied before
        // that handle is closed, because it belongs to the handle.
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError(rc, message);
    }
    sqlite3_extended_result_codes(db_, 1);
    // A statement waits this long for another connection's lock before failing as busy.
    sqlite3_busy_timeout(db_, 5000);
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (db_ != nullptr) {
        // With statements still open, close_v2 defers the actual release until the last one is
        // finalized. Clearing the pointer makes a second close harmless.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

sqlite3* Connection::handle() const {
    if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
    return db_;
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec needs text ending in a null character, which a string_view does not promise.
    const std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // Copied first, as the buffer from sqlite3_exec has to be freed before throwing.
        const std::string message = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(sqlite3_extended_errcode(db_), message);
    }
}

int Connection::changes() const {
    return sqlite3_changes(handle());
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(handle());
}

bool Connection::in_transaction() const {
    // SQLite switches autocommit off between BEGIN and the end of the transaction.
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

Transaction::Transaction(Connection& connection) : connection_(connection) {
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not
    // halfway through the work. SQLite refuses a BEGIN inside an open transaction, so these
    // objects cannot be nested.
    connection_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // Some errors make SQLite roll back by itself; asking the connection first avoids a second
    // ROLLBACK, which would fail.
    if (!done_ && connection_.in_transaction()) {
        try {
            connection_.exec("ROLLBACK");
        } catch (...) {
            // Nothing more can be done here; SQLite undoes an unfinished transaction on close anyway.
        }
    }
}

void Transaction::commit() {
    connection_.exec("COMMIT");
    // Set only after COMMIT succeeds, so a failed commit still leads to a rollback in the
    // destructor.
    done_ = true;
}

}  // namespace tindrel::store::internal
