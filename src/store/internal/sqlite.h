#pragma once

// A thin RAII layer over the SQLite C API: one connection, prepared statements with bound
// parameters, and transactions that roll back unless committed. Failures raise SqliteError.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tindrel::store::internal {

// The version text of the SQLite library the program runs with ("3.53.0").
std::string sqlite_library_version();

// One prepared statement. Parameters are bound by position (from 1); columns are read by
// position or by name.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t>) Statement& bind(int index, T value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::nullopt_t);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, std::nullopt);
    }

    template <typename... Args>
    Statement& bind_all(const Args&... args) {
        [[maybe_unused]] int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances to the next row: true when a row is available, false when done.
    bool step();
    // Runs a statement that returns no rows (or ignores them).
    void run();
    void reset();

    bool is_null(int column) const;
    bool is_null(std::string_view column) const { return is_null(index_of(column)); }
    std::int64_t get_int64(int column) const;
    std::int64_t get_int64(std::string_view column) const { return get_int64(index_of(column)); }
    double get_double(int column) const;
    double get_double(std::string_view column) const { return get_double(index_of(column)); }
    std::string get_text(int column) const;
    std::string get_text(std::string_view column) const { return get_text(index_of(column)); }
    std::optional<std::int64_t> get_optional_int64(std::string_view column) const;
    std::optional<double> get_optional_double(std::string_view column) const;
    std::optional<std::string> get_optional_text(std::string_view column) const;

    int index_of(std::string_view column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    // Column names to positions; looked up by view, so reading a column by name allocates nothing.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    mutable std::unordered_map<std::string, int, NameHash, std::equal_to<>> names_;
};

// One SQLite connection, opened in serialized threading mode so any thread may use it.
class Connection {
public:
    explicit Connection(const std::filesystem::path& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool is_open() const { return db_ != nullptr; }
    void close();

    // Runs one or more statements that take no parameters (fixed program text only).
    void exec(std::string_view sql);

    template <typename... Args>
    Statement query(std::string_view sql, const Args&... args) {
        Statement statement(handle(), sql);
        statement.bind_all(args...);
        return statement;
    }

    template <typename... Args>
    void run(std::string_view sql, const Args&... args) {
        query(sql, args...).run();
    }

    int changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    sqlite3* handle() const;

private:
    sqlite3* db_ = nullptr;
};

// A write transaction (BEGIN IMMEDIATE): committed by commit(), rolled back on destruction
// otherwise, so an exception anywhere inside leaves nothing behind.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    Connection& connection_;
    bool done_ = false;
};

}  // namespace tindrel::store::internal
