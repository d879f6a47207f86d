#pragma once

// How many recognition worker processes may run at once. Everything is read afresh on every
// call: the environment switches, the processor count and the free memory.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tindrel::core {

inline constexpr const char* TRANSCRIPTION_WORKERS_ENV = "TINDREL_TRANSCRIPTION_WORKERS";
inline constexpr const char* ALLOW_UNSAFE_WORKERS_ENV = "TINDREL_ALLOW_UNSAFE_WORKERS";

// What the policy learns from the machine; each probe may answer absent. Tests put fixed
// answers in place of the real ones.
struct MachineProbes {
    std::function<std::optional<int>()> logical_cpu_count;
    std::function<std::optional<std::int64_t>()> available_memory_mb;
};

// The real processor count and memory probe.
const MachineProbes& system_machine_probes();

// A valid TINDREL_TRANSCRIPTION_WORKERS (a whole number above 0, blanks around allowed), else
// absent.
std::optional<std::int64_t> transcription_workers_env_cap();

// TINDREL_ALLOW_UNSAFE_WORKERS is exactly "1".
bool unsafe_transcription_workers_allowed();

// A runtime counts as CUDA when its device text, lower-cased, is "cuda"; absent counts as not.
bool is_cuda_runtime(std::optional<std::string_view> runtime_device);

// At least 1.
int memory_safe_worker_count(std::optional<std::string_view> model_id = std::nullopt,
                             std::optional<std::int64_t> available_mb = std::nullopt,
                             std::optional<std::string_view> runtime_device = std::nullopt,
                             const MachineProbes& probes = system_machine_probes());

// Free memory demanded before one more recognition job is submitted.
std::int64_t transcription_submit_memory_required_mb(
    std::optional<std::string_view> model_id,
    std::optional<std::string_view> runtime_device = std::nullopt);

// The user's worker limit as a whole number: a JSON integer stays, a finite fraction is cut
// toward zero (beyond the integer range it saturates), true/false are 1/0, a text holding a
// whole number is read; anything else is 0.
std::int64_t user_worker_limit_value(const nlohmann::json& user_limit);

// At least 1. A user limit above 0 replaces the memory policy (the environment cap and the
// "parakeet" rule still apply); a CUDA runtime gives 1 before anything else.
int transcription_worker_count(std::optional<std::string_view> model_id = std::nullopt,
                               std::optional<std::string_view> runtime_device = std::nullopt,
                               std::optional<std::int64_t> user_limit = std::nullopt,
                               const MachineProbes& probes = system_machine_probes());

// Most decoding threads one recognition process uses: beyond this whisper.cpp gains little.
inline constexpr int MAX_DECODING_THREADS = 8;

// The decoding threads of each of `concurrent_workers` recognition processes that may decode at
// once: the logical processors divided among them (floor), at least 1 and at most
// MAX_DECODING_THREADS, so that more workers never oversubscribe the cores. An unknown processor
// count counts as 2; fewer than one worker counts as one.
int decoding_threads_per_worker(int concurrent_workers,
                                const MachineProbes& probes = system_machine_probes());

}  // namespace tindrel::core
