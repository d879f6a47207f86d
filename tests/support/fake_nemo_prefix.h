#pragma once

// A prebuilt NeMo-Speech runtime folder as the Parakeet installer adopts it: the eight files of
// the linux-x64-cpu layout, bin/nemo-speech a shell script that answers "--version" (only with
// its own lib/ folder as the library path and nothing preloaded) and writes an empty result per
// input WAV for "transcribe INPUTS ... --output-dir DIR ...", as the Parakeet runner reads them.

#include <filesystem>
#include <string>
#include <vector>

namespace tindrel::testing {

// The runtime's files, relative to its folder.
extern const std::vector<std::string> FAKE_NEMO_PREFIX_FILES;

struct FakeNemoVersion {
    std::string stdout_text = "nemo-speech 1.0.0\n";
    std::string stderr_text{};
    int exit_code = 0;
};

// Writes (or rewrites) the runtime into `prefix`; `flavour` goes into every file but the program,
// so two prefixes can differ.
void write_fake_nemo_prefix(const std::filesystem::path& prefix, const FakeNemoVersion& version = {},
                            const std::string& flavour = "one");

// What a shipped runtime folder's "bundle-manifest.json" states beside its files.
struct FakeNemoBundle {
    std::string target;
    std::string runtime_version;
    std::string runtime_source_revision;
    std::string runtime_backend;
    std::string runtime_device;
};

// Writes the "bundle-manifest.json" of a shipped runtime folder that holds the runtime's files
// (FAKE_NEMO_PREFIX_FILES), listing each one's size and SHA-256 as they are now.
void write_fake_nemo_bundle_manifest(const std::filesystem::path& folder, const FakeNemoBundle& bundle);

}  // namespace tindrel::testing
