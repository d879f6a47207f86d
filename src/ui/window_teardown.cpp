/*
 * Runs the shut-down steps in the given order; the phase name alone decides whether a failure is
 * logged and passed over or leaves the function.
 */
#include "ui/window_teardown.h"

#include <exception>
#include <string>

#include "core/logging.h"

namespace tindrel::ui {

void run_teardown(const std::vector<TeardownStep>& steps, const TeardownFault& fault) {
    for (const TeardownStep& step : steps) {
        if (step.phase.empty()) {
            step.run();
            continue;
        }
        try {
            // Inside the try, so an injected failure is logged like a real one; the step itself is
            // then skipped.
            if (fault) fault(step.phase);
            step.run();
        } catch (...) {
            core::log_quietly(spdlog::level::err, "failed during window teardown phase=" + std::string(step.phase) +
                                                      "\n" + core::exception_trace(std::current_exception()));
        }
    }
}

}  // namespace tindrel::ui
