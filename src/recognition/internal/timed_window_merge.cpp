/*
 * Merges the words of overlapping decode windows and settles on one language for them.
 * Deduplication sorts the words on the file's clock and compares each with the recently kept ones;
 * the pair test combines window adjacency, normalised text and overlap in time. The language vote
 * is a separate step that counts the words it is given per window, so window_index must match the
 * positions in the language list. No state is kept between calls.
 */
#include "recognition/internal/timed_window_merge.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>

#include "core/text.h"

namespace tindrel::recognition::internal {

namespace {

// The window and word positions break ties between equal times, so words from different places
// have one fixed order although std::sort is not stable.
auto order_key(const OwnedWindowWord& word) {
    return std::tie(word.token.started_at, word.token.ended_at, word.window_index, word.word_index);
}

bool in_word_order(const OwnedWindowWord& a, const OwnedWindowWord& b) {
    return order_key(a) < order_key(b);
}

bool from_earlier_place(const OwnedWindowWord& a, const OwnedWindowWord& b) {
    return std::tie(a.window_index, a.word_index) < std::tie(b.window_index, b.word_index);
}

// A word that ends before it starts counts as length 0, which the duplicate test then rejects.
double length_of(const TimedWordToken& token) {
    return std::max(0.0, token.ended_at - token.started_at);
}

}  // namespace

bool seconds_close(double a, double b) {
    // The relative part takes over above 1 s: at 3600 s the tolerance is 3.6e-6 s.
    return std::fabs(a - b) <= std::max(1e-9, 1e-9 * std::max(std::fabs(a), std::fabs(b)));
}

std::string normalized_word_text(std::string_view text) {
    std::string normalized;
    // Joining the runs makes "Don't" and "dont" equal; text of punctuation alone becomes empty.
    for (const std::string& run : core::letter_digit_runs(core::case_fold(text))) normalized += run;
    return normalized;
}

bool are_seam_duplicate_words(const OwnedWindowWord& a, const OwnedWindowWord& b) {
    // Puts the pair in window order, so the result does not depend on the argument order. Two
    // words of one window fail the adjacency test below.
    const bool a_first = a.window_index < b.window_index;
    const OwnedWindowWord& first = a_first ? a : b;
    const OwnedWindowWord& second = a_first ? b : a;
    if (second.window_index != first.window_index + 1) return false;
    if (!seconds_close(first.core_end, second.core_start)) return false;
    const std::string text = normalized_word_text(first.token.text);
    // Empty texts are refused, or two bare punctuation marks would count as the same word.
    if (text.empty() || text != normalized_word_text(second.token.text)) return false;
    const double overlap = std::min(first.token.ended_at, second.token.ended_at) -
                           std::max(first.token.started_at, second.token.started_at);
    const double shorter = std::min(length_of(first.token), length_of(second.token));
    // For 1.0-1.4 s and 1.2-1.5 s the overlap is 0.2 and the shorter word 0.3, a ratio of 0.67, so
    // they are duplicates. Testing `shorter` first keeps the division from a zero divisor.
    return overlap > 0.0 && shorter > 0.0 && overlap / shorter >= 0.5;
}

std::vector<OwnedWindowWord> deduplicate_owned_window_words(std::vector<OwnedWindowWord> words) {
    std::sort(words.begin(), words.end(), in_word_order);
    std::vector<OwnedWindowWord> retained;
    retained.reserve(words.size());
    for (OwnedWindowWord& candidate : words) {
        const double horizon = candidate.token.started_at - TIMED_MEDIA_SEAM_DEDUP_SECONDS;
        OwnedWindowWord* duplicate = nullptr;
        // Starts with the word kept last, as a duplicate lies close in time.
        for (auto kept = retained.rbegin(); kept != retained.rend(); ++kept) {
            if (kept->token.ended_at < horizon) break;
            if (are_seam_duplicate_words(*kept, candidate)) {
                // The pointer stays valid because nothing is appended to `retained` before it is
                // used.
                duplicate = &*kept;
                break;
            }
        }
        // Time order can bring the later window's version first; it is then overwritten in place
        // when the earlier window's version arrives.
        if (duplicate == nullptr) {
            retained.push_back(std::move(candidate));
        } else if (from_earlier_place(candidate, *duplicate)) {
            *duplicate = std::move(candidate);
        }
    }
    // A replacement may start later than the word whose slot it took, so the order has to be
    // restored.
    std::sort(retained.begin(), retained.end(), in_word_order);
    return retained;
}

WindowLanguage aggregate_window_languages(const std::vector<WindowLanguage>& window_languages,
                                          const std::vector<OwnedWindowWord>& words) {
    std::map<std::size_t, std::size_t> counted;
    for (const auto& word : words) ++counted[word.window_index];
    const auto count_of = [&](std::size_t window) {
        const auto found = counted.find(window);
        return found == counted.end() ? std::size_t{0} : found->second;
    };

    struct Weight {
        std::size_t words = 0;
        std::size_t first_window = 0;
    };
    std::map<std::string, Weight> weights;
    for (std::size_t i = 0; i < window_languages.size(); ++i) {
        const std::size_t count = count_of(i);
        // A window without a language or without words casts no vote.
        if (!window_languages[i].language || count == 0) continue;
        // try_emplace stores the window index only on a language's first appearance, while the
        // words add up on each one.
        weights.try_emplace(*window_languages[i].language, Weight{0, i}).first->second.words += count;
    }
    if (weights.empty()) {
        for (const auto& reported : window_languages) {
            if (reported.language) return reported;
        }
        return {};
    }

    const auto winner = std::max_element(weights.begin(), weights.end(), [](const auto& a, const auto& b) {
        // The lesser is the lighter one, or of equal weight but seen later.
        if (a.second.words != b.second.words) return a.second.words < b.second.words;
        // With 5 words each for a language first seen in window 0 and one first seen in window 1,
        // the former wins.
        return a.second.first_window > b.second.first_window;
    });
    double weighted = 0.0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < window_languages.size(); ++i) {
        const auto& reported = window_languages[i];
        const std::size_t count = count_of(i);
        // Windows without a probability stay out of both the sum and the divisor. Probabilities of
        // 0.9 over 3 words and 0.5 over 1 word give 3.2 / 4 = 0.8.
        if (reported.language != winner->first || !reported.probability || count == 0) continue;
        weighted += *reported.probability * static_cast<double>(count);
        total += count;
    }
    WindowLanguage result{.language = winner->first};
    // If no window of the winning language gave a probability, it stays unset and is not reported
    // as 0.
    if (total > 0) result.probability = weighted / static_cast<double>(total);
    return result;
}

}  // namespace tindrel::recognition::internal
