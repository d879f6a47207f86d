#pragma once

// What NeMo-Speech wrote: the set of output files it must leave (one per input, nothing else),
// and each file's words checked and placed on the source's clock.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/internal/timed_window_merge.h"

namespace tindrel::recognition::internal {

// One input file given to NeMo-Speech.
struct WindowArtifact {
    std::string candidate_id;
    std::size_t window_index = 0;  // 0-based within its candidate
    std::size_t window_count = 0;  // the candidate's window count
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    double core_start = 0.0;
    double core_end = 0.0;
    double actual_decode_start = 0.0;
    double actual_decode_duration = 0.0;

    bool last() const { return window_index + 1 == window_count; }
};

// The expected output files must be exactly the ".json" files anywhere below `outputs`;
// otherwise a ParakeetOutputError naming the missing and the surplus ones.
void check_output_set(const std::vector<WindowArtifact>& artifacts, const std::filesystem::path& outputs);

struct WindowOutput {
    std::vector<OwnedWindowWord> words;  // the owned words, in output order
    std::vector<std::string> languages;  // as listed
};

// Reads and checks one output file (ParakeetOutputError for anything malformed or unsafe) and
// keeps the words the window owns, on a source of `source_duration` seconds.
WindowOutput read_window_output(const WindowArtifact& artifact, double source_duration);

// The word text as transcripts join it: a leading blank unless it has one already or starts with
// punctuation that attaches to the word before.
std::string spaced_word_text(std::string_view word);

}  // namespace tindrel::recognition::internal
