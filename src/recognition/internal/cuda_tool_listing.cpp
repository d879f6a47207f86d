/*
 * Runs nvidia-smi and lspci and turns their text into device records and adapter lines. Both
 * queries go through run_listing_tool, which passes on output only when the run succeeded, and the
 * parsing sits in separate functions that take plain text. Callers cannot tell a program that
 * failed from one that listed nothing, since both give an empty list. The parsers work on views
 * into the output and copy what they keep into strings.
 */
#include "recognition/internal/cuda_tool_listing.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <limits>

#include "core/child_process.h"
#include "core/numbers.h"
#include "core/text.h"
#include "recognition/internal/cuda_seams.h"

namespace tindrel::recognition::internal {

namespace {

// parse_nvidia_smi_devices reads the fields by position, so their order here and there must change
// together. The format options leave out the heading line and the units, so that memory arrives as
// bare numbers.
const std::vector<std::string> NVIDIA_SMI_QUERY{
    "nvidia-smi", "--query-gpu=index,uuid,name,memory.total,memory.free", "--format=csv,noheader,nounits"};

// A final newline adds no empty line, while an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b". The views are valid only as long as the text behind them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        lines.push_back(text.substr(0, newline));
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

std::optional<int> whole_int(std::string_view text) {
    const auto value = core::parse_whole_number(text);
    // The parsed number can be wider than an int, so the range is checked before narrowing; a
    // number that does not fit counts as absent.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

std::optional<std::int64_t> whole_int64(std::string_view text) {
    const auto value = core::parse_whole_number(text);
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

}  // namespace

std::optional<std::string> run_listing_tool(const CudaProbeSeams& seams,
                                            const std::vector<std::string>& argv) {
    try {
        // A runner given by the caller replaces the real process entirely, and its exceptions also
        // end in the catch below.
        if (seams.run_tool) return seams.run_tool(argv);
        core::SpawnOptions spawn;
        spawn.argv = argv;
        spawn.stderr_mode = core::StreamMode::null;
        // The seams' environment may differ from the process's own, so its PATH is set for the
        // child explicitly.
        if (const auto path = probe_environment(seams).get("PATH")) spawn.set_environment["PATH"] = *path;
        core::RunOptions run;
        run.capture_stderr = false;
        run.timeout = seams.tool_timeout;
        // A listing that overran its time is of no use; nothing is left to shut down cleanly.
        run.kill_grace = std::chrono::milliseconds(200);
        auto result = core::run_process(std::move(spawn), run);
        // A program stopped halfway or ending in failure may have printed part of its list, which
        // would pass for a full one.
        if (result.timed_out || !result.status.success()) return std::nullopt;
        return core::repair_utf8(result.stdout_text);
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<CudaDeviceInfo> parse_nvidia_smi_devices(std::string_view output) {
    std::vector<CudaDeviceInfo> devices;
    // The view is taken by value because the loop below eats it field by field.
    for (auto line : lines_of(output)) {
        // Five fields: the last one keeps whatever commas follow the fourth.
        std::array<std::string_view, 5> fields;
        std::size_t found = 0;
        while (found < 4) {
            const auto comma = line.find(',');
            if (comma == std::string_view::npos) break;
            fields[found++] = core::strip_blanks(line.substr(0, comma));
            line.remove_prefix(comma + 1);
        }
        // Blank lines and messages with fewer than four commas are dropped here. A line "0,
        // GPU-1a, Card, 8192, 8000" has exactly four, and "8000" is what remains for the fifth
        // field.
        if (found < 4) continue;
        fields[4] = core::strip_blanks(line);
        const auto index = whole_int(fields[0]);
        // The index is the one value a record cannot do without: a missing name gets a
        // placeholder, and a missing UUID or memory figure stays absent.
        if (!index) continue;
        CudaDeviceInfo device;
        device.index = *index;
        device.name = fields[2].empty() ? "CUDA GPU " + std::to_string(*index) : std::string(fields[2]);
        device.memory_total_mb = whole_int64(fields[3]);
        if (!fields[1].empty()) device.uuid = std::string(fields[1]);
        // Both indexes are the same at this stage. logical_cuda_devices later gives the device a
        // logical index and carries this one along.
        device.physical_index = *index;
        device.memory_free_mb = whole_int64(fields[4]);
        devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<CudaDeviceInfo> query_cuda_devices(const CudaProbeSeams& seams) {
    const auto output = run_listing_tool(seams, NVIDIA_SMI_QUERY);
    return output ? parse_nvidia_smi_devices(*output) : std::vector<CudaDeviceInfo>{};
}

std::vector<std::string> parse_unsupported_gpu_lines(std::string_view output) {
    std::vector<std::string> lines;
    for (const auto line : lines_of(output)) {
        const std::string lower = core::unicode_lower(line);
        // The words are matched anywhere in the lower-cased line. It must name a display adapter
        // and one of the other vendors, and a mention of NVIDIA rules it out even then.
        if (contains_any(lower, {"vga", "3d", "display"}) && !contains_any(lower, {"nvidia"}) &&
            contains_any(lower, {"amd", "radeon", "intel"})) {
            // The line is kept in its original spelling; the lower-cased copy serves only the
            // search.
            lines.emplace_back(core::strip_blanks(line));
        }
    }
    return lines;
}

std::vector<std::string> unsupported_gpu_lines(const CudaProbeSeams& seams) {
    const auto output = run_listing_tool(seams, {"lspci"});
    return output ? parse_unsupported_gpu_lines(*output) : std::vector<std::string>{};
}

std::optional<std::string> unsupported_gpu_summary(const std::vector<std::string>& lines) {
    if (lines.empty()) return std::nullopt;
    std::string summary;
    // With five lines the last two are dropped without a mark in the text.
    for (std::size_t i = 0; i < lines.size() && i < 3; ++i) {
        if (i != 0) summary += "; ";
        summary += lines[i];
    }
    return summary;
}

}  // namespace tindrel::recognition::internal
