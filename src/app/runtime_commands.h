#pragma once

// The install and verify actions of the two optional outside runtimes on the command line: the
// Parakeet recognition runtime and the Community-1 diarization runtime. Each writes its JSON
// report (to the given path, else a fixed file in the data directory), prints it, and ends with
// status 0 when the report says ready, else 1.

#include <optional>
#include <string>

#include "app/command_line.h"

namespace tindrel::app {

inline constexpr const char* PARAKEET_DEFAULT_REPORT = "parakeet-install-report.json";
inline constexpr const char* COMMUNITY_DEFAULT_REPORT = "community-diarization-report.json";

// The usage error of the runtime options given, tested before any action runs; absent when
// they are fine or no runtime action was asked for.
std::optional<std::string> runtime_action_usage_error(const CommandLineOptions& options);

// Runs the runtime action asked for (Parakeet first; the community one only without it) and
// answers its exit status; absent when none was asked for. Install and verify errors become the
// report {"ready": false, "error": text}; a report that cannot be written raises.
std::optional<int> run_runtime_action(const CommandLineOptions& options);

}  // namespace tindrel::app
