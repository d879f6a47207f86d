#pragma once

// Dialogs of the engine's tests and benchmark as JSON: a list of utterances, each an object with
// "source" ("self" or "remote"), "started_at" (seconds since the epoch), "text" and "speaker" (a
// display name or null).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records.h"

namespace tindrel::summaries::testing {

std::vector<core::Utterance> utterances_from_json(const nlohmann::ordered_json& dialog);
nlohmann::ordered_json read_json_file(const std::string& path);
std::string read_text_file(const std::string& path);

}  // namespace tindrel::summaries::testing
