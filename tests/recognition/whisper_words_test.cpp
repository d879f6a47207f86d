// Words from a segment's tokens: which token begins a word, and times that stay inside the audio.

#include "recognition/internal/whisper_words.h"

#include <gtest/gtest.h>

namespace tindrel::recognition::internal {
namespace {

TEST(WhisperWords, TokensJoinIntoWordsAtBlanks) {
    struct Case {
        std::string what;
        std::vector<TimedToken> tokens;
        // Length of the audio in seconds, while token times count hundredths of a second: 35
        // becomes 0.35.
        double duration;
        std::vector<WhisperWord> words;
    };
    // A word takes its start from its first token and its end from its last, so " Hel", "lo" and
    // "," give 0.10 to 0.36. A negative time means unknown, and one missing end is enough to leave
    // the word without both times. Bytes are joined before UTF-8 is repaired: C3 and A9 meet as
    // one character, while the unfinished E2 82 becomes the replacement character EF BF BD.
    const std::vector<Case> cases = {
        {"blank-led tokens begin words, others continue them",
         {{" Hel", 10, 20}, {"lo", 20, 35}, {",", 35, 36}, {" wor", 50, 60}, {"ld", 60, 80}},
         10.0,
         {{" Hello,", 0.10, 0.36}, {" world", 0.50, 0.80}}},
        {"the first token begins a word without a blank",
         {{"Hi", 0, 12}, {" there", 12, 40}},
         10.0,
         {{"Hi", 0.0, 0.12}, {" there", 0.12, 0.40}}},
        {"times past the end of the audio are the end",
         {{" late", 250, 400}, {" later", 420, 3000}},
         3.0,
         {{" late", 2.5, 3.0}, {" later", 3.0, 3.0}}},
        {"an end before the start is the start", {{" back", 90, 40}}, 10.0, {{" back", 0.9, 0.9}}},
        {"a word without times has none",
         {{" untimed", -1, -1}, {" half", 10, -1}, {" timed", 10, 20}},
         10.0,
         {{" untimed", std::nullopt, std::nullopt},
          {" half", std::nullopt, std::nullopt},
          {" timed", 0.1, 0.2}}},
        {"blank-only words and empty tokens go",
         {{" ", 0, 5}, {"", 5, 6}, {" a", 6, 9}, {"  ", 9, 10}},
         10.0,
         {{" a", 0.06, 0.09}}},
        {"a character split over tokens is whole again, a lone piece is repaired",
         {{" caf", 0, 10}, {"\xC3", 10, 12}, {"\xA9", 12, 14}, {" \xE2\x82", 20, 30}},
         10.0,
         {{" caf\xC3\xA9", 0.0, 0.14}, {" \xEF\xBF\xBD", 0.2, 0.3}}},
        {"no tokens, no words", {}, 10.0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(words_from_tokens(c.tokens, c.duration), c.words) << c.what;
}

// Hundredths become seconds, then are held between 0 and the duration: 150 gives 1.5, 3000 would
// be 30 s but stops at 4.7, and audio of length 0 leaves only 0.
TEST(WhisperWords, SecondsAreClampedToTheAudio) {
    EXPECT_DOUBLE_EQ(clamped_seconds(150, 10.0), 1.5);
    EXPECT_DOUBLE_EQ(clamped_seconds(-100728, 10.0), 0.0);  // whisper.cpp can give such starts
    EXPECT_DOUBLE_EQ(clamped_seconds(3000, 4.7), 4.7);
    EXPECT_DOUBLE_EQ(clamped_seconds(50, 0.0), 0.0);
}

}  // namespace
}  // namespace tindrel::recognition::internal
