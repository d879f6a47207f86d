#pragma once

// The fixed table of recognition models and the two rules that map a model id onto it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/constants.h"

namespace tindrel::core {

// One row of the recognition model table.
struct TranscriptionModelSpec {
    std::string_view model_id;  // the id stored in settings
    std::string_view label;     // shown in the settings dialog's model lists
    std::string_view backend;   // TRANSCRIPTION_BACKEND_WHISPER or _NEMO_SPEECH
    std::int64_t memory_mb = 0;    // memory one worker needs
    std::int64_t download_mb = 0;  // download size shown before a download
    int worker_cap = 1;            // most workers this model may run in parallel
    bool supports_cuda = true;

    bool operator==(const TranscriptionModelSpec&) const = default;
};

// In the order of the settings dialog's lists.
inline constexpr std::array<TranscriptionModelSpec, 7> TRANSCRIPTION_MODEL_SPECS{{
    {"tiny", "tiny", TRANSCRIPTION_BACKEND_WHISPER, 700, 80, 6, true},
    {"base", "base", TRANSCRIPTION_BACKEND_WHISPER, 1100, 150, 4, true},
    {"small", "small", TRANSCRIPTION_BACKEND_WHISPER, 2200, 500, 3, true},
    {"medium", "medium", TRANSCRIPTION_BACKEND_WHISPER, 5200, 1500, 2, true},
    {"turbo", "turbo", TRANSCRIPTION_BACKEND_WHISPER, 6500, 1600, 1, true},
    {"parakeet", "Parakeet TDT v3 Q8", TRANSCRIPTION_BACKEND_NEMO_SPEECH, 1400, 700, 1, false},
    {"large", "large", TRANSCRIPTION_BACKEND_WHISPER, 8500, 3100, 1, true},
}};

namespace detail {
constexpr std::size_t count_whisper_rows() {
    std::size_t count = 0;
    for (const auto& spec : TRANSCRIPTION_MODEL_SPECS) {
        count += spec.backend == TRANSCRIPTION_BACKEND_WHISPER ? 1 : 0;
    }
    return count;
}
constexpr std::array<std::string_view, TRANSCRIPTION_MODEL_SPECS.size()> all_model_ids() {
    std::array<std::string_view, TRANSCRIPTION_MODEL_SPECS.size()> ids{};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ids[i] = TRANSCRIPTION_MODEL_SPECS[i].model_id;
    }
    return ids;
}
constexpr std::array<std::string_view, count_whisper_rows()> whisper_model_ids() {
    std::array<std::string_view, count_whisper_rows()> ids{};
    std::size_t next = 0;
    for (const auto& spec : TRANSCRIPTION_MODEL_SPECS) {
        if (spec.backend == TRANSCRIPTION_BACKEND_WHISPER) {
            ids[next++] = spec.model_id;
        }
    }
    return ids;
}
}  // namespace detail

// Every model id in table order: the valid file-model values.
inline constexpr auto MODEL_CHOICES = detail::all_model_ids();
// The Whisper rows' ids in table order: the valid live-model values.
inline constexpr auto LIVE_MODEL_CHOICES = detail::whisper_model_ids();

// model_id -> figure of that row.
using ModelFigureMap = std::map<std::string, std::int64_t, std::less<>>;
extern const ModelFigureMap TRANSCRIPTION_MODEL_MEMORY_MB;
extern const ModelFigureMap TRANSCRIPTION_MODEL_DOWNLOAD_MB;
extern const ModelFigureMap TRANSCRIPTION_MODEL_WORKER_CAPS;

// The one normal form of a model id, wherever ids are compared: surrounding blanks stripped and
// lower-cased (full Unicode mapping).
std::string normal_model_id(std::string_view model_id);

// The id the table rules look up: an absent or empty id counts as "parakeet", any other id is
// normal_model_id of it.
std::string normalize_model_id(std::optional<std::string_view> model_id);

// Rule A: a known id gives its row, any other id the "parakeet" row.
const TranscriptionModelSpec& transcription_model_spec(
    std::optional<std::string_view> model_id = std::nullopt);

// Rule B: a known id gives its row, any other id the row of "large", the most demanding one.
// Memory, download and reserve figures come from this row.
const TranscriptionModelSpec& transcription_model_figures_spec(
    std::optional<std::string_view> model_id);

// "large", "turbo" and "medium": the rows that take the larger memory reserve, and one worker
// when the free memory cannot be learnt.
bool is_large_model(const TranscriptionModelSpec& spec);

std::int64_t transcription_model_memory_mb(std::optional<std::string_view> model_id);
std::int64_t transcription_model_download_mb(std::optional<std::string_view> model_id);
// LARGE_MODEL_MEMORY_RESERVE_MB for "large", "turbo" and "medium" (rule B), else MEMORY_RESERVE_MB.
std::int64_t transcription_memory_reserve_mb(std::optional<std::string_view> model_id);

}  // namespace tindrel::core
