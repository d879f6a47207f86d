/*
 * Checks a model folder against pinned sizes and digests and builds the JSON that describes an
 * installation. check_community_model_files stops at the first missing or differing file; a pin
 * without a size or digest skips that comparison, and unpinned_community_comparisons puts the
 * skipped ones into words. community_model_file_map hashes what is really in the folder, pinned or
 * not, and community_manifest joins the pins with the versions and file map handed to it.
 */
#include "acquisition/internal/community_files.h"

#include <cstddef>
#include <system_error>

#include "acquisition/internal/parakeet_integrity.h"
#include "core/digest.h"
#include "core/text.h"
#include "core/wall_clock.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MODEL_HASH_BLOCK_BYTES = 1024 * 1024;

// Compares whole path components, so "a/.cache/b" is below a cache folder and "my.cache/b" is not.
bool below_cache_folder(const std::string& relative) {
    for (const fs::path& part : fs::path(relative)) {
        if (part == ".cache") return true;
    }
    return false;
}

bool file_matches(const fs::path& path, const CommunityModelFile& pinned) {
    std::error_code error;
    // The size goes first because it is cheap and spares hashing a file of the wrong length. On
    // failure file_size returns the largest uintmax_t, which the cast turns into -1, so it cannot
    // equal a real size.
    if (pinned.size && static_cast<std::int64_t>(fs::file_size(path, error)) != *pinned.size) return false;
    if (error) return false;
    if (!pinned.sha256) return true;
    try {
        return core::sha256_file_hex(path, MODEL_HASH_BLOCK_BYTES) == core::ascii_lower(*pinned.sha256);
    } catch (const std::exception&) {  // a file that cannot be read fails like a wrong one
        return false;
    }
}

}  // namespace

void check_community_model_files(const fs::path& model_folder, const CommunityPins& pins) {
    for (const CommunityModelFile& pinned : pins.model_files) {
        const fs::path path = model_folder / pinned.path;
        std::error_code ignored;
        if (!fs::is_regular_file(path, ignored))
            throw CommunityInstallError("Community-1 model file is missing: " + pinned.path);
        if (!file_matches(path, pinned))
            throw CommunityInstallError("Community-1 model file failed integrity verification: " + pinned.path);
    }
}

std::vector<std::string> unpinned_community_comparisons(const CommunityPins& pins) {
    std::vector<std::string> unverified;
    for (const CommunityModelFile& pinned : pins.model_files) {
        if (!pinned.size) unverified.push_back("Community-1 model file size is not pinned: " + pinned.path);
        if (!pinned.sha256) unverified.push_back("Community-1 model file SHA-256 is not pinned: " + pinned.path);
    }
    return unverified;
}

nlohmann::json community_model_file_map(const fs::path& model_folder) {
    nlohmann::json files = hash_tree(model_folder);
    for (auto it = files.begin(); it != files.end();) {
        // erase returns the iterator after the removed entry; advancing the erased one would be
        // invalid.
        it = below_cache_folder(it.key()) ? files.erase(it) : std::next(it);
    }
    return files;
}

nlohmann::json community_manifest(const CommunityPins& pins, const std::string& python_version,
                                  const nlohmann::json& packages, const nlohmann::json& files) {
    return {{"schema_version", pins.manifest_schema},
            {"runtime_version", pins.runtime_version},
            {"repo_id", pins.repo_id},
            {"model_revision", pins.revision},
            {"model_license", pins.model_license},
            {"installed_at", core::wall_clock_seconds()},
            {"python", python_version},
            {"packages", packages},
            {"files", files}};
}

}  // namespace tindrel::acquisition::internal
