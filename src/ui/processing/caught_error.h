#pragma once

// The kind of a caught error, as the controllers' completions tell a broken pool or a cancelled
// job from the job's own failure.

#include <exception>

namespace tindrel::ui {

// Whether a caught error is of the kind `Error` (or derived from it); false for none.
template <typename Error>
bool holds_error(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Error&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tindrel::ui
