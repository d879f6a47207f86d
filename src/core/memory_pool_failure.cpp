/*
 * Decides whether an exception points to a worker pool short of memory, first by its type and then
 * by words in its message.
 */
#include "core/memory_pool_failure.h"

#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/text.h"

namespace tindrel::core {

bool is_memory_pool_failure(const std::exception& error) {
    if (dynamic_cast<const BrokenPoolError*>(&error) != nullptr) return true;
    // Lower-cased once, so the parts below must be written in lower case.
    const std::string text = ascii_lower(error.what());
    const auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
    return has("brokenprocesspool") || (has("process pool") && has("terminated")) || has("killed") ||
           has("out of memory") || has("cannot allocate memory");
}

}  // namespace tindrel::core
