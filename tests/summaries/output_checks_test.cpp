// The checks of a finished summary text and of a model's answer: reasoning blocks, cut-off
// finish reasons, the six headings, cut-off endings and looping repetition.
#include "summaries/output_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tindrel::summaries {
namespace {

// Six sections with one line each, the last section's line given.
std::string summary_ending_with(const std::string& last_line) {
    // The given line is the very end of the text, with no line break after it, and the five
    // sections before it are well formed, so the ending alone decides how a check turns out.
    return "## Кратко\nОсновной фокус: Миграция базы.\n\n## Основные темы\n- Миграция базы.\n\n## Решения\n"
           "нет данных\n\n## Задачи\nнет данных\n\n## Открытые вопросы\nнет данных\n\n"
           "## Риски/важные замечания\n" +
           last_line;
}

const std::string EMPTY_SUMMARY =
    "## Кратко\nнет данных\n\n## Основные темы\nнет данных\n\n## Решения\nнет данных\n\n## Задачи\nнет "
    "данных\n\n"
    "## Открытые вопросы\nнет данных\n\n## Риски/важные замечания\nнет данных";

TEST(SummaryValidation, ShortTextsAndThinkingBlocksAloneAreTooShort) {
    EXPECT_EQ(summary_validation_error("## Кратко"), "ответ слишком короткий");
    // The block and the blanks after it do not count towards the length, so an answer of pure
    // reasoning is too short however long it runs.
    EXPECT_EQ(summary_validation_error("<think>\nlong reasoning about the call, many words\n</think>  "),
              "ответ слишком короткий");
    EXPECT_EQ(summary_validation_error("<THINK>x</Think>" + EMPTY_SUMMARY), std::nullopt);
}

TEST(SummaryValidation, ASummaryOfNoFactsPassesEveryTest) {
    EXPECT_EQ(summary_validation_error(EMPTY_SUMMARY), std::nullopt);
}

TEST(SummaryValidation, MissingHeadingsAreNamedInHeadingOrder) {
    // Bold type, a closing colon and a remark in brackets still leave a line a heading. Two of the
    // six are absent here, and the message gives them in lower case.
    const std::string text =
        "**Кратко:**\nнет данных\n## Основные темы:\nнет данных\n## Задачи (по порядку)\nнет данных\n"
        "## Открытые вопросы\nнет данных";
    EXPECT_EQ(summary_validation_error(text), "нет обязательных разделов: решения, риски/важные замечания");
    // The words of a heading must stay apart: run together, they do not stand for it.
    EXPECT_THAT(_missing_required_headings("## Основныетемы\n## Кратко"),
                ::testing::Contains("основные темы"));
    EXPECT_THAT(_missing_required_headings(EMPTY_SUMMARY), ::testing::IsEmpty());
    EXPECT_EQ(
        summary_validation_error("Кратко: без разделов, но длинный текст.", {.require_sections = false}),
        std::nullopt);
}

TEST(SummaryValidation, CutOffEndings) {
    // A line can fail by its last word or mark as well as by its length: "- Обновить конфиг для"
    // has 21 characters, under the limit of 24, and is cut off because it stops at a preposition.
    // A conjunction gives the line away even with a full stop after it.
    const struct {
        std::string last_line;
        bool cut_off;
    } cases[] = {
        {"- Сервис иногда падает...", true},
        {"- Сервис иногда падает…", true},
        {"- Обновить конфиг для", true},
        {"- Обновить конфиг,", true},
        {"- Обновить конфиг и.", true},
        {"- Обновить конфиг —", true},
        {"- Обновить конфиг сервиса до пятницы", true},  // 24 characters or more, no closing mark
        {"- Обновить конфиг сервиса (до пятницы)", false},
        {"- Обновить конфиг сервиса до пятницы.", false},
        {"- Короткая строка", false},
        {"нет данных", false},
        {"1. Нет данных", false},
    };
    for (const auto& c : cases) {
        const std::string text = summary_ending_with(c.last_line);
        EXPECT_EQ(_looks_truncated_output(text), c.cut_off) << c.last_line;
        EXPECT_EQ(summary_validation_error(text),
                  c.cut_off ? std::optional<std::string>("ответ оборвался") : std::nullopt)
            << c.last_line;
        // The check of a text rendered from whole facts leaves the ending alone.
        EXPECT_EQ(summary_validation_error(text, {.cut_off_ending = false}), std::nullopt) << c.last_line;
    }
    // Blank text counts as cut off, not as a finished answer.
    EXPECT_TRUE(_looks_truncated_output("  \n "));
}

TEST(FinishReason, CutOffReasons) {
    for (const char* reason :
         {"length", " LENGTH ", "max_tokens", "max_length", "context_length", "context_length_exceeded"}) {
        EXPECT_TRUE(_finish_reason_indicates_truncation(std::string(reason))) << reason;
    }
    // An empty or absent reason is no sign of a cut, so a backend that reports none still has its
    // answer accepted.
    for (const std::optional<std::string>& reason :
         {std::optional<std::string>("stop"), std::optional<std::string>("eos"),
          std::optional<std::string>(""), std::optional<std::string>()}) {
        EXPECT_FALSE(_finish_reason_indicates_truncation(reason)) << reason.value_or("(none)");
    }
}

TEST(ThinkingBlocks, EverySpanIsRemovedAcrossLinesAndAnUnclosedTagStays) {
    EXPECT_EQ(_strip_thinking_blocks("<think>a\nb</think> {\"facts\": []} <Think>c</THINK>\n"),
              "{\"facts\": []}");
    // A span ends at the first closing tag. Matching up to the last one would swallow the "x"
    // between them, which is part of the answer.
    EXPECT_EQ(_strip_thinking_blocks("<think>a</think>x</think>"), "x</think>");
    EXPECT_EQ(_strip_thinking_blocks("<think> {\"facts\": []}"), "<think> {\"facts\": []}");
    EXPECT_EQ(_strip_thinking_blocks(""), "");
}

// `count` words of filler, with `phrase` put in `repeats` times.
std::string words_with_repeats(const std::string& phrase, int repeats, int total_words) {
    std::string text;
    int words = 0;
    // Counts three words a time, so `phrase` must have exactly three or the total is wrong.
    for (int i = 0; i < repeats; ++i, words += 3) text += phrase + " ";
    // Numbered filler words differ from one another and cannot form a loop themselves. Twelve
    // repeats take 36 of 100 words and leave 64 for filler; 19 repeats with a total of 57 leave
    // none.
    for (int i = 0; words < total_words; ++i, ++words) text += "слово" + std::to_string(i) + " ";
    return text;
}

TEST(LoopingRepetition, APhraseTwelveTimesInOneHundredWordsLoops) {
    EXPECT_TRUE(_is_repetitive_summary(words_with_repeats("мы обновим конфиг", 12, 100)));
    EXPECT_FALSE(_is_repetitive_summary(words_with_repeats("мы обновим конфиг", 11, 100)));
    // Under 60 words nothing counts as a loop.
    EXPECT_FALSE(_is_repetitive_summary(words_with_repeats("мы обновим конфиг", 19, 57)));
    // The underscore belongs to a word: "a_b c" is two words, so these repeats are not one phrase.
    std::string joined;
    // The text has 80 words, above the floor of 60, so its length is not what clears it. Split at
    // underscores, "мы обновим" would occur 20 times.
    for (int i = 0; i < 20; ++i) joined += "мы_обновим_" + std::to_string(i) + " конфиг ";
    for (int i = 0; i < 40; ++i) joined += "слово" + std::to_string(i) + " ";
    EXPECT_FALSE(_is_repetitive_summary(joined));
    // This text also lacks five headings, so the expected message fixes the order of the checks:
    // repetition is reported before missing sections.
    EXPECT_EQ(summary_validation_error("## Кратко\n" + words_with_repeats("мы обновим конфиг", 12, 100)),
              "ответ похож на зацикленный повтор");
}

TEST(LoopingRepetition, FiveOfTenLongLinesTheSameLoop) {
    // Builds ten long lines, `same` of them identical and the others told apart by their number.
    // The filler keeps the text at about 80 words, and no phrase comes twelve times, so the
    // repeated line decides.
    const auto text_with = [](int same) {
        std::string text;
        for (int i = 0; i < same; ++i) text += "- Повторяется  ОДНА и та же строка\n";
        for (int i = same; i < 10; ++i)
            text += "- Отдельная строка номер " + std::to_string(i) + " с текстом\n";
        text += "короткая\n";
        for (int i = 0; i < 20; ++i) text += "слово" + std::to_string(i) + " ";
        return text;
    };
    EXPECT_TRUE(_has_repeated_line_loop(text_with(5)));
    EXPECT_TRUE(_is_repetitive_summary(text_with(5)));
    EXPECT_FALSE(_has_repeated_line_loop(text_with(4)));
    EXPECT_FALSE(_is_repetitive_summary(text_with(4)));
}

}  // namespace
}  // namespace tindrel::summaries
