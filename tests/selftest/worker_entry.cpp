// This test program doubles as the worker program of its own spawn checks: started with the
// worker marker, it serves the self-test's jobs and ends before any test runs.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/worker/worker_main.h"
#include "selftest/self_test_jobs.h"

namespace {

const bool served_as_worker = [] {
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
    if (!tindrel::core::worker::is_worker_invocation(argc, argv.data())) return false;
    tindrel::core::worker::WorkerKindRegistry kinds;
    tindrel::selftest::register_self_test_jobs(kinds.kind(tindrel::selftest::SELF_TEST_WORKER_KIND));
    const int status = tindrel::core::worker::run_worker(argc, argv.data(), kinds);
    std::fflush(nullptr);
    std::_Exit(status);
}();

}  // namespace
