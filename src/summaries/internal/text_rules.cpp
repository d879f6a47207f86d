/*
 * Compares and cuts texts without regard to case or spacing. content_tokens() brings these
 * together: it folds the case, has token_runs() cut the text into runs, and drops the stop words.
 * The functions keep no state.
 */
#include "summaries/internal/text_rules.h"

#include <algorithm>

#include "core/text.h"
#include "summaries/summary_constants.h"

namespace tindrel::summaries::internal {

std::string normalized_text(std::string_view value) {
    return core::collapse_blanks(core::case_fold(value));
}

bool occurs_normalized(std::string_view part, std::string_view whole) {
    // Both sides are normalised alike. A part with nothing left after that occurs in every text.
    return contains(normalized_text(whole), normalized_text(part));
}

// Ё and ё are named apart because their code points lie outside the run from А to я.
bool is_token_character(char32_t cp) {
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') ||
           cp == U'_' || cp == U'-' || (cp >= U'А' && cp <= U'я') || cp == U'Ё' || cp == U'ё';
}

std::vector<std::string> token_runs(std::string_view text, std::size_t min_length) {
    std::vector<std::string> runs;
    std::size_t run_begin = 0;
    std::size_t run_length = 0;
    // The length counts characters while begin and end are bytes: "мир" takes 6 bytes but counts
    // 3, so a minimum of 4 drops it. A length of 0 means no run is open.
    const auto close_run = [&](std::size_t end) {
        if (run_length >= min_length) runs.emplace_back(text.substr(run_begin, end - run_begin));
        run_length = 0;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        const char32_t cp = core::decode_code_point(text, pos, length);
        if (is_token_character(cp)) {
            if (run_length == 0) run_begin = pos;
            ++run_length;
        } else {
            close_run(pos);
        }
        pos += length;
    }
    // A run that reaches the end of the text has no later character to close it.
    close_run(text.size());
    return runs;
}

bool is_stop_word(std::string_view word) {
    return std::find(SUMMARY_STOP_WORDS.begin(), SUMMARY_STOP_WORDS.end(), word) != SUMMARY_STOP_WORDS.end();
}

bool is_task_action_word(std::string_view word) {
    return std::find(TASK_ACTION_WORDS.begin(), TASK_ACTION_WORDS.end(), word) != TASK_ACTION_WORDS.end();
}

std::unordered_set<std::string> content_tokens(std::string_view value) {
    std::unordered_set<std::string> tokens;
    // Folding comes before the stop word check, which compares bytes exactly.
    for (std::string& run : token_runs(core::case_fold(value))) {
        if (!is_stop_word(run)) tokens.insert(std::move(run));
    }
    return tokens;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace tindrel::summaries::internal
