#pragma once

// The Parakeet runtime: the outside `nemo-speech` program with its one pinned model file, as
// recognition resolves it for every decode. Installing and verifying it: parakeet_install.h.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "acquisition/download_records.h"
#include "acquisition/parakeet_errors.h"
#include "acquisition/parakeet_pins.h"

namespace tindrel::acquisition {

// A resolved runtime: the program, its model and the pinned facts about them.
struct ParakeetRuntime {
    std::filesystem::path executable{};
    std::filesystem::path model_path{};
    std::string model_revision = PARAKEET_REVISION;
    // The pinned digest of the model file; empty while the release record does not state it.
    std::string model_sha256{};
    std::string runtime_version = NEMO_SPEECH_RUNTIME_VERSION;
    std::string runtime_source_revision = NEMO_SPEECH_SOURCE_REVISION;
    std::string runtime_backend = PARAKEET_BACKEND;
    std::string runtime_device = NEMO_SPEECH_DEVICE;
    bool operator==(const ParakeetRuntime&) const = default;

    // Every field, the two paths as text, in this order.
    nlohmann::ordered_json to_dict() const;
};

// The runtime recognition uses: TINDREL_PARAKEET_BINARY with TINDREL_PARAKEET_MODEL_PATH when
// both are set (development runs only; the pair must be a pinned prebuilt runtime and a valid
// model), else the verified installation in the data directory. Throws ParakeetRuntimeUnavailable
// with the reason. Takes no lock and changes nothing.
ParakeetRuntime resolve_parakeet_runtime(const ParakeetPins& pins = {}, const ParakeetHost& host = {});

// The runtime a verification report names; ParakeetRuntimeUnavailable "Parakeet verification
// report is not ready" unless the report is ready and names the executable and the model.
ParakeetRuntime runtime_from_report(const nlohmann::ordered_json& report);

}  // namespace tindrel::acquisition
