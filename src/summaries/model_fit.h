#pragma once

// Whether a local summary model fits the machine: what it needs at a context size, on which device
// llama.cpp will run it, how that compares with the device's free memory (warnings and a blocking
// verdict), and which catalogue model suits the machine when the user has chosen none. All figures
// are MiB (written "MB"). Nothing here raises for a fact it cannot read: a missing figure only
// drops its comparison.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "recognition/runtime.h"
#include "settings/summary_catalog.h"
#include "summaries/summary_constants.h"

namespace tindrel::summaries {

// KV-cache bytes per context token of each catalogue model; SUMMARY_KV_CACHE_BYTES_PER_TOKEN for
// any other.
long long summary_kv_bytes_per_token(std::string_view model_name);

// The six memory figures of a model at a context size, in this order.
struct SummaryMemoryEstimate {
    long long model_memory_mb = 0;     // weights
    long long kv_cache_memory_mb = 0;  // KV cache of the whole context
    long long runtime_memory_mb = 0;   // runtime overhead
    long long peak_memory_mb = 0;      // the three together
    long long safety_reserve_mb = 0;
    long long required_available_mb = 0;  // peak + safety reserve

    bool operator==(const SummaryMemoryEstimate&) const = default;
};

struct SummaryHardwareEstimate {
    // "CPU", "Apple Metal", "CUDA <i>", "Авто · Apple Metal", "Авто · CUDA <free VRAM>", "Авто · CPU".
    std::string label;
    std::optional<std::string> warning;  // the warnings joined by one blank
    std::optional<std::int64_t> available_memory_mb;
    std::optional<std::int64_t> selected_vram_mb;
    int context_tokens = SUMMARY_CONTEXT_TOKENS;
    long long model_memory_mb = 0;
    long long kv_cache_memory_mb = 0;
    long long runtime_memory_mb = 0;
    long long peak_memory_mb = 0;
    long long safety_reserve_mb = 0;
    long long required_available_mb = 0;
    std::string effective_device_mode = "cpu";  // "cpu", "cuda" or "metal": where the model will run
    std::optional<int> effective_device_index;
    bool blocked = false;  // the model must not be started; a verdict, not an error

    bool operator==(const SummaryHardwareEstimate&) const = default;
};

struct SummaryModelRecommendation {
    settings::SummaryModelSpec spec;
    std::string reason;  // Russian, shown to the user
    std::string hardware_label;
};

// What the estimate reads of the machine. Each empty member stands for the real thing: free RAM
// (core::available_memory_mb), the build's llama.cpp accelerator (core::build_capabilities), and
// CUDA through the recognition probes, whose run_tool, tool_timeout and environment also serve
// the free-VRAM query of nvidia-smi.
struct SummaryHardwareProbes {
    std::function<std::optional<std::int64_t>()> available_memory_mb{};
    std::function<std::string()> accelerator{};
    recognition::CudaProbeSeams cuda{};
};

// Weights (the file's size when the path names a file, else the pinned size, else the catalogue
// figure), KV cache, runtime, peak, safety reserve and the required free memory. The context is
// normalised to 6144..32768. Reads the file's size only.
SummaryMemoryEstimate estimate_summary_memory(std::string_view model_name,
                                              int context_tokens = SUMMARY_CONTEXT_TOKENS,
                                              const std::optional<std::string>& model_path = std::nullopt);

// The figures, the effective device for the device setting ("auto", "cpu", "cuda", "metal") and
// the build, and the verdict against that device's free memory. `stt_runtime_label` is the label
// of the recognition runtime in use, for the warning about a shared GPU. Runs nvidia-smi at most
// once and lists the CUDA devices at most once.
SummaryHardwareEstimate estimate_summary_hardware(
    std::string_view model_name, std::string_view device_mode, std::optional<int> device_index = std::nullopt,
    const std::optional<std::string>& stt_runtime_label = std::nullopt,
    int context_tokens = SUMMARY_CONTEXT_TOKENS, const std::optional<std::string>& model_path = std::nullopt,
    const SummaryHardwareProbes& probes = {});

// The catalogue model that suits the machine's free VRAM, else its free RAM.
SummaryModelRecommendation recommend_summary_model(std::string_view device_mode = "auto",
                                                   std::optional<int> device_index = std::nullopt,
                                                   const SummaryHardwareProbes& probes = {});

// ---- the free VRAM probes ----

// nvidia-smi's free MiB by its physical GPU index ("index,memory.free", 5 s at most); empty when
// it cannot run, times out or fails; malformed lines skipped; negative figures read as 0.
std::map<int, std::int64_t> _cuda_free_vram_mb_by_index(const SummaryHardwareProbes& probes = {});
// The free VRAM of one logical CUDA device (index or 0) for the mode "cuda", else absent: by its
// physical index in the free map, else the capacity its label names.
std::optional<std::int64_t> _selected_cuda_vram_mb(std::string_view device_mode,
                                                   std::optional<int> device_index,
                                                   const SummaryHardwareProbes& probes = {});
// (logical index, free MiB) of the device with the most free memory, from one query; absent
// without devices.
std::optional<std::pair<int, std::int64_t>> _best_cuda_device_snapshot(
    const SummaryHardwareProbes& probes = {});
std::optional<std::int64_t> _best_cuda_vram_mb(const SummaryHardwareProbes& probes = {});
std::optional<int> _best_cuda_device_index(const SummaryHardwareProbes& probes = {});
// The capacity a device label names ("… · 12 GB VRAM" gives 12 × 1024); absent without "GB" or a
// number before it.
std::optional<std::int64_t> _parse_vram_from_label(std::string_view label);

// ---- texts of figures ----

// From 1024 on, GB with one decimal ("6.8 GB"); below, the whole MB ("512 MB").
std::string _format_memory(long long value_mb);
// Whole seconds (a fraction dropped, below 0 as 0): "h:mm:ss" from an hour on, else "m:ss".
std::string _format_duration(double seconds);

}  // namespace tindrel::summaries
