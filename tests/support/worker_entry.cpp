#include "support/worker_entry.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/worker/worker_main.h"

namespace tindrel::testing {

bool serve_if_started_as_worker(const std::function<void(core::worker::WorkerKindRegistry&)>& register_jobs) {
    // main() has not run yet: the arguments come from the system.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
        const std::size_t end = raw.find('\0', start);
        args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());
    if (!core::worker::is_worker_invocation(argc, argv.data())) return false;
    core::worker::WorkerKindRegistry kinds;
    register_jobs(kinds);
    const int status = core::worker::run_worker(argc, argv.data(), kinds);
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tindrel::testing
