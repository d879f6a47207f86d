#pragma once

// Rows of the database as the shared records the store hands out; the store is their only builder.

#include <cstdint>
#include <set>
#include <string_view>

#include "core/records.h"
#include "store/internal/sqlite.h"

namespace tindrel::store::internal {

// The SELECT lists (and joins) that the builders below read; callers append WHERE and ORDER BY.
// An utterance's speaker is resolved one link deep.
extern const char* const UTTERANCE_SELECT;
extern const char* const DIALOG_SELECT;
extern const char* const DIALOG_SUMMARY_SELECT;

// Utterance rows whose `source` is neither "self" nor "remote" (older or damaged files) are shown
// as "remote" with their text; this logs each such row once per store.
class UnknownSourceLog {
public:
    void note(std::int64_t utterance_id, std::string_view stored_source);

private:
    std::set<std::int64_t> logged_;
};

core::Utterance utterance_from_row(const Statement& row, UnknownSourceLog& unknown_sources);
core::DialogSummary dialog_from_row(const Statement& row);
core::DialogSummaryResult dialog_summary_from_row(const Statement& row);

// Throws std::invalid_argument "Dialog does not exist: {id}" when there is no such dialog.
void require_dialog_locked(Connection& db, std::int64_t dialog_id);
// Rows just written, read back; a missing one is a runtime error naming it.
core::DialogSummary read_dialog_locked(Connection& db, std::int64_t dialog_id);
core::Utterance read_utterance_locked(Connection& db, std::int64_t utterance_id,
                                      UnknownSourceLog& unknown_sources);
core::DialogSummaryResult read_dialog_summary_locked(Connection& db, std::int64_t summary_id);

}  // namespace tindrel::store::internal
