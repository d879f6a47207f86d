#include "selftest/self_test_jobs.h"

#include <stdexcept>
#include <string>

namespace tindrel::selftest {

void register_self_test_jobs(core::worker::JobRegistry& registry) {
    registry.add(SPAWN_PROBE_JOB, [](const core::worker::Message& args, core::worker::JobContext&) {
        auto argument = args.find("argument");
        if (argument == args.end() || !argument->is_string()) throw std::invalid_argument("argument must be a text");
        return core::worker::Message("spawn:" + argument->get<std::string>());
    });
}

}  // namespace tindrel::selftest
