#include "support/fake_nemo_prefix.h"

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "support/files.h"

namespace tindrel::testing {

namespace fs = std::filesystem;

// Paths use "/" because they also serve as the keys of the manifest's "files" object. The manifest
// itself is not in the list, so it has no entry of its own.
const std::vector<std::string> FAKE_NEMO_PREFIX_FILES = {
    "bin/nemo-speech",
    "lib/libggml-base.so.0.12.0",
    "lib/libggml-cpu.so.0.12.0",
    "lib/libggml.so.0.12.0",
    "lib/libnemo_speech_asr.so",
    "share/licenses/nemo-speech/LICENSE",
    "share/licenses/nemo-speech/NOTICE",
    "share/licenses/nemo-speech/THIRD_PARTY_NOTICES.md",
};

namespace {

// Single-quoted for the shell.
std::string quoted(const std::string& text) {
    // A single quote can't be escaped inside single quotes, so each one closes the text, adds \'
    // and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Both library paths go through pwd -P, so a symlinked prefix still compares equal. The texts are
// printed with printf %s, which adds no newline and leaves percent signs alone.
std::string program(const FakeNemoVersion& version) {
    return "#!/bin/sh\n"
           "here=$(cd \"$(dirname \"$0\")\" && pwd -P)\n"
           "case \"$1\" in\n"
           "--version)\n"
           "  lib=$(cd \"$LD_LIBRARY_PATH\" 2>/dev/null && pwd -P)\n"
           "  if [ \"$lib\" != \"$(cd \"$here/../lib\" && pwd -P)\" ] || [ -n \"${LD_PRELOAD+set}\" ]; then\n"
           "    echo \"libraries not found\" >&2; exit 127\n"
           "  fi\n"
           "  printf %s " +
           quoted(version.stdout_text) +
           "\n"
           "  printf %s " +
           quoted(version.stderr_text) +
           " >&2\n"
           "  exit " +
           std::to_string(version.exit_code) +
           " ;;\n"
           "transcribe)\n"
           "  inputs=$2; out=\n"
           "  while [ $# -gt 0 ]; do [ \"$1\" = --output-dir ] && out=$2; shift; done\n"
           "  for input in \"$inputs\"/*.wav; do\n"
           "    [ -e \"$input\" ] || continue\n"
           "    printf '{\"text\": \"\", \"words\": []}' > \"$out/$(basename \"$input\" .wav).json\"\n"
           "  done\n"
           "  exit 0 ;;\n"
           "esac\n"
           "echo \"usage: nemo-speech --version | transcribe INPUTS --output-dir DIR\" >&2\n"
           "exit 2\n";
}

}  // namespace

void write_fake_nemo_prefix(const fs::path& prefix, const FakeNemoVersion& version,
                            const std::string& flavour) {
    for (const std::string& file : FAKE_NEMO_PREFIX_FILES) {
        write_file(prefix / file,
                   file == "bin/nemo-speech" ? program(version) : file + " of prefix " + flavour + "\n");
    }
    // Replaces the mode with 755, since the script is run by its path and needs the execute bits.
    fs::permissions(prefix / "bin/nemo-speech", fs::perms::owner_all | fs::perms::group_read |
                                                    fs::perms::group_exec | fs::perms::others_read |
                                                    fs::perms::others_exec);
}

void write_fake_nemo_bundle_manifest(const fs::path& folder, const FakeNemoBundle& bundle) {
    nlohmann::json files = nlohmann::json::object();
    for (const std::string& relative : FAKE_NEMO_PREFIX_FILES) {
        // file_size throws when a listed file is missing, so an incomplete folder yields no
        // manifest.
        files[relative] = {{"size", fs::file_size(folder / relative)}, {"sha256", core::sha256_file_hex(folder / relative)}};
    }
    const nlohmann::json manifest = {{"schema_version", 1},
                                     {"target", bundle.target},
                                     {"runtime_version", bundle.runtime_version},
                                     {"runtime_source_revision", bundle.runtime_source_revision},
                                     {"runtime_backend", bundle.runtime_backend},
                                     {"runtime_device", bundle.runtime_device},
                                     {"files", files}};
    write_file(folder / "bundle-manifest.json", manifest.dump(2));
}

}  // namespace tindrel::testing
