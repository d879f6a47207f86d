// The one executable: a worker process runs its job loop and nothing else; any other start runs
// the command line (which may open the window).
#include "app/command_line.h"
#include "app/worker_jobs.h"
#include "core/worker/worker_main.h"

int main(int argc, char** argv) {
    if (tindrel::core::worker::is_worker_invocation(argc, argv)) {
        const auto registry = tindrel::app::worker_job_registry();
        return tindrel::core::worker::run_worker(argc, argv, registry);
    }
    return tindrel::app::main(argc, argv);
}
