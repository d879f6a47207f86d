#pragma once

// The window's shut-down as one list of steps run in order. A step with a phase name is guarded:
// when it raises, the failure is logged with its trace as "failed during window teardown
// phase=<name>" and the next step runs. A step without one is not: its failure ends the run (the
// window still closes). A fault seam lets a test make any phase fail.

#include <functional>
#include <string_view>
#include <vector>

namespace tindrel::ui {

struct TeardownStep {
    std::string_view phase;  // empty: unguarded
    std::function<void()> run;
};

// Called before each phase's step with the phase's name; a test makes it raise.
using TeardownFault = std::function<void(std::string_view phase)>;

// Runs the steps; rethrows the failure of an unguarded step.
void run_teardown(const std::vector<TeardownStep>& steps, const TeardownFault& fault = {});

}  // namespace tindrel::ui
