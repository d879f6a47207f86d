/*
 * Adjusts the number of import units allowed at once and words the memory messages. The limit
 * functions take the state by value and return the new one, so the caller must store the result.
 * Successes raise the limit step by step, and a memory failure lowers it together with the target,
 * which stops it from climbing back.
 */
#include "ui/processing/media_adaptive_workers.h"

#include <algorithm>

#include "core/memory_pool_failure.h"
#include "core/memory_probe.h"

namespace tindrel::ui {

// With target 3, limit 2 and last stable 1, the result is last stable 2 and limit 3.
AdaptiveWorkers after_media_turn_success(AdaptiveWorkers workers) {
    workers.last_stable = std::max(workers.last_stable, workers.limit);
    if (workers.limit < workers.target) {
        ++workers.limit;
        workers.max_reached = std::max(workers.max_reached, workers.limit);
    }
    return workers;
}

// Limit 4 with last stable 4 gives 3; limit 1 stays at 1.
AdaptiveWorkers after_memory_rollback(AdaptiveWorkers workers) {
    const int lowered = std::max(1, std::min(workers.last_stable, workers.limit - 1));
    workers.limit = lowered;
    workers.target = lowered;
    workers.last_stable = lowered;
    return workers;
}

bool is_memory_pool_failure(const std::exception_ptr& error) {
    if (!error) return false;
    // An exception_ptr can be inspected only by rethrowing it.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return core::is_memory_pool_failure(failure);
    } catch (...) {
        return false;
    }
}

std::string memory_failure_message(std::string_view error_text) {
    return "Недостаточно памяти для распознавания выбранной моделью. Уже сохранённые фразы останутся в диалоге. "
           "Подробности: " +
           std::string(error_text);
}

std::string available_memory_text() {
    const std::optional<std::int64_t> available = core::available_memory_mb();
    return available ? std::to_string(*available) : std::string("None");
}

std::optional<std::string> media_submit_memory_warning(int next_active_count, int warmed_slots,
                                                       bool unsafe_allowed, std::optional<std::int64_t> available_mb,
                                                       std::int64_t required_mb, std::string_view model) {
    if (unsafe_allowed || next_active_count <= warmed_slots || !available_mb) return std::nullopt;
    if (*available_mb >= required_mb) return std::nullopt;
    return "RAM guard предупреждает: " + std::string(model) + " требует примерно " + std::to_string(required_mb) +
           " MB свободной RAM, доступно " + std::to_string(*available_mb) + " MB.";
}

}  // namespace tindrel::ui
