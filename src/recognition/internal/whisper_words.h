#pragma once

// Words from the tokens of one recognised segment, and times that stay inside the audio.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recognition/whisper_engine.h"

namespace tindrel::recognition::internal {

// One text token of a segment, with whisper.cpp's token times in centiseconds (negative: none).
struct TimedToken {
    std::string text;
    std::int64_t t0 = -1;
    std::int64_t t1 = -1;
};

// Centiseconds as seconds, clamped to [0, duration]: whisper.cpp can place the end of a short
// input's last window (and so its last times) past the end of the audio.
double clamped_seconds(std::int64_t centiseconds, double duration);

// A token whose text starts with a blank begins a new word, any other continues the current one
// (or begins the first). A word starts at its first token's t0 and ends at its last token's t1,
// in seconds clamped to the audio and never before its start; a word without times has none.
// Texts are repaired to well-formed UTF-8 (byte-level tokens can split a character); a word of
// blanks only is dropped.
std::vector<WhisperWord> words_from_tokens(const std::vector<TimedToken>& tokens, double duration);

}  // namespace tindrel::recognition::internal
