#pragma once

// The named options of a transcription, read and checked before any work starts.

#include <optional>
#include <string>

#include "recognition/whisper_engine.h"

namespace tindrel::recognition::internal {

// whisper.cpp runs at most this many decoders at once (its beam search keeps one per beam).
inline constexpr int MAX_BEAM_SIZE = 8;

struct TranscribeSettings {
    // The language code ("en", "de", ...); absent: detected.
    std::optional<std::string> language{};
    bool word_timestamps = false;
    bool condition_on_previous_text = true;
    // 1: greedy decoding; more: beam search with that many beams.
    int beam_size = 5;
    double temperature = 0.0;
    // Added to the temperature for each retry of a window that decoded badly; 0: no retry.
    double temperature_increment = 0.2;
    int threads = 1;
};

// The hardware's thread count, at most 8 (and at least 1).
int default_thread_count();

// Raises WhisperArgumentError, naming the option, for a value the engine cannot serve ("vad_filter"
// true, an unknown language, beam_size outside 1..MAX_BEAM_SIZE, threads outside 1..1024, a
// negative or non-finite temperature). An absent option keeps its default.
TranscribeSettings read_transcribe_options(const WhisperOptions& options);

}  // namespace tindrel::recognition::internal
