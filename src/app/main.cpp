// The one executable: a packaged build first runs its start-up step (in workers too); then a
// worker process runs its job loop and nothing else, and any other start runs the command line
// (which may open the window).
#include <exception>
#include <iostream>

#include "app/command_line.h"
#include "app/packaged_startup.h"
#include "app/worker_jobs.h"
#include "core/logging.h"
#include "core/worker/worker_main.h"

int main(int argc, char** argv) {
    try {
        tindrel::app::run_packaged_startup();
    } catch (...) {
        // A process whose start-up step fails does not start.
        std::cerr << "tindrel: error: " << tindrel::core::exception_trace(std::current_exception()) << '\n';
        return tindrel::app::EXIT_FAILURE_STATUS;
    }
    if (tindrel::core::worker::is_worker_invocation(argc, argv)) {
        const auto registry = tindrel::app::worker_job_registry();
        return tindrel::core::worker::run_worker(argc, argv, registry);
    }
    return tindrel::app::main(argc, argv);
}
