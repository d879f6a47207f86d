#pragma once

// Merging the words of overlapping decode windows: the words each window owns, the seam
// duplicates two adjacent windows both owned, and the language the windows vote for.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/timed_words.h"

namespace tindrel::recognition::internal {

// A word on the whole file's clock with where it came from.
struct OwnedWindowWord {
    TimedWordToken token{};
    std::size_t window_index = 0;  // 0-based position of its window in the window list
    std::size_t word_index = 0;    // position of the word in that window's own output
    double core_start = 0.0;       // the core of its window
    double core_end = 0.0;
    bool operator==(const OwnedWindowWord&) const = default;
};

// Two times that are equal within the larger of 1e-9 and 1e-9 times the larger magnitude.
bool seconds_close(double a, double b);

// The text case-folded, with everything but letters and digits (of any script) removed.
std::string normalized_word_text(std::string_view text);

// The same word timed by two adjacent windows whose cores meet: equal non-empty normalised
// texts overlapping by at least half of the shorter word.
bool are_seam_duplicate_words(const OwnedWindowWord& a, const OwnedWindowWord& b);

// The words ordered by (start, end, window, word position) with each seam duplicate dropped in
// favour of the word of the earlier window (the earlier word position within one window). The
// look-back stops at the first kept word that ends more than TIMED_MEDIA_SEAM_DEDUP_SECONDS before
// the candidate starts.
std::vector<OwnedWindowWord> deduplicate_owned_window_words(std::vector<OwnedWindowWord> words);

struct WindowLanguage {
    std::optional<std::string> language{};
    std::optional<double> probability{};
    bool operator==(const WindowLanguage&) const = default;
};

// The language of greatest weight, each window weighing as many of `words` as it owns (ties to
// the language seen first), with the word-weighted mean of that language's window probabilities;
// without any weight, the first window that reported a language.
WindowLanguage aggregate_window_languages(const std::vector<WindowLanguage>& window_languages,
                                          const std::vector<OwnedWindowWord>& words);

}  // namespace tindrel::recognition::internal
