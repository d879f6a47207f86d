#pragma once

// The arithmetic of the import's adaptive worker limit: it starts at one unit in flight, grows by
// one after every successful unit up to the target, and after a memory failure falls below the
// level that failed and caps the target there. Also which errors count as memory failures and the
// texts those failures give.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tindrel::ui {

struct AdaptiveWorkers {
    // The most units that may run at once.
    int target = 1;
    // The current limit.
    int limit = 1;
    // The highest limit at which a unit succeeded.
    int last_stable = 1;
    // The most units in flight so far.
    int max_reached = 1;
};

// After a successful unit: the last stable limit becomes at least the limit, which grows by one
// while below the target (the most-in-flight count follows it).
AdaptiveWorkers after_media_turn_success(AdaptiveWorkers workers);

// After a memory failure at a limit above 1: max(1, min(last stable, limit - 1)) becomes the
// limit, the target and the last stable limit for the rest of the import.
AdaptiveWorkers after_memory_rollback(AdaptiveWorkers workers);

// The pool's broken-pool error, or an error whose text names a dead or memory-starved worker
// ("out of memory" among them).
bool is_memory_pool_failure(const std::exception_ptr& error);

// "Недостаточно памяти для распознавания выбранной моделью. ..." with the error text.
std::string memory_failure_message(std::string_view error_text);

// The memory available now in MB for log lines, or "None" when it cannot be read.
std::string available_memory_text();

// The soft guard's warning before `next_active_count` units would run at once; absent when that
// many already ran together, when unsafe counts are allowed, when the free memory is unknown or
// enough.
std::optional<std::string> media_submit_memory_warning(int next_active_count, int warmed_slots,
                                                       bool unsafe_allowed, std::optional<std::int64_t> available_mb,
                                                       std::int64_t required_mb, std::string_view model);

}  // namespace tindrel::ui
