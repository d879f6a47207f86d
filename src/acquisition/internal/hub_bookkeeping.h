#pragma once

// What the client remembers in a destination folder about the files it put there, so that a
// later download of an unchanged file is skipped: per file the remote version (its entity tag)
// and the size and modification time the file had when it was written. A file changed since, or
// a record that cannot be read, means the file is fetched again.

#include <filesystem>
#include <optional>
#include <string>

namespace tindrel::acquisition::internal {

// The folder below a destination that holds the records.
inline constexpr const char* BOOKKEEPING_FOLDER = ".cache/tindrel-hub";

// The remote version an earlier download wrote folder/repo_path at, when the file is still as that
// download left it; absent otherwise.
std::optional<std::string> current_copy_version(const std::filesystem::path& folder, const std::string& repo_path);

// Records that folder/repo_path now holds that remote version; an empty version forgets the file.
void record_copy(const std::filesystem::path& folder, const std::string& repo_path, const std::string& version);

}  // namespace tindrel::acquisition::internal
