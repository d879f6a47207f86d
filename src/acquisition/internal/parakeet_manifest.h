#pragma once

// "install-manifest.json": what an installation holds, written last into a staged installation.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "acquisition/internal/parakeet_integrity.h"
#include "acquisition/internal/parakeet_staging.h"
#include "acquisition/parakeet_pins.h"

namespace tindrel::acquisition::internal {

inline constexpr const char* INSTALL_MANIFEST_FILE = "install-manifest.json";

// The manifest of an installation of `model` (its size and digest as installed) with `runtime`.
nlohmann::json install_manifest(const ParakeetPins& pins, const std::string& target,
                                const StagedRuntime& runtime, const ModelExpectation& model);

// Written with two-space indentation, keys sorted, non-ASCII characters kept, a final newline.
void write_install_manifest(const std::filesystem::path& folder, const nlohmann::json& manifest);

// The manifest of a folder as JSON, or absent when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_install_manifest(const std::filesystem::path& folder);

// The folder's manifest when it is a JSON object (else an empty object), and otherwise why not:
// "install manifest is missing or invalid" or "install manifest is not an object".
struct ManifestObject {
    nlohmann::json manifest = nlohmann::json::object();
    std::optional<std::string> problem{};
};
ManifestObject read_install_manifest_object(const std::filesystem::path& folder);

// What the folder's model file must be: the pinned size and digest, and where the release pins
// none, the ones its manifest recorded (absent when it recorded none either).
ModelExpectation expected_model(const ParakeetPins& pins, const std::optional<nlohmann::json>& manifest);

}  // namespace tindrel::acquisition::internal
