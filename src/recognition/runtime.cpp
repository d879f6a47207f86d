/*
 * Decides where a Whisper model runs and lists the devices a user can pick. Resolution probes the
 * engine and the physical GPUs, pairs each logical device with its own probe, picks one and fits
 * the compute type to its memory. When no device serves, the answer is a CPU runtime whose reason
 * says why. The device lists use the same logical mapping, so an index taken from a row can be
 * handed back as the device index. Machine access goes through the seams passed in, and Parakeet
 * models bypass probing.
 */
#include "recognition/runtime.h"

#include <algorithm>
#include <cmath>

#include "core/logging.h"
#include "core/model_table.h"
#include "core/text.h"
#include "recognition/internal/cuda_logical_devices.h"
#include "recognition/internal/cuda_probe.h"
#include "recognition/internal/cuda_seams.h"
#include "recognition/internal/cuda_texts.h"
#include "recognition/internal/cuda_tool_listing.h"

namespace tindrel::recognition {

namespace {

// Tried in this order when the preferred type does not fit the free memory.
constexpr std::array<std::string_view, 3> QUANTIZED_COMPUTE_TYPES{"int8_float16", "int8_float32", "int8"};

// The other fields keep the record's defaults. The model size is filled in later by
// resolve_whisper_runtime, so this record is not complete by itself.
WhisperRuntime cpu_runtime(std::string reason) {
    WhisperRuntime runtime;
    runtime.reason = std::move(reason);
    return runtime;
}

// Keeps the description of a device next to the probe of that same ordinal, so the choice and its
// explanation cannot mix two devices.
struct ProbedDevice {
    CudaDeviceInfo info;
    CudaRuntimeProbe probe;
};

// The first probe and the physical listing every choice and listing starts from.
struct MachineView {
    // Probe of ordinal 0. Its device_count also tells how many logical devices the engine sees.
    CudaRuntimeProbe first_probe;
    // Devices as the physical listing numbers them, which may differ from the engine's ordinals.
    std::vector<CudaDeviceInfo> physical;

