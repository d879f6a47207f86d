#pragma once

// The integrity checks of a Parakeet installation: file digests remembered while a file stays
// unchanged, the file map of a runtime folder and its verification, and the model file check.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tindrel::acquisition::internal {

// The SHA-256 of a file, computed once per process for as long as the file keeps its path,
// device, inode, size, change times — and for the same expected digest. The comparison is the
// caller's. Raises when the file cannot be read.
std::string verified_sha256(const std::filesystem::path& path, const std::string& expected);
void clear_integrity_cache();
// How many digests the cache has computed in this process (a measure for tests).
std::size_t integrity_digests_computed();

// Every regular file below the folder, links to files included (with their target's size and
// digest), in path order: {relative path with "/": {"size", "sha256"}}.
nlohmann::json hash_tree(const std::filesystem::path& folder);

// Checks each entry of a file map against the files below the folder; ParakeetInstallError
// with the first entry that fails.
void verify_file_manifest(const std::filesystem::path& folder, const nlohmann::json& files);

// What the model file must be; an absent value is not compared.
struct ModelExpectation {
    std::optional<std::int64_t> size{};
    std::optional<std::string> sha256{};
};

// ParakeetInstallError "Parakeet model file is missing: {path}", "... size does not match" or
// "... SHA-256 does not match".
void verify_model_file(const std::filesystem::path& path, const ModelExpectation& expected);

// The size and digest of a model file as it is.
ModelExpectation measure_model_file(const std::filesystem::path& path);

}  // namespace tindrel::acquisition::internal
