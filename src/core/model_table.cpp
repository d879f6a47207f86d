/*
 * Looks up model figures in TRANSCRIPTION_MODEL_SPECS by id. A caller's id first goes through
 * normalize_model_id and then to find_row, which compares exactly. The two row functions differ
 * only in what an unknown id gets: the default row or the row of "large". The memory, download and
 * reserve functions build on the second, so an unknown model is given the table's highest figures
 * rather than low ones. The three maps are filled from the same table at program start.
 */
#include "core/model_table.h"

#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::core {

namespace {

// The pointer to member picks the column and its type is deduced, so the int worker_cap and the
// std::int64_t sizes share this one loop.
template <typename Figure>
ModelFigureMap figure_map(Figure TranscriptionModelSpec::*figure) {
    ModelFigureMap map;
    for (const auto& spec : TRANSCRIPTION_MODEL_SPECS) {
        map.emplace(std::string(spec.model_id), spec.*figure);
    }
    return map;
}

const TranscriptionModelSpec* find_row(std::string_view normalized_id) {
    for (const auto& spec : TRANSCRIPTION_MODEL_SPECS) {
        if (spec.model_id == normalized_id) {
            return &spec;
        }
    }
    return nullptr;
}

const TranscriptionModelSpec& row_of(std::string_view model_id) {
    const auto* row = find_row(model_id);
    return *row;  // only called with ids of the table
}

}  // namespace

const ModelFigureMap TRANSCRIPTION_MODEL_MEMORY_MB = figure_map(&TranscriptionModelSpec::memory_mb);
const ModelFigureMap TRANSCRIPTION_MODEL_DOWNLOAD_MB =
    figure_map(&TranscriptionModelSpec::download_mb);
const ModelFigureMap TRANSCRIPTION_MODEL_WORKER_CAPS =
    figure_map(&TranscriptionModelSpec::worker_cap);

std::string normal_model_id(std::string_view model_id) {
    return unicode_lower(strip_blanks(model_id));
}

// Emptiness is tested before stripping: an id of blanks alone is not empty here, becomes "" and
// matches no row, so it counts as unknown and not as the default.
std::string normalize_model_id(std::optional<std::string_view> model_id) {
    if (!model_id || model_id->empty()) {
        return std::string(DEFAULT_MODEL_SIZE);
    }
    return normal_model_id(*model_id);
}

const TranscriptionModelSpec& transcription_model_spec(std::optional<std::string_view> model_id) {
    const auto* row = find_row(normalize_model_id(model_id));
    return row != nullptr ? *row : row_of(DEFAULT_MODEL_SIZE);
}

const TranscriptionModelSpec& transcription_model_figures_spec(
    std::optional<std::string_view> model_id) {
    const auto* row = find_row(normalize_model_id(model_id));
    return row != nullptr ? *row : row_of("large");
}

std::int64_t transcription_model_memory_mb(std::optional<std::string_view> model_id) {
    return transcription_model_figures_spec(model_id).memory_mb;
}

std::int64_t transcription_model_download_mb(std::optional<std::string_view> model_id) {
    return transcription_model_figures_spec(model_id).download_mb;
}

bool is_large_model(const TranscriptionModelSpec& spec) {
    return spec.model_id == "large" || spec.model_id == "turbo" || spec.model_id == "medium";
}

std::int64_t transcription_memory_reserve_mb(std::optional<std::string_view> model_id) {
    return is_large_model(transcription_model_figures_spec(model_id))
               ? LARGE_MODEL_MEMORY_RESERVE_MB
               : MEMORY_RESERVE_MB;
}

}  // namespace tindrel::core
