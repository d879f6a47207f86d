// This test program doubles as the worker program of its own spawn checks: started with the
// worker marker, it serves the self-test's jobs and ends before any test runs.
//
// With SILENT_WORKER_ENV naming a file it plays a worker that greets and never answers: each
// self-test job appends "WORKER CHILD" to the file (its own process id and that of a child it
// leaves in its process group), then hangs, deaf to SIGTERM, as a hung driver would.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/child_process.h"
#include "selftest/self_test_jobs.h"
#include "support/worker_entry.h"
#include "worker_limits.h"

namespace {

[[noreturn]] void hang(const char* pid_file) {
    std::signal(SIGTERM, SIG_IGN);
    tindrel::core::SpawnOptions spawn;
    spawn.argv = {"sleep", "300"};
    spawn.new_process_group = false;  // it goes with the worker's group only
    spawn.parent_death_signal = 0;
    // Kept for the life of the process, which only a kill ends.
    static const auto child = std::make_unique<tindrel::core::ChildProcess>(spawn);
    std::ofstream(pid_file, std::ios::app) << ::getpid() << ' ' << child->pid() << '\n' << std::flush;
    while (true) ::pause();
}

const bool served_as_worker = tindrel::testing::serve_if_started_as_worker([](auto& kinds) {
    auto& registry = kinds.kind(tindrel::selftest::SELF_TEST_WORKER_KIND);
    const char* silent = std::getenv(tindrel::selftest::testing::SILENT_WORKER_ENV);
    const char* odd = std::getenv(tindrel::selftest::testing::ODD_WORKER_ANSWER_ENV);
    if (odd != nullptr) {
        const auto answer = tindrel::core::worker::Message::parse(odd);
        for (const char* job : {tindrel::selftest::SPAWN_PROBE_JOB, tindrel::selftest::QT_PROBE_JOB,
                                tindrel::selftest::CUDA_PROBE_JOB, tindrel::selftest::LLAMA_PROBE_JOB}) {
            registry.add(job, [answer](const tindrel::core::worker::Message&, tindrel::core::worker::JobContext&) {
                return answer;
            });
        }
        return;
    }
    if (silent == nullptr) {
        tindrel::selftest::register_self_test_jobs(registry);
        return;
    }
    for (const char* job : {tindrel::selftest::SPAWN_PROBE_JOB, tindrel::selftest::QT_PROBE_JOB,
                            tindrel::selftest::CUDA_PROBE_JOB, tindrel::selftest::LLAMA_PROBE_JOB}) {
        registry.add(job, [silent](const tindrel::core::worker::Message&,
                                   tindrel::core::worker::JobContext&) -> tindrel::core::worker::Message {
            hang(silent);
        });
    }
});

}  // namespace
