#include "acquisition/internal/parakeet_version.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "acquisition/parakeet_errors.h"
#include "acquisition/process_control.h"
#include "core/child_process.h"
#include "core/environment.h"
#include "core/text.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> non_empty_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = core::strip_blanks(text.substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// The process environment without preloaded libraries, with the runtime's lib/ folder as the
// place its libraries are found.
void library_environment(core::SpawnOptions& spawn, const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    const fs::path lib = bin.parent_path() / "lib";
    spawn.unset_environment = {"LD_PRELOAD", "DYLD_INSERT_LIBRARIES"};
#if defined(_WIN32)
    const auto previous = core::process_environment().get("PATH");
    spawn.set_environment["PATH"] =
        bin.string() + ";" + lib.string() + (previous ? ";" + *previous : std::string());
#elif defined(__APPLE__)
    spawn.set_environment["DYLD_LIBRARY_PATH"] = lib.string();
#else
    spawn.set_environment["LD_LIBRARY_PATH"] = lib.string();
#endif
}

}  // namespace

fs::path runtime_executable(const fs::path& runtime_folder) {
#if defined(_WIN32)
    return runtime_folder / "bin" / "nemo-speech.exe";
#else
    return runtime_folder / "bin" / "nemo-speech";
#endif
}

void verify_runtime_version(const fs::path& executable, const std::string& version) {
    std::error_code ignored;
    if (!fs::is_regular_file(executable, ignored)) {
        throw ParakeetInstallError("NeMo-Speech.cpp executable is missing: " + executable.string());
    }
    core::SpawnOptions spawn;
    spawn.argv = {executable.string(), "--version"};
    spawn.executable = executable;
    spawn.stdin_mode = core::StreamMode::null;
    library_environment(spawn, executable);
    core::RunOptions run;
    run.timeout = std::chrono::milliseconds(static_cast<long long>(VERSION_CHECK_TIMEOUT_SECONDS * 1000));
    core::RunResult result;
    try {
        result = core::run_process(std::move(spawn), run);
    } catch (const std::exception& error) {
        throw ParakeetInstallError("Could not execute NeMo-Speech.cpp runtime: " + child_failure_kind(error));
    }
    if (result.timed_out) {
        throw ParakeetInstallError(std::string("Could not execute NeMo-Speech.cpp runtime: ") +
                                   TIMED_OUT_KIND);
    }
    std::vector<std::string> lines = non_empty_lines(core::repair_utf8(result.stdout_text));
    for (std::string& line : non_empty_lines(core::repair_utf8(result.stderr_text)))
        lines.push_back(std::move(line));
    if (result.status.returncode() != 0 || lines != std::vector<std::string>{"nemo-speech " + version}) {
        throw ParakeetInstallError("NeMo-Speech.cpp runtime version does not match the pinned version");
    }
}

}  // namespace tindrel::acquisition::internal
