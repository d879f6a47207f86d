#include "support/worker_entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/worker/worker_main.h"

namespace tindrel::testing {

namespace {

// The process's arguments, read from the system: main() has not run yet.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
        const std::size_t end = raw.find('\0', start);
        args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Serves the worker when the test run starts, before any environment or test: by then every
// static object of the program is made, the libraries' among them (the engines' C++ interfaces
// keep theirs in such objects), as they are when the program's own main() serves a worker.
class ServeAtProgramStart : public ::testing::EmptyTestEventListener {
public:
    ServeAtProgramStart(std::vector<std::string> args,
                        std::function<void(core::worker::WorkerKindRegistry&)> register_jobs)
        : args_(std::move(args)), register_jobs_(std::move(register_jobs)) {}

    void OnTestProgramStart(const ::testing::UnitTest&) override {
        std::vector<char*> argv = argv_of(args_);
        core::worker::WorkerKindRegistry kinds;
        register_jobs_(kinds);
        const int status = core::worker::run_worker(static_cast<int>(args_.size()), argv.data(), kinds);
        std::fflush(nullptr);
        std::_Exit(status);
    }

private:
    std::vector<std::string> args_;
    std::function<void(core::worker::WorkerKindRegistry&)> register_jobs_;
};

}  // namespace

bool serve_if_started_as_worker(const std::function<void(core::worker::WorkerKindRegistry&)>& register_jobs) {
    std::vector<std::string> args = own_arguments();
    std::vector<char*> argv = argv_of(args);
    if (!core::worker::is_worker_invocation(static_cast<int>(args.size()), argv.data())) return false;
    ::testing::UnitTest::GetInstance()->listeners().Append(new ServeAtProgramStart(std::move(args), register_jobs));
    return true;
}

}  // namespace tindrel::testing
