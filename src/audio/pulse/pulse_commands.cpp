#include "audio/pulse/pulse_commands.h"

#include <chrono>

#include "core/text.h"

namespace tindrel::audio {

namespace {

std::string command_line_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

// The first non-blank line of a program's error output, which is where pactl says what failed.
std::string first_error_line(std::string_view error_output) {
    while (!error_output.empty()) {
        const auto newline = error_output.find('\n');
        const auto line = core::strip_blanks(error_output.substr(0, newline));
        if (!line.empty()) return core::repair_utf8(line);
        if (newline == std::string_view::npos) break;
        error_output.remove_prefix(newline + 1);
    }
    return {};
}

[[noreturn]] void throw_program_missing(const std::string& program) {
    throw PulseCommandError(program + " was not found on the program search path");
}

}  // namespace

PulseCommandLine::PulseCommandLine(std::map<std::string, std::string> environment)
    : environment_(std::move(environment)) {}

std::string PulseCommandLine::run_text(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& extra) {
    core::SpawnOptions spawn;
    spawn.argv = argv;
    spawn.set_environment = environment_;
    for (const auto& [name, value] : extra) spawn.set_environment[name] = value;
    core::RunResult result;
    try {
        result = core::run_process(std::move(spawn));
    } catch (const core::ProgramNotFoundError&) {
        throw_program_missing(argv.front());
    } catch (const std::exception& error) {
        throw PulseCommandError("could not run " + command_line_text(argv) + ": " + error.what());
    }
    if (!result.status.success()) {
        std::string text = command_line_text(argv) + " failed with " + result.status.describe();
        const auto reason = first_error_line(result.stderr_text);
        if (!reason.empty()) text += ": " + reason;
        throw PulseCommandError(text);
    }
    return result.stdout_text;
}

std::optional<std::string> PulseCommandLine::run_optional_text(const std::vector<std::string>& argv) {
    try {
        std::string text(core::strip_blanks(run_text(argv)));
        if (text.empty()) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string PulseCommandLine::list_sources() { return run_text({"pactl", "list", "short", "sources"}); }

std::optional<std::string> PulseCommandLine::default_source() {
    return run_optional_text({"pactl", "get-default-source"});
}

std::optional<std::string> PulseCommandLine::default_sink() {
    return run_optional_text({"pactl", "get-default-sink"});
}

std::string PulseCommandLine::list_source_outputs() {
    // The long listing's labels are translated: the C locale keeps them as the parser reads them.
    return run_text({"pactl", "list", "source-outputs"}, {{"LC_ALL", "C"}});
}

std::shared_ptr<core::ChildProcess> PulseCommandLine::start_streaming(std::vector<std::string> argv) {
    // The error output goes to /dev/null rather than into a pipe nobody reads: a chatty program
    // would fill such a pipe and then block in the middle of delivering audio or events.
    core::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    spawn.stdin_mode = core::StreamMode::null;
    spawn.stdout_mode = core::StreamMode::pipe;
    spawn.stderr_mode = core::StreamMode::null;
    spawn.set_environment = environment_;
    spawn.stop_grace = std::chrono::milliseconds(200);
    try {
        return std::make_shared<core::ChildProcess>(spawn);
    } catch (const core::ProgramNotFoundError&) {
        throw_program_missing(spawn.argv.front());
    }
}

std::shared_ptr<core::ChildProcess> PulseCommandLine::subscribe() { return start_streaming({"pactl", "subscribe"}); }

std::vector<std::string> PulseCommandLine::record_arguments(const std::string& source_name, int sample_rate,
                                                            int channels) {
    // --latency-msec: without a latency request the server hands recorded audio over in chunks
    // of about 2 s, and an idle sink renders about 2 s ahead into its monitor (audio that a new
    // player then replaces): batches would close up to 2 s late, Stop would wait that long for
    // the last words, the echo guard's microphone batches would wait as long for their remote
    // originals, and a monitor's frames would be stamped up to 2 s late. 50 ms bounds all of that
    // and loses no frame: what the capture thread has not read waits in the server's buffer.
    return {"parec",      "--device",
            source_name,  "--format=s16le",
            "--rate",     std::to_string(sample_rate),
            "--channels", std::to_string(channels),
            "--raw",      "--latency-msec=" + std::to_string(RECORD_LATENCY_MS)};
}

std::shared_ptr<core::ChildProcess> PulseCommandLine::record(const std::string& source_name, int sample_rate,
                                                             int channels) {
    return start_streaming(record_arguments(source_name, sample_rate, channels));
}

}  // namespace tindrel::audio
