#pragma once

// The partial state of a ranged download (D.part.json): its text, its match with the remote
// file, and its replacement.

#include <cstdint>
#include <filesystem>
#include <string>

#include "acquisition/ranged_download.h"

namespace tindrel::acquisition::internal {

// One line of JSON: keys sorted, non-ASCII characters escaped, no final newline.
std::string partial_state_text(const PartialState& state);

// Version 1, the remote size, the chunk size in use and the same entity tag (an empty one counting
// as absent); without a tag and without a digest to check at the end, also the same known
// Last-Modified.
bool partial_state_matches(const PartialState& state, const RemoteFileInfo& remote, std::int64_t chunk_size,
                           bool digest_checked);

// Writes the state to D.part.json.tmp and moves it over D.part.json.
void write_partial_state(const std::filesystem::path& destination, const PartialState& state);

// Removes D.part and D.part.json (missing ones are fine; any other failure raises).
void remove_partial_files(const std::filesystem::path& destination);

}  // namespace tindrel::acquisition::internal
