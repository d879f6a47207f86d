#pragma once

// Where Whisper recognition runs: the CPU, or one CUDA device with a compute type chosen by the
// device's free video memory. Every call probes afresh (the engine, nvidia-smi, the CUDA driver,
// lspci) and answers with plain records; nothing here fails or keeps state, so callers may call
// from any thread and keep the answer as long as their settings hold.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "core/environment.h"
#include "core/records.h"
#include "recognition/whisper_engine.h"

namespace tindrel::recognition {

// The recognition runtime resolved for one model: the model with the device ("cpu" or "cuda"),
// compute type and device index (CUDA's logical ordinal after CUDA_VISIBLE_DEVICES; 0 on the
// CPU) it runs on, and how the choice is shown. The defaults describe the plain CPU fallback.
struct WhisperRuntime {
    core::RecognitionModel model{};
    std::string label = "CPU · int8";
    std::string reason = "CPU fallback";  // why: the tool tip and the log

    bool operator==(const WhisperRuntime&) const = default;
};

// The model, its own id kept, on the runtime's device, compute type and device index.
core::RecognitionModel on_runtime(core::RecognitionModel model, const WhisperRuntime& runtime);

// One CUDA adapter: in a logical listing `index` is CUDA's ordinal, in a physical listing the
// index nvidia-smi prints.
struct CudaDeviceInfo {
    int index = 0;
    std::string name{};
    std::optional<std::int64_t> memory_total_mb{};
    std::optional<std::string> uuid{};
    std::optional<int> physical_index{};  // nvidia-smi's index
    std::optional<std::int64_t> memory_free_mb{};

    bool operator==(const CudaDeviceInfo&) const = default;
};

// One probe of the engine's CUDA support for one logical device.
struct CudaRuntimeProbe {
    int device_count = 0;
    std::optional<std::string> compute_type{};  // the preferred supported type
    std::optional<std::string> error{};
    std::set<std::string> supported_compute_types{};

    bool available() const { return device_count > 0 && compute_type.has_value() && !error.has_value(); }
    bool operator==(const CudaRuntimeProbe&) const = default;
};

// One selectable device row of the settings dialog or of the summaries' device list.
struct WhisperDeviceChoice {
    std::string id{};  // "auto", "cpu", "cuda:<i>", "unsupported:<n>" (the window adds "metal")
    std::string label{};
    bool enabled = true;
    std::string device_mode = "auto";  // "auto", "cpu", "cuda", "unsupported" (or "metal")
    std::optional<int> device_index{};
    std::string reason{};  // the row's tool tip
    std::optional<int> physical_index{};

    bool operator==(const WhisperDeviceChoice&) const = default;
};

// Conservative video memory in MB a Whisper model needs at its preferred compute type.
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 6> CUDA_MODEL_MEMORY_MB{{
    {"tiny", 900},
    {"base", 1400},
    {"small", 2800},
    {"medium", 5600},
    {"turbo", 7000},
    {"large", 9500},
}};
// Video memory kept free beside the model.
inline constexpr std::int64_t CUDA_MEMORY_RESERVE_MB = 1024;
// The share of the model figure an int8 variant needs.
inline constexpr double CUDA_QUANTIZED_MEMORY_RATIO = 0.62;

// The memory a model needs on a CUDA device (the id trimmed and lower-cased; an id outside the
// table counts as "large"), and what its memory-saving int8 variant needs.
std::int64_t cuda_memory_required_mb(std::string_view model_id);
std::int64_t cuda_quantized_memory_required_mb(std::string_view model_id);

// Runs a listing program (argv[0] is its name, looked up on the seam environment's PATH) and
// gives its standard output, or absent when it cannot start, runs past the time-out or exits
// with a non-zero code.
using CudaToolRunner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

// What the probes reach outside the program. Each empty member stands for the real thing, so
// callers pass nothing; tests put their own parts in.
struct CudaProbeSeams {
    // The Whisper engine; a throw counts as the engine failing to load (empty: whisper_engine()).
    std::function<WhisperEngine&()> engine{};
    // The UUIDs of the visible CUDA devices in CUDA's own order, whole or nothing (empty: the
    // CUDA driver library). A throw counts as an empty inventory.
    std::function<std::vector<std::string>()> driver_inventory{};
    // Runs nvidia-smi and lspci (empty: a child process bounded by `tool_timeout`).
    CudaToolRunner run_tool{};
    std::chrono::milliseconds tool_timeout{5000};
    // CUDA_VISIBLE_DEVICES and the program search path (null: the process environment).
    core::Environment* environment = nullptr;
};

// The recognition runtime of a model. A Parakeet id gives its fixed descriptor without probing.
// The preference is trimmed and lower-cased (absent or empty: "auto"): "cpu" gives the CPU,
// "cuda" forces CUDA (on `device_index` when given), anything else chooses automatically and
// ignores the index. Never fails: every cause of a CPU fallback is in the reason. The runtime's
// model id is the given one in its normal form (core::normal_model_id). The choice is logged.
WhisperRuntime resolve_whisper_runtime(std::string_view model_size = "parakeet",
                                       std::optional<std::string_view> device_preference = "auto",
                                       std::optional<int> device_index = std::nullopt,
                                       const CudaProbeSeams& seams = {});

// The rows of the settings dialog's recognition device list: "auto", "cpu", one per CUDA device
// (disabled where the runtime cannot use it), then one disabled row per other display adapter.
std::vector<WhisperDeviceChoice> list_whisper_devices(const CudaProbeSeams& seams = {});

// One row per logical NVIDIA CUDA device, whether or not recognition can use it; empty when
// there is none. Labels read "CUDA <i>: <name> · <n> GB VRAM": the summaries parse them.
std::vector<WhisperDeviceChoice> list_nvidia_devices(const CudaProbeSeams& seams = {});

// The fixed runtime of the Parakeet model (always the CPU); touches nothing.
WhisperRuntime parakeet_runtime_descriptor();

// True when the id in its normal form (core::normal_model_id: blanks stripped, lower-cased) is
// "parakeet": the one test that routes work to the Parakeet path.
bool is_parakeet_model(std::string_view model_id);

}  // namespace tindrel::recognition
