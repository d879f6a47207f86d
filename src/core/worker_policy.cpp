/*
 * Works out how many transcription workers may run at once, how many decoding threads each gets
 * and how much memory a submit needs. CPU and memory figures come through the probes passed in, so
 * a caller can replace the real machine. A positive user limit takes a short path bounded by CPUs;
 * otherwise the count comes from CPUs, free memory and the model's own cap. Both paths apply the
 * environment cap, which can lower a count but not raise it, and both give the default model one
 * worker.
 */
#include "core/worker_policy.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/constants.h"
#include "core/lenient.h"
#include "core/memory_probe.h"
#include "core/model_table.h"
#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::core {

namespace {

// Zero from hardware_concurrency means unknown and becomes absent, so each caller picks its own
// fallback. The upper bound keeps the cast to int in range.
std::optional<int> hardware_cpu_count() {
    const unsigned count = std::thread::hardware_concurrency();
    if (count == 0) {
        return std::nullopt;
    }
    return static_cast<int>(std::min<unsigned>(count, 1u << 20));
}

// An unset probe answers absent, like a probe that failed.
std::optional<int> probe_cpu_count(const MachineProbes& probes) {
    return probes.logical_cpu_count ? probes.logical_cpu_count() : std::nullopt;
}

std::optional<std::int64_t> probe_memory_mb(const MachineProbes& probes) {
    return probes.available_memory_mb ? probes.available_memory_mb() : std::nullopt;
}

std::int64_t lower_to_env_cap(std::int64_t workers) {
    if (const auto cap = transcription_workers_env_cap()) {
        return std::min(workers, *cap);
    }
    return workers;
}

}  // namespace

const MachineProbes& system_machine_probes() {
    static const MachineProbes probes{
        hardware_cpu_count,
        [] { return available_memory_mb(); },
    };
    return probes;
}

// Unset, empty, unparsable, zero and negative values all mean that there is no cap, not a cap of
// zero workers.
std::optional<std::int64_t> transcription_workers_env_cap() {
    const char* value = std::getenv(TRANSCRIPTION_WORKERS_ENV);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    const auto parsed = parse_whole_number(value);
    if (!parsed || *parsed <= 0) {
        return std::nullopt;
    }
    return parsed;
}

bool unsafe_transcription_workers_allowed() {
    const char* value = std::getenv(ALLOW_UNSAFE_WORKERS_ENV);
    return value != nullptr && std::string_view(value) == "1";
}

bool is_cuda_runtime(std::optional<std::string_view> runtime_device) {
    return runtime_device && ascii_lower(*runtime_device) == "cuda";
}

// With 16 CPUs, 10000 MB free and a model with a reserve of 2000 MB, 1500 MB per worker and a cap
// of 4, the bounds are 8 by CPU, 5 by memory and 4 by model, so the answer is 4.
int memory_safe_worker_count(std::optional<std::string_view> model_id,
                             std::optional<std::int64_t> available_mb,
                             std::optional<std::string_view> runtime_device,
                             const MachineProbes& probes) {
    const TranscriptionModelSpec& model = transcription_model_figures_spec(model_id);
    const std::int64_t cpu_count = probe_cpu_count(probes).value_or(2);
    const std::int64_t cpu_workers = std::max<std::int64_t>(1, cpu_count / 2);

    std::int64_t workers = 1;
    if (unsafe_transcription_workers_allowed()) {
        // The override is tested before CUDA and skips the memory and model bounds; the
        // environment cap and the default model's single worker still apply below.
        workers = std::max<std::int64_t>(2, cpu_count / 2);
    } else if (is_cuda_runtime(runtime_device)) {
        workers = 1;
    } else {
        // A figure given by the caller wins; the probe runs only when there is none.
        if (!available_mb) {
            available_mb = probe_memory_mb(probes);
        }
        std::int64_t memory_workers = 0;
        if (!available_mb) {
            // Without any memory figure a large model gets one worker, while others are bounded
            // only by CPUs and their cap.
            memory_workers = is_large_model(model) ? 1 : model.worker_cap;
        } else {
            const std::int64_t usable =
                *available_mb - transcription_memory_reserve_mb(model.model_id);
            // Floor division: a reserve above the free memory still leaves one worker.
            memory_workers = std::max<std::int64_t>(1, floor_div(usable, model.memory_mb));
        }
        workers = std::max<std::int64_t>(
            1, std::min({cpu_workers, static_cast<std::int64_t>(model.worker_cap), memory_workers}));
    }

    workers = lower_to_env_cap(workers);
    if (model.model_id == DEFAULT_MODEL_SIZE) {
        workers = 1;  // the outside runtime serves one job at a time
    }
    return static_cast<int>(std::clamp<std::int64_t>(workers, 1, 1 << 20));
}

std::int64_t transcription_submit_memory_required_mb(std::optional<std::string_view> model_id,
                                                     std::optional<std::string_view> runtime_device) {
    if (is_cuda_runtime(runtime_device)) {
        return MEMORY_GUARD_BUFFER_MB;
    }
    return transcription_model_memory_mb(model_id) + MEMORY_GUARD_BUFFER_MB;
}

// A value that int_or_none cannot read becomes 0, which transcription_worker_count takes as no
// user limit.
std::int64_t user_worker_limit_value(const nlohmann::json& user_limit) {
    return int_or_none(user_limit).value_or(0);
}

int transcription_worker_count(std::optional<std::string_view> model_id,
                               std::optional<std::string_view> runtime_device,
                               std::optional<std::int64_t> user_limit,
                               const MachineProbes& probes) {
    if (is_cuda_runtime(runtime_device)) {
        return 1;
    }
    // The user's limit replaces the memory estimate and may use all CPUs, not half: a limit of 12
    // with an environment cap of 6 on 8 CPUs gives 6. An unknown CPU count is taken as 1 here,
    // which leaves one worker.
    if (user_limit && *user_limit > 0) {
        std::int64_t value = lower_to_env_cap(*user_limit);
        if (transcription_model_figures_spec(model_id).model_id == DEFAULT_MODEL_SIZE) {
            value = 1;
        }
        const std::int64_t cpu_count = probe_cpu_count(probes).value_or(1);
        return static_cast<int>(std::clamp<std::int64_t>(std::min(value, cpu_count), 1, 1 << 20));
    }
    return std::max(1, memory_safe_worker_count(model_id, std::nullopt, runtime_device, probes));
}

// Shares the CPUs among the workers, rounding down: 16 CPUs and 3 workers give 5 threads each,
// before the maximum applies. More workers than CPUs would give 0, which is raised to 1, and a
// worker count below 1 is taken as 1 to avoid dividing by zero.
int decoding_threads_per_worker(int concurrent_workers, const MachineProbes& probes) {
    const int cpus = std::max(1, probe_cpu_count(probes).value_or(2));
    return std::clamp(cpus / std::max(1, concurrent_workers), 1, MAX_DECODING_THREADS);
}

}  // namespace tindrel::core
