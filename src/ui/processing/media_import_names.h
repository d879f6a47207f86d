#pragma once

// The names an import gives its dialogs and items, and the stream-plan choices it offers for a
// container: pure functions of the probed streams and the chosen plans.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "recognition/media/audio_streams.h"

namespace tindrel::ui {

// A plan's label in an item name is cut to this many code points.
inline constexpr std::size_t MEDIA_PLAN_NAME_LABEL_LIMIT = 96;

// The base name without surrounding blanks ("Импорт" when nothing is left), " · ", and the local
// time of `recognized_at` (now when absent) as 14.12.2026 09:05.
std::string recognition_dialog_title(std::string_view base_name, std::optional<double> recognized_at);

// A plan's label as it may stand in a file name: "/" and "\" made "-", trimmed, at most
// MEDIA_PLAN_NAME_LABEL_LIMIT code points.
std::string plan_label_for_name(std::string_view label);

// The item's name: `relative_path` itself, or with `include_label` its stem, " [", the plan's
// label (as plan_label_for_name gives it), "]" and its extension.
std::filesystem::path relative_path_for_audio_plan(const std::filesystem::path& relative_path,
                                                   const core::AudioExtractionPlan& plan, bool include_label);

// A plan's label is shown (in the title and the item name) when the file has several plans or the
// plan is not the automatic mix.
bool plan_label_shown(std::size_t plan_count, const core::AudioExtractionPlan& plan);

// One answer of the stream prompt and the plans it gives.
struct StreamPlanChoice {
    std::string text;
    std::vector<core::AudioExtractionPlan> plans;
};

// The plans of a container that needs no prompt (no stream or no preferred one: the default plan;
// one mono stream: its plan); absent when the user must choose.
std::optional<std::vector<core::AudioExtractionPlan>> plans_without_prompt(
    const std::vector<recognition::AudioStreamInfo>& streams);

// The prompt's answers in their order: the automatic mix, every stream as its own dialog (only for
// several streams), then per stream its mix and, for a two-channel stream, its left/right split.
std::vector<StreamPlanChoice> stream_plan_choices(const std::vector<recognition::AudioStreamInfo>& streams);

// A path below `root` with "/" separators (the generic form).
std::string path_below(const std::filesystem::path& root, const std::filesystem::path& file);

}  // namespace tindrel::ui
