#pragma once

// Running the NeMo-Speech program once per decode: its command, its environment, and a run that
// is either complete (exit status 0) or leaves nothing running behind.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "acquisition/parakeet_runtime.h"
#include "core/environment.h"
#include "core/paths.h"

namespace tindrel::recognition::internal {

// Only the last bytes of the program's error output are read.
inline constexpr std::size_t NEMO_SPEECH_STDERR_TAIL_BYTES = 32768;

std::vector<std::string> nemo_speech_command(const acquisition::ParakeetRuntime& runtime,
                                             const std::filesystem::path& inputs,
                                             const std::filesystem::path& outputs);

// How the child's environment differs from the current one: no preloaded or audited libraries,
// and the runtime's own "lib" folder (beside the executable's folder) as the library path.
struct EnvironmentEdits {
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    bool operator==(const EnvironmentEdits&) const = default;
};

EnvironmentEdits nemo_speech_environment(core::Platform platform, const std::filesystem::path& executable,
                                         const core::Environment& environment);

// This system's platform.
core::Platform current_platform();

struct NemoSpeechRun {
    std::vector<std::string> argv;
    std::filesystem::path executable;
    EnvironmentEdits environment;
    // Holds the captures "nemo-speech.stdout" and "nemo-speech.stderr"; also the child's working
    // folder, so nothing it writes by accident outlives the decode.
    std::filesystem::path working_folder;
    double timeout_seconds = 0.0;
    std::function<bool()> cancellation_check;
};

// Runs the program to its end with the null device as input and its output streams in the
// captures, in a process group of its own that dies with this process. Polls every 20 ms: a
// cancellation (also one noticed just after the exit) raises ParakeetCancelledError and the time
// limit ParakeetTimeoutError, both after the child's group was terminated (SIGTERM, then SIGKILL
// 2 s later). A start failure or a non-zero exit is a ParakeetProcessError.
void run_nemo_speech(const NemoSpeechRun& run);

}  // namespace tindrel::recognition::internal
