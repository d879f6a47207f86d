/*
 * Rethrows the stored error so that the catch clauses can sort it; the pointer must not be null.
 */
#include "core/exception_text.h"

namespace tindrel::core {

std::string exception_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tindrel::core
