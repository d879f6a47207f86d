/*
 * Turns a model name, a context size and a device setting into memory figures and compares them
 * with what is free. estimate_summary_memory derives the figures from the size of the weights;
 * estimate_summary_hardware copies them, picks the effective device and then judges that device's
 * free memory. recommend_summary_model skips this arithmetic and chooses by fixed thresholds. Both
 * reach CUDA through the same helpers, which join the rows of the device list to nvidia-smi's free
 * figures by physical index. No result is kept between calls, and a figure that cannot be read
 * travels on as an empty optional.
 */
#include "summaries/model_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/build_capabilities.h"
#include "core/child_process.h"
#include "core/memory_probe.h"
#include "core/numbers.h"
#include "core/paths.h"
#include "core/text.h"
#include "settings/summary_catalog.h"
#include "summaries/context_budget.h"

namespace tindrel::summaries {

namespace fs = std::filesystem;

namespace {

// A double, so that the divisions below keep their fraction and ceil can round a part of a MiB up.
constexpr double MIB = 1048576.0;
constexpr std::chrono::milliseconds FREE_VRAM_QUERY_TIMEOUT{5000};
// The flags leave out the header and the units, so a row looks like "0, 8123": the two whole
// numbers that _cuda_free_vram_mb_by_index accepts.
const std::vector<std::string> FREE_VRAM_QUERY{"nvidia-smi", "--query-gpu=index,memory.free",
                                               "--format=csv,noheader,nounits"};

// Looked up by exact name, so a key must match the catalogue's spelling to the letter. The figure
// scales with the context: 147456 bytes at 8192 tokens make 1152 MiB. The array's size is written
// out, so a new row needs a larger count.
constexpr std::array<std::pair<std::string_view, long long>, 9> KV_BYTES_PER_TOKEN_BY_MODEL{{
    {"phi4-mini:3.8b-q4_K_M", 163840},
    {"qwen3:4b-instruct-2507-q4_K_M", 147456},
    {"gemma3:4b-it-q4_K_M", 139264},
    {"mistral:7b-instruct-v0.3-q4_K_M", 131072},
    {"llama3.1:8b-instruct-q4_K_M", 131072},
    {"qwen3:8b-q4_K_M", 147456},
    {"yandex/YandexGPT-5-Lite-8B-instruct-GGUF:Q4_K_M", 163840},
    {"gemma3:12b-it-q4_K_M", 196608},
    {"qwen3:14b-q4_K_M", 163840},
}};

// Rounds up, so that a need is not understated: 1048577 bytes count as 2.
long long ceil_mb(double bytes) {
    return static_cast<long long>(std::ceil(bytes / MIB));
}

// Absent for no path, an empty path, something other than a regular file or a failed size read;
// the caller then takes the catalogue's size.
std::optional<long long> file_size_of(const std::optional<std::string>& model_path) {
    if (!model_path || model_path->empty()) return std::nullopt;
    // These overloads report trouble through `error` instead of throwing, so a file that vanishes
    // between the two calls simply reads as absent.
    std::error_code error;
    const fs::path path = core::expand_user_absolute(*model_path);
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    const auto size = fs::file_size(path, error);
    if (error) return std::nullopt;
    return static_cast<long long>(size);
}

// An injected probe replaces the real reading entirely: its empty answer is passed on, not retried
// with core's.
std::optional<std::int64_t> free_ram(const SummaryHardwareProbes& probes) {
    return probes.available_memory_mb ? probes.available_memory_mb() : core::available_memory_mb();
}

std::string build_accelerator(const SummaryHardwareProbes& probes) {
    return probes.accelerator ? probes.accelerator() : core::build_capabilities().builtin_summary_accelerator;
}

// Absent stands for no usable answer, whatever the cause: an exception, a time-out or a failing
// exit status. An injected run_tool gets just the argument list, and its answer goes back as it
// is.
std::optional<std::string> run_free_vram_query(const SummaryHardwareProbes& probes) {
    try {
        if (probes.cuda.run_tool) return probes.cuda.run_tool(FREE_VRAM_QUERY);
        core::SpawnOptions spawn;
        spawn.argv = FREE_VRAM_QUERY;
        spawn.stderr_mode = core::StreamMode::null;
        const core::Environment& environment =
            probes.cuda.environment != nullptr ? *probes.cuda.environment : core::process_environment();
        if (const auto path = environment.get("PATH")) spawn.set_environment["PATH"] = *path;
        core::RunOptions run;
        run.capture_stderr = false;
        // The shorter limit wins: a tool_timeout of 2000 ms gives the query 2 s, one of 10000 ms
        // gives it 5 s.
        run.timeout = std::min(probes.cuda.tool_timeout, FREE_VRAM_QUERY_TIMEOUT);
        run.kill_grace = std::chrono::milliseconds(200);
        const core::RunResult result = core::run_process(std::move(spawn), run);
        // A run that timed out may have printed some of its rows; they are dropped whole, so that
        // a partial list is not taken for the full one.
        if (result.timed_out || !result.status.success()) return std::nullopt;
        return result.stdout_text;
    } catch (...) {
        return std::nullopt;
    }
}

// A failed listing becomes an empty list, which the callers' loops treat like a machine without
// CUDA devices.
std::vector<recognition::WhisperDeviceChoice> cuda_devices(const SummaryHardwareProbes& probes) {
    try {
        return recognition::list_nvidia_devices(probes.cuda);
    } catch (...) {
        return {};
    }
}

// The free VRAM of a device row: by its physical index in the free map, else its label's capacity.
std::optional<std::int64_t> device_vram(const recognition::WhisperDeviceChoice& device,
                                        const std::map<int, std::int64_t>& free_by_index) {
    // A row without a physical index, or one that nvidia-smi did not list, falls through to the
    // label. The result does not tell which of the two sources it came from.
    if (device.physical_index) {
        const auto found = free_by_index.find(*device.physical_index);
        if (found != free_by_index.end()) return found->second;
    }
    return _parse_vram_from_label(device.label);
}

std::string join_warnings(const std::vector<std::string>& warnings) {
    std::string text;
    // The right side is evaluated before the append, so the first warning gets no leading blank
    // and an empty list gives an empty text.
    for (const auto& warning : warnings) text += (text.empty() ? "" : " ") + warning;
    return text;
}

}  // namespace

long long summary_kv_bytes_per_token(std::string_view model_name) {
    for (const auto& [name, bytes] : KV_BYTES_PER_TOKEN_BY_MODEL) {
        if (name == model_name) return bytes;
    }
    return SUMMARY_KV_CACHE_BYTES_PER_TOKEN;
}

// The figures are computed in the order they depend on each other: the weights feed the runtime
// share, three parts make the peak, and the peak sets the reserve. Each is rounded up by itself,
// so the sum can lie slightly above the exact need.
SummaryMemoryEstimate estimate_summary_memory(std::string_view model_name, int context_tokens,
                                              const std::optional<std::string>& model_path) {
    const settings::SummaryModelSpec& spec = settings::summary_model_by_name(model_name);
    const int context = summary_context_policy(context_tokens).context_tokens;
    std::optional<long long> size = file_size_of(model_path);
    if (!size) size = spec.gguf_size_bytes;

    SummaryMemoryEstimate estimate;
    // A file of 2000 MiB gives 2100. Without a positive size the catalogue's memory figure is
    // used, less the runtime minimum, because a runtime part is added again below and would
    // otherwise be counted twice; 512 is the floor.
    estimate.model_memory_mb =
        size && *size > 0
            ? static_cast<long long>(std::ceil(static_cast<double>(*size) * 1.05 / MIB))
            : std::max<long long>(512, spec.estimated_memory_mb - SUMMARY_RUNTIME_MIN_MEMORY_MB);
    estimate.kv_cache_memory_mb =
        ceil_mb(static_cast<double>(context) * summary_kv_bytes_per_token(spec.name));
    // The largest of three lower bounds: a fixed floor, 12 % of the weights and a part that grows
    // with the context. Weights of 5000 MB, for example, put the second bound at 600.
    estimate.runtime_memory_mb = std::max(
        {static_cast<long long>(SUMMARY_RUNTIME_MIN_MEMORY_MB),
         static_cast<long long>(std::ceil(estimate.model_memory_mb * 0.12)),
         static_cast<long long>(std::ceil(
             256.0 + context * static_cast<double>(SUMMARY_RUNTIME_CONTEXT_BYTES_PER_TOKEN) / MIB))});
    estimate.peak_memory_mb =
        estimate.model_memory_mb + estimate.kv_cache_memory_mb + estimate.runtime_memory_mb;
    // A small model keeps the fixed minimum; once the ratio of the peak exceeds it, the reserve
    // grows with the model.
    estimate.safety_reserve_mb = std::max<long long>(
        SUMMARY_MEMORY_SAFETY_MIN_MB,
        static_cast<long long>(std::ceil(estimate.peak_memory_mb * SUMMARY_MEMORY_SAFETY_RATIO)));
    estimate.required_available_mb = estimate.peak_memory_mb + estimate.safety_reserve_mb;
    return estimate;
}

// The stages must keep their order: figures first, then the effective device, then the verdict,
// which reads what the device stage stored. Warnings appear in the final text in the order they
// are added here.
SummaryHardwareEstimate estimate_summary_hardware(std::string_view model_name, std::string_view device_mode,
                                                  std::optional<int> device_index,
                                                  const std::optional<std::string>& stt_runtime_label,
                                                  int context_tokens,
                                                  const std::optional<std::string>& model_path,
                                                  const SummaryHardwareProbes& probes) {
    // Normalised here as well, because the result reports the context its figures were made for.
    const int context = summary_context_policy(context_tokens).context_tokens;
    const SummaryMemoryEstimate memory = estimate_summary_memory(model_name, context, model_path);
    SummaryHardwareEstimate estimate;
    estimate.context_tokens = context;
    estimate.model_memory_mb = memory.model_memory_mb;
    estimate.kv_cache_memory_mb = memory.kv_cache_memory_mb;
    estimate.runtime_memory_mb = memory.runtime_memory_mb;
    estimate.peak_memory_mb = memory.peak_memory_mb;
    estimate.safety_reserve_mb = memory.safety_reserve_mb;
    estimate.required_available_mb = memory.required_available_mb;
    // Read whichever device is chosen: a CUDA run still has to pass the host RAM check further
    // down.
    estimate.available_memory_mb = free_ram(probes);
    // The hard limit. It decides `blocked` for the chosen device and whether "auto" accepts a CUDA
    // device, while the softer required_available_mb leads to warnings alone.
    const long long minimum_launch = memory.peak_memory_mb + SUMMARY_EMERGENCY_AVAILABLE_MEMORY_MB;

    std::vector<std::string> warnings;
    const std::string accelerator = build_accelerator(probes);
    // The chain handles explicit "metal" and "cuda" first, then "auto" by accelerator; the last
    // branch takes "cpu" together with any setting it does not recognise.
    if (device_mode == "metal") {
        estimate.effective_device_mode = "metal";
        estimate.label = "Apple Metal";
    } else if (device_mode == "cuda" && accelerator != "cuda") {
        estimate.effective_device_mode = "cpu";
        estimate.label = "CPU";
        warnings.emplace_back("Эта сборка GGUF backend не содержит CUDA; будет использован CPU.");
    } else if (device_mode == "cuda") {
        const int index = device_index.value_or(0);
        estimate.effective_device_mode = "cuda";
        estimate.effective_device_index = index;
        estimate.selected_vram_mb = _selected_cuda_vram_mb("cuda", index, probes);
        estimate.label = "CUDA " + std::to_string(index);
        // An explicit CUDA choice stays on CUDA even when its free memory is unknown or too small;
        // there is no switch to the CPU as in "auto". When it is unknown, the VRAM verdict below
        // is skipped and this warning takes its place.
        if (!estimate.selected_vram_mb)
            warnings.emplace_back("Свободную VRAM выбранной CUDA GPU определить не удалось.");
    } else if (device_mode == "auto" && accelerator == "metal") {
        estimate.effective_device_mode = "metal";
        estimate.label = "Авто · Apple Metal";
    } else if (device_mode == "auto" && accelerator == "cuda") {
        const auto best = _best_cuda_device_snapshot(probes);
        // Stored before the decision, so a result that falls back to the CPU still shows the VRAM
        // that was found too small.
        if (best) estimate.selected_vram_mb = best->second;
        if (best && best->second >= minimum_launch) {
            estimate.effective_device_mode = "cuda";
            estimate.effective_device_index = best->first;
            estimate.label = "Авто · CUDA " + _format_memory(best->second);
        } else {
            // Reached both when the best device is too small and when no device gave a figure; the
            // warning belongs to the first case.
            estimate.effective_device_mode = "cpu";
            estimate.label = "Авто · CPU";
            if (best)
                warnings.emplace_back(
                    "Свободной VRAM недостаточно для пика; авторежим безопасно переключится на CPU.");
        }
    } else if (device_mode == "auto") {
        estimate.effective_device_mode = "cpu";
        estimate.label = "Авто · CPU";
    } else {
        estimate.effective_device_mode = "cpu";
        estimate.label = "CPU";
    }

    const bool on_cuda = estimate.effective_device_mode == "cuda";
    // Metal is judged by system RAM, like the CPU; a CUDA run is judged by the selected device's
    // own figure.
    const std::optional<std::int64_t> counted =
        on_cuda ? estimate.selected_vram_mb : estimate.available_memory_mb;
    const std::string resource = on_cuda ? "VRAM" : "RAM";
    if (counted) {
        // Tested from worst to mildest, so at most one of these three messages is added. With a
        // minimum of 7000 and 8000 required, 6500 free blocks, 7500 warns of a shortage, 9000
        // warns of a thin margin (below 9200) and 9500 says nothing.
        if (*counted < minimum_launch) {
            estimate.blocked = true;
            warnings.push_back("Недостаточно " + resource + ": для пика и аварийного резерва нужно минимум " +
                               _format_memory(minimum_launch) + ", доступно " + _format_memory(*counted) +
                               ". Уменьшите контекст или выберите меньшую модель.");
        } else if (*counted < memory.required_available_mb) {
            warnings.push_back("Памяти может не хватить: для пика и безопасного запаса желательно " +
                               _format_memory(memory.required_available_mb) + " свободной " + resource +
                               ", сейчас " + _format_memory(*counted) + ".");
        } else if (*counted < static_cast<long long>(std::ceil(memory.required_available_mb * 1.15))) {
            warnings.emplace_back("Запас памяти невелик; закройте тяжёлые приложения перед саммеризацией.");
        }
    }
    // The host process needs its runtime share even with the weights in VRAM, so RAM is tested
    // separately from the verdict above. Both tests can fail, and then both messages are shown;
    // unknown RAM skips this one.
    if (on_cuda && estimate.available_memory_mb &&
        *estimate.available_memory_mb < memory.runtime_memory_mb + SUMMARY_EMERGENCY_AVAILABLE_MEMORY_MB) {
        estimate.blocked = true;
        warnings.push_back(
            "Недостаточно RAM для host/runtime даже при загрузке модели в VRAM: нужно минимум " +
            _format_memory(memory.runtime_memory_mb + SUMMARY_EMERGENCY_AVAILABLE_MEMORY_MB) + ", доступно " +
            _format_memory(*estimate.available_memory_mb) + ".");
    }
    if (on_cuda && stt_runtime_label &&
        core::unicode_lower(*stt_runtime_label).find("cuda") != std::string::npos) {
        warnings.emplace_back("STT тоже использует GPU; запускайте саммеризацию, когда запись остановлена.");
    }
    // Left absent, not empty, when there is nothing to say.
    if (!warnings.empty()) estimate.warning = join_warnings(warnings);
    return estimate;
}

// VRAM takes precedence: RAM is consulted when no VRAM figure was obtained. The context size plays
// no part, so estimate_summary_hardware can still warn about or block the recommended model at a
// large context.
SummaryModelRecommendation recommend_summary_model(std::string_view device_mode,
                                                   std::optional<int> device_index,
                                                   const SummaryHardwareProbes& probes) {
    const std::optional<std::int64_t> ram = free_ram(probes);
    const bool cuda_build = build_accelerator(probes) == "cuda";
    // Stays empty without a CUDA build or for another device mode, even if a card is present, and
    // the choice then goes by RAM.
    std::optional<std::int64_t> vram;
    if (cuda_build && device_mode == "cuda")
        vram = _selected_cuda_vram_mb("cuda", device_index, probes);
    else if (cuda_build && device_mode == "auto")
        vram = _best_cuda_vram_mb(probes);

    SummaryModelRecommendation recommendation;
    if (device_mode == "auto") {
        recommendation.hardware_label = vram ? "Авто · CUDA " + _format_memory(*vram) : "Авто · CPU";
    } else if (device_mode == "cuda" && cuda_build) {
        recommendation.hardware_label = "CUDA " + std::to_string(device_index.value_or(0));
    } else {
        recommendation.hardware_label = "CPU";
    }

    // Branches that set just a reason, the one from 6000 and the last, keep this default.
    std::string_view name = DEFAULT_SUMMARY_MODEL;
    // The limits lie a little under the binary sizes (16 GB is 16384 MB), so a card with some
    // memory in use stays in its class: 16100 free still counts as 16 GB. Higher limits must come
    // first, since each test is open upwards.
    if (vram && *vram >= 16000) {
        name = "qwen3:14b-q4_K_M";
        recommendation.reason = "обнаружена GPU примерно на 16 GB+ VRAM";
    } else if (vram && *vram >= 8000) {
        name = "qwen3:8b-q4_K_M";
        recommendation.reason = "обнаружена GPU примерно на 8 GB+ VRAM";
    } else if (vram && *vram >= 6000) {
        recommendation.reason = "обнаружена GPU примерно на 6 GB+ VRAM";
    } else if (vram) {
        // Any known figure below 6000 ends here, 0 included; scarce VRAM does not fall through to
        // the RAM rules.
        name = "phi4-mini:3.8b-q4_K_M";
        recommendation.reason = "VRAM мало, выбран лёгкий вариант";
    } else if (ram && *ram >= 20000) {
        name = "qwen3:8b-q4_K_M";
        recommendation.reason = "CUDA GPU не найдена, но доступно " + _format_memory(*ram) + " RAM";
    } else if (ram && *ram < 8000) {
        name = "phi4-mini:3.8b-q4_K_M";
        recommendation.reason = "CUDA GPU не найдена, доступно только " + _format_memory(*ram) + " RAM";
    } else {
        // Covers unknown RAM as well as 8000 to 19999 MB.
        recommendation.reason = "универсальный вариант для CPU/неизвестной конфигурации";
    }
    recommendation.spec = settings::summary_model_by_name(name);
    return recommendation;
}

std::map<int, std::int64_t> _cuda_free_vram_mb_by_index(const SummaryHardwareProbes& probes) {
    std::map<int, std::int64_t> free_by_index;
    const std::optional<std::string> output = run_free_vram_query(probes);
    if (!output) return free_by_index;
    // The views made in the loop point into `output`, which must stay alive and unchanged until it
    // ends.
    std::string_view rest(*output);
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        // A last line without a newline empties `rest`. Without this test npos + 1 would wrap to 0
        // and the same line would be read for ever.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        std::vector<std::string_view> parts;
        std::string_view fields = line;
        while (true) {
            const std::size_t comma = fields.find(',');
            parts.push_back(core::strip_blanks(fields.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            fields.remove_prefix(comma + 1);
        }
        // An empty line gives one part, and a message without exactly one comma is dropped here
        // too.
        if (parts.size() != 2) continue;
        const auto index = core::parse_whole_number(parts[0]);
        const auto free = core::parse_whole_number(parts[1]);
        // The upper limit keeps the cast to int below in range. A row whose memory is no number is
        // left out, so its device falls back on the label.
        if (!index || !free || *index < 0 || *index > 1'000'000) continue;
        // If an index is repeated, the later row wins.
        free_by_index[static_cast<int>(*index)] = std::max<long long>(0, *free);
    }
    return free_by_index;
}

std::optional<std::int64_t> _selected_cuda_vram_mb(std::string_view device_mode,
                                                   std::optional<int> device_index,
                                                   const SummaryHardwareProbes& probes) {
    // Leaves before any process is started.
    if (device_mode != "cuda") return std::nullopt;
    const int target = device_index.value_or(0);
    const auto free_by_index = _cuda_free_vram_mb_by_index(probes);
    // The target is a logical index, so it is matched against the device list and not the map. If
    // logical 0 sits on physical 1, a target of 0 reads nvidia-smi's row for 1.
    for (const auto& device : cuda_devices(probes)) {
        if (device.device_mode == "cuda" && device.device_index == target)
            return device_vram(device, free_by_index);
    }
    return std::nullopt;
}

std::optional<std::pair<int, std::int64_t>> _best_cuda_device_snapshot(const SummaryHardwareProbes& probes) {
    // Queried once before the loop, so the free figures compared come from the same moment.
    const auto free_by_index = _cuda_free_vram_mb_by_index(probes);
    std::optional<std::pair<int, std::int64_t>> best;
    for (const auto& device : cuda_devices(probes)) {
        if (device.device_mode != "cuda" || !device.device_index) continue;
        const auto vram = device_vram(device, free_by_index);
        if (!vram) continue;
        // Strictly greater, so of two devices with equal figures the one listed first is kept.
        if (!best || *vram > best->second) best = std::make_pair(*device.device_index, *vram);
    }
    return best;
}

std::optional<std::int64_t> _best_cuda_vram_mb(const SummaryHardwareProbes& probes) {
    const auto best = _best_cuda_device_snapshot(probes);
    if (!best) return std::nullopt;
    return best->second;
}

// Takes a snapshot of its own, as _best_cuda_vram_mb does; an index and a figure that must belong
// together should come from one _best_cuda_device_snapshot.
std::optional<int> _best_cuda_device_index(const SummaryHardwareProbes& probes) {
    const auto best = _best_cuda_device_snapshot(probes);
    if (!best) return std::nullopt;
    return best->first;
}

// Takes the word before the first "GB", with or without blanks between: "Card · 12,5 GB VRAM" is
// cut to "Card · 12,5", its last word becomes "12.5", and 12.5 × 1024 gives 12800.
std::optional<std::int64_t> _parse_vram_from_label(std::string_view label) {
    const std::size_t gb = label.find("GB");
    if (gb == std::string_view::npos) return std::nullopt;
    std::string_view before = label.substr(0, gb);
    while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
    const std::size_t blank = before.rfind(' ');
    std::string word(blank == std::string_view::npos ? before : before.substr(blank + 1));
    if (word.empty()) return std::nullopt;
    std::replace(word.begin(), word.end(), ',', '.');
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    // The number must fill the whole word, so "x12" and "12x" give nothing; strtod also accepts
    // "inf" and "nan", which the second test refuses.
    if (end != word.c_str() + word.size() || !std::isfinite(value)) return std::nullopt;
    const double mib = value * 1024.0;
    // Converting a double outside the range of the integer type is undefined behaviour, so the
    // size is bounded first.
    if (std::fabs(mib) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(mib);
}

// 1023 stays "1023 MB" and 1024 becomes "1.0 GB". The rounding can hide small gaps: 8191 reads
// "8.0 GB", just as 8192 does.
std::string _format_memory(long long value_mb) {
    if (value_mb >= 1024) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(value_mb) / 1024.0);
        return text;
    }
    return std::to_string(value_mb) + " MB";
}

std::string _format_duration(double seconds) {
    // NaN and the infinities count as 0, and the cap keeps the cast within long long.
    long long whole =
        std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::min(seconds, 9.0e15)) : 0;
    // 3725 s split into 1 h, 2 min and 5 s and read "1:02:05"; 65 s read "1:05".
    const long long hours = whole / 3600;
    const long long minutes = whole % 3600 / 60;
    const long long rest = whole % 60;
    char text[64];
    if (hours > 0)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, rest);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, rest);
    return text;
}

}  // namespace tindrel::summaries
