#pragma once

// whisper-cli's wall time on one WAV file, decoded as the program's turn and live jobs decode: the
// same model and threads, TRANSCRIPTION_BEAM_SIZE beams, the language detected, the context kept
// and, as whisper-cli's default too, higher temperatures tried for a window that decoded badly.
// One process per file, so the model's load counts, as it does for a job's worker slot only once.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/child_process.h"
#include "recognition/timed_words.h"

namespace tindrel::bench {

// The seconds whisper-cli took; absent (with its words on standard error) when it failed.
inline std::optional<double> whisper_cli_seconds(const std::filesystem::path& wav, const std::filesystem::path& model,
                                                 int threads) {
    core::SpawnOptions spawn;
    spawn.argv = {"whisper-cli", "-m", model.string(), "-f", wav.string(), "-t", std::to_string(threads), "-bs",
                  std::to_string(recognition::TRANSCRIPTION_BEAM_SIZE), "-l", "auto", "-np"};
    const auto started = std::chrono::steady_clock::now();
    const core::RunResult run = core::run_process(spawn);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (!run.status.success()) {
        std::fprintf(stderr, "whisper-cli failed: %s\n", run.status.describe().c_str());
        return std::nullopt;
    }
    return took.count();
}

}  // namespace tindrel::bench
