#pragma once

// The files of a diarization installation: the pinned model files and the install manifest.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acquisition/community_install.h"

namespace tindrel::acquisition::internal {

// CommunityInstallError "Community-1 model file is missing: {path}" or "... failed integrity
// verification: {path}" for the first pinned file below the model folder that is not as pinned.
void check_community_model_files(const std::filesystem::path& model_folder, const CommunityPins& pins);

// The comparisons the pins leave out, in words ("Community-1 model file SHA-256 is not pinned: ...").
std::vector<std::string> unpinned_community_comparisons(const CommunityPins& pins);

// Every file of the model folder but the hub's bookkeeping (below a ".cache" folder):
// {relative path with "/": {"size", "sha256"}}, in path order.
nlohmann::json community_model_file_map(const std::filesystem::path& model_folder);

// The manifest of a new installation.
nlohmann::json community_manifest(const CommunityPins& pins, const std::string& python_version,
                                  const nlohmann::json& packages, const nlohmann::json& files);

}  // namespace tindrel::acquisition::internal
