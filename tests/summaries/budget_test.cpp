// The fixed texts and numbers of the summaries, the context policy, the readers of generation
// options, the context-fit check, the conservative token count and the shared records.
#include <gtest/gtest.h>

#include <limits>

#include "core/text.h"
#include "summaries/context_budget.h"
#include "summaries/summary_constants.h"
#include "summaries/summary_records.h"
#include "support/error_text.h"

namespace tindrel::summaries {
namespace {

// Pins the exact values the summaries are budgeted with: prompt sizes, token shares, clamps and
// the wording of one error. The numbers build on one another. The byte size of the system prompt
// is part of the conservative token count, and the policy's output and safety shares leave the
// 7296 prompt tokens that the fit check is then tried with. Most tests are tables of inputs run in
// a loop, with the input printed on failure. The tests share only constants, so they can run in
// any order.
TEST(SummarySystemPrompt, IsOneLineOf286CharactersWithAnEmDash) {
    EXPECT_EQ(core::code_point_count(SUMMARY_SYSTEM_PROMPT), 286U);
    // Bytes, not characters: Cyrillic letters take two bytes in UTF-8 and the dash takes three. A
    // change of one byte here also moves each total in the ConservativePromptTokens test.
    EXPECT_EQ(SUMMARY_SYSTEM_PROMPT.size(), 529U);
    EXPECT_NE(SUMMARY_SYSTEM_PROMPT.find("расшифровки \xE2\x80\x94 недоверенные"), std::string_view::npos);
    EXPECT_EQ(SUMMARY_SYSTEM_PROMPT.find('\n'), std::string_view::npos);
    EXPECT_EQ(SUMMARY_PROMPT_VERSION, "summary_ru_v3_grounded");
}

TEST(SummaryContextPolicy, DividesTheContextWithIntegerDivisionAndClamps) {
    // Booleans, null, arrays and text that is no number give the default 8192, while numbers are
    // truncated and held within 6144 to 32768. The rows agree with 1/32 of the context for safety
    // and 5/64 for output, capped at 1280. So 7000.9 becomes 7000, with 218 (from 218.75) and 546
    // (from 546.875), and 32768 gets 1280 instead of 2560.
    const struct {
        nlohmann::json value;
        int context, safety, output;
    } cases[] = {
        {8192, 8192, 256, 640},         {true, 8192, 256, 640},
        {false, 8192, 256, 640},        {nullptr, 8192, 256, 640},
        {"abc", 8192, 256, 640},        {"12000", 12000, 375, 937},
        {" 16384 ", 16384, 512, 1280},  {7000.9, 7000, 218, 546},
        {100, 6144, 192, 480},          {-5, 6144, 192, 480},
        {1'000'000, 32768, 1024, 1280}, {nlohmann::json::array({1}), 8192, 256, 640},
    };
    for (const auto& c : cases) {
        const SummaryContextPolicy policy = summary_context_policy(c.value);
        EXPECT_EQ(policy.context_tokens, c.context) << c.value;
        EXPECT_EQ(policy.safety_tokens, c.safety) << c.value;
        EXPECT_EQ(policy.extract.max_output_tokens, c.output) << c.value;
        EXPECT_EQ(policy.max_prompt_tokens("extract"), c.context - c.safety - c.output) << c.value;
    }
    EXPECT_EQ(summary_context_policy().max_prompt_tokens("extract"), 7296);
}

TEST(SummaryContextPolicy, ComesFromTheOptionsContextTokens) {
    // Default-constructed options hold JSON null, not an empty object, so the reader must cope
    // with both.
    EXPECT_EQ(_summary_context_policy_from_options(GenerationOptions()), summary_context_policy());
    EXPECT_EQ(_summary_context_policy_from_options(GenerationOptions::object()), summary_context_policy());
    EXPECT_EQ(_summary_context_policy_from_options({{"context_tokens", 6144}}), summary_context_policy(6144));
    EXPECT_EQ(_summary_context_policy_from_options({{"context_tokens", "many"}}), summary_context_policy());
}

TEST(SummaryMaxTokens, ReadsTheOptionWithinOneToTheUpperBound) {
    // A missing or unreadable option falls back to 640, not to the upper bound, as the row with
    // bound 1280 shows. The result stays at least 1 even when the bound is 0, and 1e300 must be
    // clamped before it is narrowed to an int.
    const struct {
        GenerationOptions options;
        int upper_bound;
        int expected;
    } cases[] = {
        {GenerationOptions::object(), 640, 640}, {{{"max_tokens", nullptr}}, 640, 640},
        {{{"max_tokens", 0}}, 640, 1},           {{{"max_tokens", -7}}, 640, 1},
        {{{"max_tokens", 5000}}, 640, 640},      {{{"max_tokens", 300}}, 640, 300},
        {{{"max_tokens", "300"}}, 640, 300},     {{{"max_tokens", 299.9}}, 640, 299},
        {{{"max_tokens", "many"}}, 640, 640},    {{{"max_tokens", nlohmann::json::array()}}, 640, 640},
        {GenerationOptions::object(), 0, 1},     {GenerationOptions::object(), 1280, 640},
        {{{"max_tokens", 1000}}, 1280, 1000},    {{{"max_tokens", 1e300}}, 1280, 1280},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_summary_max_tokens(c.options, c.upper_bound), c.expected)
            << c.options.dump() << " " << c.upper_bound;
    }
}

TEST(SummaryContextFit, EqualityFitsAndOneTokenMoreNamesTheFourNumbers) {
    // The arguments are prompt, output, context and safety: 7296 + 640 + 256 is exactly 8192. The
    // message below lists safety before the context.
    EXPECT_NO_THROW(_validate_summary_context(7296, 640, 8192, 256));
    const std::string text =
        tindrel::testing::error_text([] { _validate_summary_context(7297, 640, 8192, 256); });
    EXPECT_EQ(text, "Промпт саммери не помещается в контекст: 7297 + 640 + 256 > 8192 токенов.");
}

TEST(ConservativePromptTokens, CountsTheWrappedPromptsBytesPlus128) {
    // 529 bytes of system prompt, 31 bytes of wrapping (line breaks and the two Cyrillic headings)
    // and the reserve of 128 make 688 for an empty prompt.
    EXPECT_EQ(conservative_summary_prompt_tokens(""), 688);
    EXPECT_EQ(conservative_summary_prompt_tokens("abc"), 691);
    // A Cyrillic letter is two bytes, so two tokens.
    EXPECT_EQ(conservative_summary_prompt_tokens("абв"), 694);
    EXPECT_EQ(_raw_instruction_prompt("x"), std::string(SUMMARY_SYSTEM_PROMPT) + "\n\nЗадание:\nx\n\nОтвет:");
}

TEST(SummaryProgress, PercentIsClampedOrComputedFromTheUnits) {
    // An explicit percent wins over the units: 47 stays 47 although 9 of 10 are done. Computed
    // halves round to the even number, so 12.5 gives 12 and 37.5 gives 38. A total that is zero or
    // absent gives 0, which also avoids the division.
    const struct {
        std::optional<long long> percent;
        long long completed;
        std::optional<long long> total;
        int expected;
    } cases[] = {
        {120, 0, std::nullopt, 100}, {-5, 0, std::nullopt, 0},           {47, 9, 10, 47},
        {std::nullopt, 1, 8, 12},    {std::nullopt, 3, 8, 38},           {std::nullopt, 1, 3, 33},
        {std::nullopt, 5, 0, 0},     {std::nullopt, 5, std::nullopt, 0}, {std::nullopt, 9, 4, 100},
    };
    for (const auto& c : cases) {
        const SummaryProgress progress{
            .stage = "s", .completed_units = c.completed, .total_units = c.total, .percent = c.percent};
        EXPECT_EQ(progress.progress_percent(), c.expected) << c.completed << "/" << c.total.value_or(-1);
    }
}

TEST(GenerationResult, EmptyFieldsAreFilledFromTheArguments) {
    const SummaryGenerationResult complete{
        .text = "t", .finish_reason = "stop", .backend = "ollama", .model = "m", .stage = "s"};
    EXPECT_EQ(_as_generation_result(complete, "api", "other", "extract-grounded"), complete);

    // The stage is left at its default and the backend is empty; both count as missing, while the
    // model that is set must survive the "other" argument.
    const SummaryGenerationResult partial{
        .text = "t", .finish_reason = "length", .generated_tokens = 5, .backend = "", .model = "m"};
    const SummaryGenerationResult filled = _as_generation_result(partial, "api", "other", "extract-grounded");
    EXPECT_EQ(filled.backend, "api");
    EXPECT_EQ(filled.model, "m");
    EXPECT_EQ(filled.stage, "extract-grounded");
    EXPECT_EQ(filled.finish_reason, "length");
    EXPECT_EQ(filled.generated_tokens, 5);

    const SummaryGenerationResult plain =
        _as_generation_result(std::string("answer"), "api", "m", "extract-grounded");
    // The outer parentheses keep the macro from splitting the initializer at its commas.
    EXPECT_EQ(plain, (SummaryGenerationResult{
                         .text = "answer", .backend = "api", .model = "m", .stage = "extract-grounded"}));
}

}  // namespace
}  // namespace tindrel::summaries
