#pragma once

// What the operations of a TranscriptRepository share: its one connection and its one lock.

#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>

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

    // Runs body(db) under the lock in one transaction, committed when the body returns and rolled
    // back when it throws; gives back what the body returns.
    template <typename Body>
    auto write(Body&& body) {
        const auto held = take_lock();
        internal::Connection& connection = db();
        internal::Transaction transaction(connection);
        if constexpr (std::is_void_v<std::invoke_result_t<Body&, internal::Connection&>>) {
            body(connection);
            transaction.commit();
        } else {
            auto result = body(connection);
            transaction.commit();
            return result;
        }
    }
};

}  // namespace tindrel::store
