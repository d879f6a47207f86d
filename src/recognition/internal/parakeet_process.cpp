/*
 * Runs an external speech program as a child process for one decode. Two builders prepare its
 * argument list and its environment edits, a NemoSpeechRun carries both, and run_nemo_speech
 * starts the child with its output streams redirected into capture files, then polls until it
 * exits, is cancelled or runs out of time. Failure is told by exception alone, so a normal return
 * means a successful exit. The error capture is read back only after the child has ended, to
 * explain a failure.
 */
#include "recognition/internal/parakeet_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <system_error>

#include "acquisition/process_control.h"
#include "core/child_process.h"
#include "core/text.h"
#include "recognition/parakeet_runner.h"

namespace tindrel::recognition::internal {

namespace fs = std::filesystem;

namespace {

// Bounds how late a cancellation or an expired time limit is noticed while the child runs.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);
constexpr auto TERMINATE_GRACE = std::chrono::milliseconds(2000);
constexpr const char* CANCELLED_TEXT = "Parakeet media decode was cancelled; no partial result was kept.";

// Truncation drops what an earlier run left in the same folder, so a tail never shows old output.
// Mode 0600 keeps the capture to its owner, and O_CLOEXEC keeps this descriptor out of programs
// started elsewhere in the process.
core::UniqueFd open_capture(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::filesystem_error("cannot create a capture file", path, std::error_code(errno, std::generic_category()));
    return core::UniqueFd(fd);
}

// The last bytes of the capture as UTF-8 with undecodable bytes replaced; empty when unreadable.
std::string capture_tail(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    // A capture of 40000 bytes is read from offset 7232, one of 100 bytes from offset 0.
    const std::streamoff start = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(NEMO_SPEECH_STDERR_TAIL_BYTES));
    std::string tail(static_cast<std::size_t>(size - start), '\0');
    in.seekg(start);
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return {};
    // The cut is made by bytes and can split a multi-byte character, which the repair takes care
    // of.
    return core::repair_utf8(tail);
}

}  // namespace

// The first element is the program itself, as argv demands. The JSON format matches the ".json"
// files that check_output_set expects.
std::vector<std::string> nemo_speech_command(const acquisition::ParakeetRuntime& runtime, const fs::path& inputs,
                                             const fs::path& outputs) {
    return {runtime.executable.string(), "transcribe", inputs.string(), "--model", runtime.model_path.string(),
            "--output-dir", outputs.string(), "--concurrency", "1", "--format", "json", "--word-times",
            "--device", "cpu"};
}

EnvironmentEdits nemo_speech_environment(core::Platform platform, const fs::path& executable,
                                         const core::Environment& environment) {
    EnvironmentEdits edits;
    edits.unset = {"LD_PRELOAD", "LD_AUDIT", "DYLD_INSERT_LIBRARIES", "DYLD_FORCE_FLAT_NAMESPACE"};
    // Made absolute because the child runs in another working folder, where a relative library
    // path would point elsewhere. For /opt/x/bin/tool, bin is /opt/x/bin and lib is /opt/x/lib.
    const fs::path bin = fs::absolute(executable).parent_path();
    const fs::path lib = bin.parent_path() / "lib";
    std::error_code ignored;
    const bool has_lib = fs::is_directory(lib, ignored);
    switch (platform) {
        case core::Platform::windows: {
            const fs::path root = environment.get("SystemRoot").value_or("C:\\Windows");
            std::string path;
            // PATH is rebuilt from these folders alone, the runtime's own first because the search
            // goes from left to right. Folders that do not exist are left out.
            for (const fs::path& folder : {bin, lib, root / "System32", root}) {
                if (!fs::exists(folder, ignored)) continue;
                if (!path.empty()) path += ";";
                path += folder.string();
            }
            edits.set["PATH"] = path;
            break;
        }
        case core::Platform::linux_like:
            edits.unset.push_back("DYLD_LIBRARY_PATH");
            // Set whether or not the folder exists, so an inherited value does not stay in force.
            edits.set["LD_LIBRARY_PATH"] = has_lib ? lib.string() : std::string();
            break;
        case core::Platform::macos:
            edits.unset.push_back("LD_LIBRARY_PATH");
            edits.set["DYLD_LIBRARY_PATH"] = has_lib ? lib.string() : std::string();
            break;
    }
    return edits;
}

// Decided when compiling; a system that is neither Windows nor Apple counts as linux_like.
core::Platform current_platform() {
#if defined(_WIN32)
    return core::Platform::windows;
#elif defined(__APPLE__)
    return core::Platform::macos;
#else
    return core::Platform::linux_like;
#endif
}

void run_nemo_speech(const NemoSpeechRun& run) {
    // Taken before the captures are opened and the child is started, so start-up time counts
    // towards the limit. The steady clock ignores changes of the system time.
    const auto started = std::chrono::steady_clock::now();
    const fs::path stderr_path = run.working_folder / "nemo-speech.stderr";
    const core::UniqueFd out = open_capture(run.working_folder / "nemo-speech.stdout");
    const core::UniqueFd err = open_capture(stderr_path);

    core::SpawnOptions spawn;
    spawn.argv = run.argv;
    spawn.executable = run.executable;
    spawn.stdin_mode = core::StreamMode::null;
    spawn.pass_fds = {{out.get(), 1}, {err.get(), 2}};
    spawn.working_directory = run.working_folder;
    spawn.set_environment = run.environment.set;
    spawn.unset_environment = run.environment.unset;
    spawn.new_process_group = true;
    spawn.parent_death_signal = SIGKILL;
    spawn.stop_grace = TERMINATE_GRACE;

    const auto cancelled = [&] { return run.cancellation_check && run.cancellation_check(); };
    // Fractions of a second are kept. With the default of 0.0, a child still running after the
    // first poll is timed out.
    const auto limit = std::chrono::duration<double>(run.timeout_seconds);
    std::optional<core::ChildProcess> child;
    try {
        child.emplace(spawn);
    } catch (const std::exception& error) {
        throw ParakeetProcessError(std::string("Could not start NeMo-Speech: ") + error.what());
    }
    // Leaving by an error of the check itself stops the child too: its handle terminates it.
    std::optional<core::ExitStatus> status;
    // An exit ends the loop before the limit is tested, so a child that finishes during the last
    // poll counts as finished even if slightly late. When cancellation and time limit coincide,
    // cancellation is reported.
    while (!(status = child->wait_for(POLL_INTERVAL))) {
        if (cancelled()) {
            child->terminate(TERMINATE_GRACE);
            throw ParakeetCancelledError(CANCELLED_TEXT);
        }
        if (std::chrono::steady_clock::now() - started > limit) {
            child->terminate(TERMINATE_GRACE);
            throw ParakeetTimeoutError("NeMo-Speech timed out; no partial result was kept.");
        }
    }
    // Shown and logged: credentials the program printed are masked first.
    const std::string tail = acquisition::redact_process_output(capture_tail(stderr_path));
    // Catches a cancellation that came between the last poll and the exit. It outranks the exit
    // status, so a cancelled run neither returns normally nor is reported as a failed one.
    if (cancelled()) throw ParakeetCancelledError(CANCELLED_TEXT);
    if (!status->success()) {
        const int code = status->returncode();
        std::string message = "NeMo-Speech exited with status " + std::to_string(code) + ".";
        // Trimmed for the message only; the exception also carries the status and the untrimmed
        // tail.
        const std::string trimmed(core::strip_blanks(tail));
        if (!trimmed.empty()) message += " " + trimmed;
        throw ParakeetProcessError(message, code, tail);
    }
}

}  // namespace tindrel::recognition::internal
