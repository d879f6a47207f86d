/*
 * Runs the Python processes an installation needs and turns their outcome into values or
 * exceptions. installer_python picks an interpreter by starting the candidates in turn;
 * package_install_command only builds an argument list, in the form run_runtime_command executes
 * with its output streamed line by line. runtime_package_versions and check_offline_pipeline_load
 * capture the output instead and run under a time limit. Each child is started without the hub
 * credential variables, and the two functions that start a child and take a cancel event report a
 * stop as DownloadCancelled.
 */
#include "acquisition/internal/community_python.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "acquisition/process_control.h"
#include "core/child_process.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* VERSION_CHECK =
    "import sys; sys.exit(0 if sys.version_info >= (3, 10) else 1)";
// Prints {"python": "3.11.9", name: version, ...} for the distributions named by its arguments.
constexpr const char* VERSION_PROBE =
    "import json, sys, importlib.metadata as m; "
    "print(json.dumps(dict([('python', '%d.%d.%d' % sys.version_info[:3])] + "
    "[(n, m.version(n)) for n in sys.argv[1:]])))";

milliseconds milliseconds_of(double seconds) { return milliseconds(static_cast<long long>(seconds * 1000)); }

// Strings are taken without the quotes dump would put around them; other JSON values become their
// JSON text.
std::string text_of(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

bool version_check_passes(const fs::path& candidate) {
    core::SpawnOptions spawn;
    spawn.argv = {candidate.string(), "-c", VERSION_CHECK};
    spawn.stdout_mode = core::StreamMode::null;
    spawn.stderr_mode = core::StreamMode::null;
    spawn.unset_environment = hub_credential_variables();
    core::RunOptions run;
    run.capture_stdout = false;
    run.capture_stderr = false;
    run.timeout = milliseconds_of(CAPTURE_TIMEOUT_SECONDS);
    // A candidate that cannot even be started counts as unsuitable, so installer_python goes on to
    // the next one.
    try {
        return core::run_process(std::move(spawn), run).status.success();
    } catch (const std::exception&) {
        return false;
    }
}

// Hands complete lines of a stream to the console, masked; the rest waits for more bytes.
class LineConsole {
public:
    // Keeps a reference to the callback, not a copy, so the callback must outlive this object.
    explicit LineConsole(const std::function<void(std::string_view)>& console) : console_(console) {}
    // Reads can end anywhere in a line. After "ab\ncd" the line "ab" goes out and "cd" stays in
    // pending_; a following "e\n" completes it to "cde". The emitted part is erased once after the
    // loop, because the views passed to emit point into pending_.
    void add(std::string_view bytes) {
        pending_.append(bytes);
        std::size_t start = 0;
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
            emit(std::string_view(pending_).substr(start, end - start));
        pending_.erase(0, start);
    }
    // Sends a last line that had no newline; without this call it would be lost.
    void finish() {
        if (!pending_.empty()) emit(pending_);
        pending_.clear();
    }

private:
    void emit(std::string_view line) {
        // Repair and masking work on a whole line, so a character or a credential split between
        // two reads is seen in one piece.
        const std::string masked = redact_process_output(core::repair_utf8(line));
        if (console_) {
            console_(masked);
        } else {
            // Standard output carries the command line's report alone.
            std::fwrite(masked.data(), 1, masked.size(), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
    }
    const std::function<void(std::string_view)>& console_;
    std::string pending_;
};

}  // namespace

void check_community_cancelled(const CancelEvent& cancel_event) {
    // An empty event means the operation cannot be cancelled.
    if (cancel_event && cancel_event()) throw DownloadCancelled(COMMUNITY_INSTALL_CANCELLED_TEXT);
}

std::vector<std::string> hub_credential_variables() { return {"HF_TOKEN", "HUGGINGFACE_HUB_TOKEN"}; }

fs::path installer_python(const core::Environment& environment) {
    std::vector<fs::path> candidates;
    if (const auto chosen = environment.get(COMMUNITY_INSTALL_PYTHON_ENV)) {
        // A value of blanks alone counts as unset.
        const std::string trimmed(core::strip_blanks(*chosen));
        if (!trimmed.empty()) candidates.push_back(core::expand_user_absolute(trimmed));
    }
    const std::string search_path = environment.get("PATH").value_or("");
    for (const char* name : {"python3.11", "python3.10", "python3", "python"}) {
        if (const auto found = core::find_program(name, search_path)) candidates.push_back(*found);
    }
    std::set<fs::path> seen;
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        const fs::path resolved = fs::canonical(candidate, error);
        // Links are resolved before the comparison, so when python3 is a link to python3.11 the
        // same interpreter is started only once. Paths that do not resolve or are not regular
        // files are passed over without an error.
        if (error || !seen.insert(resolved).second || !fs::is_regular_file(resolved, error)) continue;
        if (version_check_passes(resolved)) return resolved;
    }
    throw CommunityInstallError("Python 3.10+ with the venv module is required to install the isolated Community-1 runtime.");
}

void run_runtime_command(const std::vector<std::string>& command,
                         const std::function<void(std::string_view line)>& console, const CancelEvent& cancel_event) {
    check_community_cancelled(cancel_event);
    core::SpawnOptions spawn;
    spawn.argv = command;
    spawn.stdin_mode = core::StreamMode::null;
    spawn.stdout_mode = core::StreamMode::pipe;
    // Both streams share one pipe, so the loop below has a single descriptor to drain and the
    // child cannot block on a full second one.
    spawn.stderr_mode = core::StreamMode::same_as_stdout;
    spawn.unset_environment = hub_credential_variables();
    // Unbuffered output lets the lines of a Python child arrive while it works, not in large
    // blocks.
    spawn.set_environment = {{"PIP_DISABLE_PIP_VERSION_CHECK", "1"}, {"PYTHONUNBUFFERED", "1"}};
    core::ChildProcess child(spawn);
    LineConsole lines(console);
    const int fd = child.stdout_pipe().get();
    char buffer[16384];
    while (true) {
        if (cancel_event && cancel_event()) {
            child.terminate(milliseconds_of(TERMINATION_GRACE_SECONDS));
            throw DownloadCancelled(COMMUNITY_INSTALL_CANCELLED_TEXT);
        }
        struct pollfd ready {fd, POLLIN, 0};
        // The time limit bounds how long a cancel request goes unnoticed while the child prints
        // nothing; a timeout just leads back to the check above.
        const int polled = ::poll(&ready, 1, static_cast<int>(BUILD_POLL_SECONDS * 1000));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) throw std::system_error(errno, std::generic_category(), "poll");
        if (polled == 0) continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the write end is closed, the normal end of the output. A read error also ends
        // the loop, and the exit status then decides.
        if (got <= 0) break;
        lines.add(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    // The remaining text goes out before the status is examined, so a failing command's last words
    // reach the console ahead of the exception.
    lines.finish();
    const core::ExitStatus status = child.wait();
    if (!status.success()) {
        throw CommunityInstallError("Community-1 runtime command failed with exit code " +
                                    std::to_string(status.returncode()) + ".");
    }
}

std::vector<std::string> package_install_command(const fs::path& python, const CommunityPackageStep& step,
                                                 const std::map<std::string, std::string>& versions) {
    // Accepting only prebuilt packages keeps pip from building source distributions, which would
    // run their build code and could need a compiler.
    std::vector<std::string> command = {python.string(), "-m", "pip", "install", "--disable-pip-version-check",
                                        "--no-input", "--only-binary", ":all:"};
    if (step.lock_file) {
        // Every file the installer takes must carry a digest of the lock list.
        command.insert(command.end(), {"--require-hashes", "-r", step.lock_file->string()});
    } else {
        for (const std::string& package : step.packages) {
            // "numpy" with the version "1.26.4" becomes "numpy==1.26.4"; a name without an entry
            // is passed bare, which leaves the choice to pip. A step with a lock file uses neither
            // its package names nor these versions.
            const auto version = versions.find(package);
            command.push_back(version == versions.end() ? package : package + "==" + version->second);
        }
    }
    command.insert(command.end(), step.source_arguments.begin(), step.source_arguments.end());
    return command;
}

RuntimeVersions runtime_package_versions(const fs::path& python, const CommunityPins& pins) {
    core::SpawnOptions spawn;
    spawn.argv = {python.string(), "-c", VERSION_PROBE};
    // With -c, Python puts "-c" itself in sys.argv[0], so the names begin at index 1, where the
    // probe reads them.
    for (const auto& [name, version] : pins.packages) spawn.argv.push_back(name);
    spawn.stdout_mode = core::StreamMode::pipe;
    spawn.stderr_mode = core::StreamMode::pipe;
    spawn.unset_environment = hub_credential_variables();
    core::RunOptions run;
    run.timeout = milliseconds_of(CAPTURE_TIMEOUT_SECONDS);
    const core::RunResult result = core::run_process(std::move(spawn), run);
    // A distribution that is not installed ends up here too, because m.version raises for it and
    // the probe exits with an error.
    if (result.timed_out || !result.status.success())
        throw CommunityInstallError("Could not verify installed Community-1 package versions.");
    const nlohmann::json parsed = nlohmann::json::parse(result.stdout_text);
    if (!parsed.is_object()) throw CommunityInstallError("Could not verify installed Community-1 package versions.");
    RuntimeVersions versions{text_of(parsed.value("python", nlohmann::json(""))), nlohmann::json::object()};
    for (const auto& [name, version] : pins.packages) {
        const auto found = parsed.find(name);
        // Each pinned name gets an entry, an empty text when the probe's output lacks it, so a
        // comparison with the pins finds no key missing.
        versions.packages[name] = found == parsed.end() ? "" : text_of(*found);
    }
    return versions;
}

void check_offline_pipeline_load(const fs::path& python, const fs::path& worker_script, const fs::path& model_folder,
                                 const CancelEvent& cancel_event) {
    std::error_code ignored;
    if (!fs::is_regular_file(worker_script, ignored))
        throw CommunityInstallError("Community-1 worker script was not found: " + worker_script.string());
    core::SpawnOptions spawn;
    spawn.argv = community_check_command(python, worker_script, model_folder);
    spawn.stdout_mode = core::StreamMode::pipe;
    spawn.stderr_mode = core::StreamMode::pipe;
    spawn.set_environment = community_offline_variables();
    spawn.unset_environment = hub_credential_variables();
    core::RunOptions run;
    run.timeout = milliseconds_of(COMMUNITY_CHECK_TIMEOUT_SECONDS);
    run.kill_grace = milliseconds(0);
    if (cancel_event) run.stop_requested = cancel_event;
    const core::RunResult result = core::run_process(std::move(spawn), run);
    // Asked before the exit status, so that a cancelled check is not reported as a pipeline that
    // failed to load.
    if (result.stopped) throw DownloadCancelled(COMMUNITY_INSTALL_CANCELLED_TEXT);
    if (result.timed_out) throw CommunityInstallError("Community-1 offline pipeline load check timed out.");
    if (!result.status.success()) {
        // Standard output serves as the explanation only when standard error holds nothing but
        // blanks.
        const bool quiet = core::strip_blanks(result.stderr_text).empty();
        throw CommunityInstallError("Community-1 offline pipeline load check failed: " +
                                    masked_output_tail(quiet ? result.stdout_text : result.stderr_text,
                                                       COMMUNITY_CHECK_OUTPUT_CHARACTERS));
    }
}

}  // namespace tindrel::acquisition::internal