    // Lets the reason text tell a machine without a listed GPU from one whose GPU the engine
    // cannot use.
    bool nvidia_detected() const { return !physical.empty(); }
};

MachineView look_at_machine(const CudaProbeSeams& seams) {
    return {internal::probe_cuda_runtime(0, seams), internal::query_cuda_devices(seams)};
}

// Every logical device the engine sees, each with its own probe (ordinal 0 keeps the first).
std::vector<ProbedDevice> probe_logical_devices(const MachineView& machine, const CudaProbeSeams& seams) {
    // The inventory is passed as a callable, so the driver is read when the mapping asks for it
    // and not before.
    const auto infos = internal::logical_cuda_devices(machine.first_probe.device_count, machine.physical,
                                                      internal::probe_environment(seams),
                                                      [&] { return internal::read_driver_inventory(seams); });
    std::vector<ProbedDevice> devices;
    for (const auto& info : infos) {
        // Reusing the first probe saves a second probe of ordinal 0 and keeps its answer the same
        // as the one already acted on.
        devices.push_back(
            {info, info.index == 0 ? machine.first_probe : internal::probe_cuda_runtime(info.index, seams)});
    }
    return devices;
}

// The memory a device is ranked by: free when known, else total, else -1.
std::int64_t ranking_memory(const CudaDeviceInfo& device) {
    // The -1 puts a device of unknown memory below one that reports 0 MB, yet still lets it be
    // chosen when it is alone.
    return device.memory_free_mb.value_or(device.memory_total_mb.value_or(-1));
}

std::string device_row_label(const CudaDeviceInfo& device) {
    return "CUDA " + std::to_string(device.index) + ": " + device.name +
           internal::memory_text(device.memory_total_mb);
}

std::string with_mapping_note(std::string reason, const CudaDeviceInfo& device) {
    // The note is added when the mapping has something to explain; otherwise the reason passes
    // unchanged.
    if (const auto note = internal::cuda_device_mapping_reason(device)) reason += "; " + *note;
    return reason;
}

// The runtime on the chosen device, fitted to its free memory; a CPU runtime when the model
// cannot fit (unless the device was forced).
WhisperRuntime runtime_on_device(const std::string& model, const ProbedDevice& selected, bool forced) {
    // Three outcomes are possible: the probed compute type, a quantized one, or the CPU. For
    // example, with 5000 MB needed and 3500 MB needed when quantized, 6000 MB available keeps the
    // probed type and 4000 MB takes a supported quantized one. With 3000 MB the model goes to the
    // CPU, unless the device was forced.
    const std::string ordinal = std::to_string(selected.info.index);
    const std::int64_t needed = cuda_memory_required_mb(model);
    std::string compute_type = selected.probe.compute_type.value_or(std::string(core::DEFAULT_COMPUTE_TYPE));
    // Free memory is preferred and total memory stands in for it. If neither is known the value
    // stays empty, the fit test below is skipped and the probed type is used.
    const auto memory =
        selected.info.memory_free_mb ? selected.info.memory_free_mb : selected.info.memory_total_mb;
    bool memory_saving = false;
    if (memory && *memory < needed) {
        std::optional<std::string> quantized;
        // The first supported entry wins, so the order of the array is the order of preference.
        for (const auto type : QUANTIZED_COMPUTE_TYPES) {
            if (selected.probe.supported_compute_types.contains(std::string(type))) {
                quantized = std::string(type);
                break;
            }
        }
        if (quantized) {
            const std::int64_t quantized_needed = cuda_quantized_memory_required_mb(model);
            // A forced device skips this test: the user's choice is kept even when the estimate
            // says the model will not fit.
            if (!forced && *memory < quantized_needed) {
                return cpu_runtime("CUDA device " + ordinal + " has only " + std::to_string(*memory) +
                                   " MB available VRAM; even the memory-saving " + *quantized +
                                   " path needs about " + std::to_string(quantized_needed) + " MB for " +
                                   model);
            }
            compute_type = *quantized;
            memory_saving = true;
        } else if (!forced) {
            // Reached when the device supports none of the quantized types. A forced device passes
            // this branch too and keeps the compute type found by the probe.
            return cpu_runtime("CUDA device " + ordinal + " has " + std::to_string(*memory) +
                               " MB available VRAM, needs about " + std::to_string(needed) + " MB for " +
                               model);
        }
    }
    WhisperRuntime runtime;
    runtime.model.device = "cuda";
    runtime.model.compute_type = compute_type;
    // The engine's logical ordinal, not the physical one, because that is the number the engine
    // opens the device by.
    runtime.model.device_index = selected.info.index;
    runtime.label = "CUDA: " + selected.info.name + " · " + compute_type;
    runtime.reason = "selected logical CUDA device " + ordinal;
    if (memory) runtime.reason += " with " + std::to_string(*memory) + " MB available VRAM";
    if (memory_saving) {
        // Quotes the full estimate rather than the quantized one, since falling below the full
        // figure is what triggered the switch.
        runtime.reason += "; selected memory-saving compute type because VRAM is below the ~" +
                          std::to_string(needed) + " MB conservative estimate";
    }
    return runtime;
}

// Absence of a usable device is an answer here, not an error: each such path returns a CPU runtime
// with its reason. forced changes two things: a given index must be matched exactly, and the
// memory limits no longer send the model to the CPU.
WhisperRuntime resolve_cuda_runtime(const std::string& model, std::optional<int> index, bool forced,
                                    const CudaProbeSeams& seams) {
    const MachineView machine = look_at_machine(seams);
    if (machine.first_probe.device_count == 0) {
        std::string reason =
            internal::cuda_unavailable_reason(machine.first_probe, machine.nvidia_detected());
        // Asked just when the engine sees no CUDA device, to explain a machine whose GPU is of
        // another kind.
        if (const auto others = internal::unsupported_gpu_summary(internal::unsupported_gpu_lines(seams))) {
            reason += " Unsupported GPU detected: " + *others + ".";
        }
        if (forced) reason = "Selected CUDA device is not available; " + reason;
        return cpu_runtime(reason);
    }

    const auto devices = probe_logical_devices(machine, seams);
    // Points into devices, so that vector must stay alive and unchanged until runtime_on_device
    // has used the choice.
    const ProbedDevice* selected = nullptr;
    // Forced without an index falls to the ranking below, but forced is still passed on and still
    // lifts the memory limits.
    if (forced && index) {
        for (const auto& device : devices) {
            if (device.info.index == *index && device.probe.available()) selected = &device;
        }
        if (selected == nullptr) {
            const std::string ordinal = std::to_string(*index);
            // Separates an ordinal that exists but failed its probe from one the engine does not
            // have. With two devices, index 1 gets its own probe's reason while index 2 is
            // reported as not available. Using the index as a position relies on the devices being
            // listed in ordinal order from 0.
            if (*index >= 0 && *index < machine.first_probe.device_count) {
                return cpu_runtime(
                    "Selected CUDA device " + ordinal + " is unavailable; " +
                    internal::cuda_unavailable_reason(devices[static_cast<std::size_t>(*index)].probe,
                                                      machine.nvidia_detected()));
            }
            return cpu_runtime("Selected CUDA device " + ordinal + " is not available; using CPU");
        }
    } else {
        for (const auto& device : devices) {
            if (!device.probe.available()) continue;
            // The strict comparison keeps the earlier device on a tie: ranking values of 8000,
            // 12000 and 12000 select ordinal 1.
            if (selected == nullptr || ranking_memory(device.info) > ranking_memory(selected->info))
                selected = &device;
        }
    }

    // Devices are visible but none passed its probe. The first error found stands for all, and the
    // general text remains if no probe gave one.
    if (selected == nullptr) {
        std::string detail = "no compatible CUDA device is available";
        for (const auto& device : devices) {
            if (device.probe.error) {
                detail = *device.probe.error;
                break;
            }
        }
        return cpu_runtime(std::string(WHISPER_ENGINE_NAME) + " CUDA runtime is unavailable: " + detail +
                           "; using CPU. " + internal::cuda_runtime_action());
    }
    return runtime_on_device(model, *selected, forced);
}

// The record as the log shows it.
std::string describe(const WhisperRuntime& runtime) {
    return "WhisperRuntime(device='" + runtime.model.device + "', compute_type='" +
           runtime.model.compute_type + "', device_index=" + std::to_string(runtime.model.device_index) +
           ", label='" + runtime.label + "', reason='" + runtime.reason + "')";
}

}  // namespace

// The table's figure for the model plus a fixed reserve, in MB. A model without a row is charged
// as "large", so the table must keep that row: it is dereferenced without another test.
std::int64_t cuda_memory_required_mb(std::string_view model_id) {
    const auto figure_of = [](std::string_view id) {
        return std::find_if(CUDA_MODEL_MEMORY_MB.begin(), CUDA_MODEL_MEMORY_MB.end(),
                            [&](const auto& row) { return row.first == id; });
    };
    auto row = figure_of(core::normal_model_id(model_id));
    if (row == CUDA_MODEL_MEMORY_MB.end()) row = figure_of("large");
    return row->second + CUDA_MEMORY_RESERVE_MB;
}

std::int64_t cuda_quantized_memory_required_mb(std::string_view model_id) {
    // The reserve is taken off before scaling because quantizing shrinks the model's share and not
    // the reserve. With a share of 3000, a ratio of 0.5 and a reserve of 500 the result would be
    // 1500 + 500 = 2000.
    const auto model_share = static_cast<double>(cuda_memory_required_mb(model_id) - CUDA_MEMORY_RESERVE_MB);
    // Rounded up, so a fraction of a megabyte does not lower the requirement.
    return static_cast<std::int64_t>(
        std::ceil(model_share * CUDA_QUANTIZED_MEMORY_RATIO + static_cast<double>(CUDA_MEMORY_RESERVE_MB)));
}

WhisperRuntime resolve_whisper_runtime(std::string_view model_size,
                                       std::optional<std::string_view> device_preference,
                                       std::optional<int> device_index, const CudaProbeSeams& seams) {
    // Answered before the preference is read, so device settings have no effect on a Parakeet
    // model and no GPU is probed for it.
    if (is_parakeet_model(model_size)) return parakeet_runtime_descriptor();
    // Blanks and case do not matter: " CUDA " is read as "cuda". An absent preference becomes
    // empty text and takes the automatic branch.
    const std::string preference =
        device_preference ? core::unicode_lower(core::strip_blanks(*device_preference)) : std::string();
    const std::string model = core::normal_model_id(model_size);
    WhisperRuntime runtime;
    if (preference == "cpu") {
        runtime = cpu_runtime("CPU selected in settings");
    } else if (preference == "cuda") {
        runtime = resolve_cuda_runtime(model, device_index, true, seams);
    } else {
        // Any other text, "auto" included, lands here. The given index is dropped, because it has
        // meaning just for a forced device.
        runtime = resolve_cuda_runtime(model, std::nullopt, false, seams);
    }
    // Set after the branches because neither the CPU nor the CUDA helper fills it in. It holds the
    // normalised id, while the log line shows the id as the caller gave it.
    runtime.model.model_size = model;
    core::log_quietly(spdlog::level::info, "resolved whisper runtime model=" + std::string(model_size) +
                                               " runtime=" + describe(runtime));
    return runtime;
}

// The automatic and CPU rows come first and do not depend on probing, so the list is usable on a
// machine without a GPU.
std::vector<WhisperDeviceChoice> list_whisper_devices(const CudaProbeSeams& seams) {
    std::vector<WhisperDeviceChoice> rows{
        {.id = "auto",
         .label = "Авто",
         .device_mode = "auto",
         .reason = "Выбрать лучший CUDA GPU, иначе CPU"},
        {.id = "cpu", .label = "CPU", .device_mode = "cpu", .reason = "Принудительно использовать CPU/int8"},
    };
    const MachineView machine = look_at_machine(seams);
    std::vector<ProbedDevice> devices;
    if (machine.first_probe.device_count > 0) {
        devices = probe_logical_devices(machine, seams);
    } else {
        // The engine sees no device, but physical GPUs are still listed so the user can read why.
        // They share the first probe, as there is no logical ordinal to probe for them.
        for (const auto& info : machine.physical) devices.push_back({info, machine.first_probe});
    }
    for (const auto& [info, probe] : devices) {
        const std::string reason =
            probe.available()
                ? with_mapping_note(
                      std::string(WHISPER_ENGINE_NAME) + " CUDA backend · " + *probe.compute_type, info)
                : internal::cuda_unavailable_reason(probe, machine.nvidia_detected());
        // The id is built from the logical index, and physical_index is carried beside it for rows
        // where the two differ.
        rows.push_back({.id = "cuda:" + std::to_string(info.index),
                        .label = device_row_label(info),
                        .enabled = probe.available(),
                        .device_mode = "cuda",
                        .device_index = info.index,
                        .reason = reason,
                        .physical_index = info.physical_index});
    }
    // These GPUs are shown disabled. The number in their id is a position in this listing, so it
    // does not identify a GPU between calls.
    const auto others = internal::unsupported_gpu_lines(seams);
    for (std::size_t n = 0; n < others.size(); ++n) {
        // The engine runs Whisper models on whisper.cpp, which serves the CPU and CUDA only.
        rows.push_back({.id = "unsupported:" + std::to_string(n),
                        .label = others[n] + " · не поддерживается",
                        .enabled = false,
                        .device_mode = "unsupported",
                        .reason = std::string("Whisper/") + WHISPER_ENGINE_NAME +
                                  " в этом шаге поддерживает CPU и CUDA"});
    }
    return rows;
}

// Lists devices without probing the engine, so enabled here means that the device was found, not
// that a model can run on it. It also adds no automatic, CPU or unsupported rows.
std::vector<WhisperDeviceChoice> list_nvidia_devices(const CudaProbeSeams& seams) {
    const auto physical = internal::query_cuda_devices(seams);
    const auto inventory = internal::read_driver_inventory(seams);
    const auto& environment = internal::probe_environment(seams);
    // The count comes from the first source that has one: the driver inventory, then the
    // visible-device mask, then the physical listing. With two inventory entries the mask is not
    // consulted for the count.
    int count = static_cast<int>(inventory.size());
    if (count == 0) {
        const auto mask = internal::visible_device_mask(environment);
        count = mask ? internal::masked_device_count(*mask) : static_cast<int>(physical.size());
    }
    std::vector<WhisperDeviceChoice> rows;
    // Without devices there is nothing to map, so the logical mapping is not asked for.
    if (count == 0) return rows;
    // The inventory was read above for the count; handing back that copy avoids a second read and
    // keeps count and mapping on the same data.
    for (const auto& info :
         internal::logical_cuda_devices(count, physical, environment, [&] { return inventory; })) {
        rows.push_back({.id = "cuda:" + std::to_string(info.index),
                        .label = device_row_label(info),
                        .enabled = true,
                        .device_mode = "cuda",
                        .device_index = info.index,
                        .reason = with_mapping_note("NVIDIA CUDA device", info),
                        .physical_index = info.physical_index});
    }
    return rows;
}

// The device, compute type and index come from the runtime; the model size is the one field kept
// from the given model. Settings the caller had placed in the other fields are replaced.
core::RecognitionModel on_runtime(core::RecognitionModel model, const WhisperRuntime& runtime) {
    core::RecognitionModel placed = runtime.model;
    placed.model_size = std::move(model.model_size);
    return placed;
}

WhisperRuntime parakeet_runtime_descriptor() {
    // A fixed description: nothing is probed or looked up here, so getting it does not show that
    // the Parakeet runtime is installed.
    return {.model = {.model_size = "parakeet", .device = "cpu", .compute_type = "q8_0", .device_index = 0},
            .label = "CPU · Parakeet Q8",
            .reason = "NeMo-Speech offline backend; the pinned runtime is checked on use"};
}

bool is_parakeet_model(std::string_view model_id) {
    // Compared after normalisation, so any spelling that core::normal_model_id maps to "parakeet"
    // counts.
    return core::normal_model_id(model_id) == "parakeet";
}

}  // namespace tindrel::recognition
