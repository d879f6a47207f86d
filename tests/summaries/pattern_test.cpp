// The engine's regular expressions follow Unicode rules on UTF-8 text: whole Cyrillic words,
// case-insensitive Cyrillic, Unicode white space, and offsets in bytes of the searched text.
#include "summaries/internal/pattern.h"

#include <gtest/gtest.h>

namespace tindrel::summaries::internal {
namespace {

TEST(SummaryPattern, WordBoundariesSeeCyrillicLetters) {
    const Pattern ne(R"(\bне\b)", Pattern::ignore_case);
    EXPECT_TRUE(ne.found_in("не включаем"));
    EXPECT_TRUE(ne.found_in("Кэш НЕ включаем"));
    EXPECT_TRUE(ne.found_in("кэш, не-а"));
    EXPECT_FALSE(ne.found_in("недоступен"));
    EXPECT_FALSE(ne.found_in("сине"));
    EXPECT_FALSE(ne.found_in("не_важно"));  // the underscore is a word character
    const auto match = ne.search("Кэш не включаем");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->begin, 7U);  // bytes: "Кэш " is three two-byte letters and a blank
    EXPECT_EQ(match->end, 11U);
}

TEST(SummaryPattern, WhiteSpaceIsUnicodeWhiteSpace) {
    const Pattern phrase(R"(\bдо\s+свидания\b)", Pattern::ignore_case);
    EXPECT_TRUE(phrase.found_in("ну, до\u00A0свидания!"));
    EXPECT_TRUE(phrase.found_in("До\u202Fсвидания"));
    EXPECT_FALSE(phrase.found_in("досвидания"));
    const Pattern set(R"([\s,]+)");
    EXPECT_EQ(set.replace_all("а,\u00A0б \tв", "|"), "а|б|в");
}

TEST(SummaryPattern, GroupsReplaceAndSplitWorkInBytes) {
    const Pattern name(R"(([А-ЯЁ][а-яё]+)\s+должен)");
    const std::string text = "Завтра Иван должен";
    const auto match = name.search(text);
    ASSERT_TRUE(match && match->groups[0]);
    EXPECT_EQ(text.substr(match->groups[0]->first, match->groups[0]->second - match->groups[0]->first),
              "Иван");
    const Pattern cut(R"(,\s*)");
    const auto pieces = cut.split("раз, два,три");
    ASSERT_EQ(pieces.size(), 3U);
    EXPECT_EQ(pieces[1], "два");
    EXPECT_EQ(Pattern(R"(x*)").find_all("ab").size(), 3U);  // empty matches move on
    EXPECT_THROW(Pattern("(unclosed"), std::logic_error);
}

}  // namespace
}  // namespace tindrel::summaries::internal
