#pragma once

// The checks of the two optional outside runtimes, through their installers' verifiers.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "acquisition/parakeet_pins.h"
#include "selftest/self_test.h"

namespace tindrel::selftest::internal {

// "community_diarization" from a verification report of the diarization runtime: ready gives
// "pyannote Community-1 ready, revision=..."; not ready fails with the report's reasons joined by
// "; ", or "not installed" when it gives none. Never required.
SelfTestCheck community_check(const nlohmann::ordered_json& report);

// The shipped Parakeet runtime folder checked (manifest, file digests, the program's version):
// "NeMo-Speech.cpp ready, target=<folder name>, files=<count>". Raises what the check found.
std::string parakeet_bundle_probe(const std::filesystem::path& runtime_root,
                                  const std::string& target = acquisition::platform_target());

}  // namespace tindrel::selftest::internal
