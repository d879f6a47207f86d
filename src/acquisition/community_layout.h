#pragma once

// What the diarization runtime's installer and its client share: the pinned pipeline, where an
// installation lives, where the worker script is found, and how the worker is started and spoken
// to (one JSON object per line on its standard input and output).

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"

namespace tindrel::acquisition {

// The backend tag of turns, activities and recordings that the pipeline split into speakers.
inline constexpr const char* COMMUNITY_BACKEND = "pyannote-community-1";
inline constexpr const char* COMMUNITY_REPO_ID = "pyannote/speaker-diarization-community-1";
inline constexpr const char* COMMUNITY_REVISION = "3533c8cf8e369892e6b79ff1bf80f7b0286a54ee";
inline constexpr const char* COMMUNITY_RUNTIME_VERSION = "1";

inline constexpr const char* COMMUNITY_WORKER_SCRIPT_NAME = "community_worker.py";
inline constexpr const char* COMMUNITY_DEVICE_ENV = "TINDREL_COMMUNITY_DEVICE";
inline constexpr const char* COMMUNITY_DEFAULT_DEVICE = "cpu";
// The line that asks the worker to exit.
inline constexpr const char* COMMUNITY_SHUTDOWN_LINE = "{\"command\":\"shutdown\"}";

// The data directory's models/diarization/pyannote-community-1/{revision}; not created here.
std::filesystem::path community_install_root();

// The isolated environment below an installation root, and its interpreter: "bin/python", or on
// Windows "Scripts/python.exe" — the first of the two that exists, else the first.
std::filesystem::path community_runtime_folder(const std::filesystem::path& root);
std::filesystem::path community_runtime_python(const std::filesystem::path& runtime_folder);
// The interpreter when one of the two exists.
std::optional<std::filesystem::path> existing_community_runtime_python(const std::filesystem::path& runtime_folder);

// The model snapshot below an installation root (its "config.yaml" at the top).
std::filesystem::path community_model_folder(const std::filesystem::path& root);

// "community_worker.py": a copy beside the program's executable when there is one (a development
// layout), else the shipped resource.
std::filesystem::path community_worker_script();

// The worker's command line: interpreter, script, --model, --revision, --device (the device
// variable untrimmed when set, else "cpu"), --parent-pid.
std::vector<std::string> community_worker_command(const std::filesystem::path& python,
                                                  const std::filesystem::path& worker_script,
                                                  const std::filesystem::path& model_folder,
                                                  const std::string& revision, pid_t parent_pid,
                                                  const core::Environment& environment = core::process_environment());

// The check mode's command line: --device cpu and --check, no parent.
std::vector<std::string> community_check_command(const std::filesystem::path& python,
                                                 const std::filesystem::path& worker_script,
                                                 const std::filesystem::path& model_folder);

// The variables that keep the worker offline and its usage metrics off.
std::map<std::string, std::string> community_offline_variables();
// Those of the variables the environment does not set yet (what the worker adds to the program's).
std::map<std::string, std::string> community_worker_environment(
    const core::Environment& environment = core::process_environment());

// A request line without its line feed: {"request_id": N, "audio_path": "..."} with ", " and ": "
// as separators and non-ASCII characters as they are.
std::string community_request_line(long long request_id, const std::string& audio_path);

}  // namespace tindrel::acquisition
