#pragma once

// Where the built-in model's GGUF file of a catalogue entry is found without a download (the
// model folder, the hub cache over every cached revision), how one of several files is chosen,
// how a download's progress reads as summary progress, and the addresses for fetching a model by
// hand.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/download_records.h"
#include "core/environment.h"
#include "settings/summary_catalog.h"
#include "summaries/summary_records.h"

namespace tindrel::summaries {

// The name ends in ".gguf" (any case), holds no "mmproj" (any case), and one of the patterns
// matches from its beginning (a leading "(?i)" makes a pattern match in any case). A pattern
// std::regex refuses matches nothing.
bool _filename_matches_gguf_patterns(std::string_view filename, const std::vector<std::string>& patterns);

// The path that sorts first by (part of a split model, not a Q4_K_M name, lower-cased file name);
// absent for no paths.
std::optional<std::string> _choose_preferred_gguf(const std::vector<std::string>& paths);

// The entry's file in the model folder's slug folder (regular ".gguf" files that pass the pinned
// integrity checks), else absent. A missing or unreadable folder gives absent.
std::optional<std::string> _find_model_in_folder(const settings::SummaryModelSpec& spec,
                                                 const std::filesystem::path& model_root);

// The entry's file in the local hub cache, over every cached revision of each of its repositories:
// the pinned file name, or else a name the patterns accept, intact by the pinned checks.
std::optional<std::string> _find_model_in_huggingface_cache(
    const settings::SummaryModelSpec& spec,
    const core::Environment& environment = core::process_environment());

// One summary progress report of a download's progress (stage "модель готова" for "cached" and
// "downloaded", else "скачивание модели"; the detail joins the download's own, its speed, the time
// left and the resumed bytes).
SummaryProgress summary_download_progress(const acquisition::ModelDownloadProgress& progress,
                                          const std::string& label);

// The public hub's page of the entry's first repository (its model list without one).
std::string summary_model_repository_url(std::string_view model_name);
// The direct link of the entry's pinned file on the public hub, else the repository's page.
std::string summary_model_manual_download_url(std::string_view model_name);

}  // namespace tindrel::summaries
