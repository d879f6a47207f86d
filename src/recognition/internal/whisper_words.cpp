/*
 * Joins a segment's tokens into words in a single pass, holding one pending word until the next
 * one begins or the tokens end. Raw text and centiseconds are collected first; repair and
 * conversion to seconds happen once a word is complete.
 */
#include "recognition/internal/whisper_words.h"

#include <algorithm>

#include "core/text.h"

namespace tindrel::recognition::internal {

double clamped_seconds(std::int64_t centiseconds, double duration) {
    // std::clamp needs its lower bound not to exceed the upper, so a negative duration counts as
    // 0.
    return std::clamp(static_cast<double>(centiseconds) / 100.0, 0.0, std::max(duration, 0.0));
}

namespace {

struct PendingWord {
    std::string text;
    std::int64_t t0 = -1;
    std::int64_t t1 = -1;
};

WhisperWord finished(const PendingWord& pending, double duration) {
    WhisperWord word{.word = core::repair_utf8(pending.text)};
    if (pending.t0 >= 0 && pending.t1 >= 0) {
        word.start = clamped_seconds(pending.t0, duration);
        // With t0 = 150 and t1 = 120 in a long enough input, both start and end are 1.5.
        word.end = std::max(*word.start, clamped_seconds(pending.t1, duration));
    }
    return word;
}

}  // namespace

std::vector<WhisperWord> words_from_tokens(const std::vector<TimedToken>& tokens, double duration) {
    std::vector<WhisperWord> words;
    std::optional<PendingWord> pending;
    for (const TimedToken& token : tokens) {
        if (token.text.empty()) continue;
        const bool begins_word = token.text.front() == ' ' || !pending;
        if (begins_word) {
            if (pending) words.push_back(finished(*pending, duration));
            pending = PendingWord{.text = token.text, .t0 = token.t0, .t1 = token.t1};
        } else {
            pending->text += token.text;
            pending->t1 = token.t1;
        }
    }
    if (pending) words.push_back(finished(*pending, duration));
    // Blank words are dropped only after joining, because a lone " " token may be continued by
    // "Hello".
    std::erase_if(words, [](const WhisperWord& word) { return core::strip_blanks(word.word).empty(); });
    return words;
}

}  // namespace tindrel::recognition::internal
