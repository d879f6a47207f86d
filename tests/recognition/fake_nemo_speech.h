#pragma once

// A stand-in for the NeMo-Speech program: a Python script in a runtime folder of its own
// (bin/nemo-speech, lib/, a model file) that does what its plan says — writes chosen outputs per
// input name, exits with a chosen status, writes to its error output, sleeps, ignores SIGTERM,
// starts a child of its own — and records how it was started.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "acquisition/parakeet_runtime.h"
#include "support/temp_dir.h"

namespace tindrel::recognition::testing {

// The plan, an object with any of:
//   "outputs": {input file name: output}   an output is an object (written as JSON; a "file" of
//              "$INPUT" becomes the input's path), a string (written as it is), {"$hex": "ff00"}
//              (those bytes) or "skip" (nothing written)
//   "default": output for inputs not named ({"text": "", "words": []} when absent)
//   "extra":   {path below the outputs folder: text} further files
//   "stderr":  text written to the error output;  "exit": status (0)
//   "sleep":   seconds before writing anything;  "ignore_term": true;  "spawn_child": true
// The record ("record.json" beside the script, written once the program has looked at its inputs):
//   "argv", "cwd", "stdin" (where fd 0 leads), "pid", "child_pid", "env" (selected variables,
//   null when unset), "inputs" ({name: seconds}).
class FakeNemoSpeech {
public:
    FakeNemoSpeech();

    void plan(const nlohmann::json& plan) const;
    acquisition::ParakeetRuntime runtime() const;
    std::optional<nlohmann::json> record() const;
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path executable() const { return folder_.path() / "runtime" / "bin" / "nemo-speech"; }
    std::filesystem::path model() const { return folder_.path() / "parakeet-tdt-0.6b-v3.q8_0.gguf"; }

private:
    tindrel::testing::TempDir folder_;
};

// One word of an output.
nlohmann::json nemo_word(const std::string& word, double start, double end);
// An output whose text is the words joined by blanks.
nlohmann::json nemo_output(const std::vector<nlohmann::json>& words, const std::vector<std::string>& languages = {});

}  // namespace tindrel::recognition::testing
