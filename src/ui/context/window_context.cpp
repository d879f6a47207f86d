/*
 * Runs a store action so that a std::exception ends here as a log line, a warning and false;
 * anything else thrown still reaches the caller.
 */
#include "ui/context/window_context.h"

#include <exception>

#include "core/logging.h"

namespace tindrel::ui {

bool WindowContext::run_store_action(std::string_view what, const std::function<void()>& action) const {
    try {
        action();
        return true;
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string(what) + ": " + error.what());
        popups.show_warning(error.what());
        return false;
    }
}

}  // namespace tindrel::ui
