// The cut of a dialog's records into prompts that fit the context, on its own: every record once and
// in order, every prompt within the limit by the backend's own count, chunks as full as the
// character target allows, long records cut at spaces, and the failures of a count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "scripted_backend.h"
#include "summaries/context_budget.h"
#include "summaries/dialog_summary_service.h"
#include "summaries/grounded_extraction.h"
#include "support/error_text.h"

namespace tindrel::summaries {
namespace {

using Json = nlohmann::ordered_json;
using testing::ScriptedBackend;
using testing::ScriptedBackendSettings;
using tindrel::testing::error_text;

constexpr const char* MODEL = "chunker-model";

// Records of varied lengths: Cyrillic (two bytes a letter, as the conservative count sees it),
// with numbers and Latin words between.
std::vector<SummaryInputRecord> records(std::size_t count) {
    std::vector<SummaryInputRecord> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = "Фраза " + std::to_string(i) + ":";
        for (std::size_t word = 0; word < 5 + (i * 7) % 40; ++word) text += word % 3 == 0 ? " build" : " обсудили";
        out.push_back({summary_record_id(static_cast<long long>(i + 1)), "2025-03-15 10:30:00",
                       i % 2 == 0 ? "Я" : "Иван", text});
    }
    return out;
}

settings::SummaryModelSpec spec_with_budget(int chars) {
    settings::SummaryModelSpec spec;
    spec.name = MODEL;
    spec.label = "Chunker";
    spec.input_budget_chars = chars;
    return spec;
}

long long weight(const SummaryInputRecord& record) {
    return static_cast<long long>(core::code_point_count(record.text) + core::code_point_count(record.speaker)) + 64;
}

struct Chunked {
    std::vector<SummaryChunk> chunks;
    std::size_t counts = 0;  // count calls the cut made
};

Chunked chunk(const std::shared_ptr<ScriptedBackend>& backend, const std::vector<SummaryInputRecord>& input,
              const SummaryContextPolicy& policy) {
    DialogSummaryService service(backend);
    Chunked out;
    out.chunks = service._context_safe_record_chunks(MODEL, input, policy);
    out.counts = backend->calls_of("count_prompt_tokens").size() +
                 backend->calls_of("count_prompt_tokens_with_context").size();
    return out;
}

std::vector<SummaryInputRecord> joined(const std::vector<SummaryChunk>& chunks) {
    std::vector<SummaryInputRecord> all;
    for (const SummaryChunk& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
}

TEST(RecordChunks, HoldEveryRecordOnceInOrderWithEachPromptWithinTheLimitByTheBackendsCount) {
    const struct {
        const char* name;
        bool context_count;
        int budget_chars;
        int context_tokens;
        std::size_t records;
    } cases[] = {
        // The conservative count of Cyrillic is about two tokens a letter: estimated chunks are
        // halved until they fit.
        {"conservative count, large budget", false, 40000, 8192, 300},
        {"conservative count, small context", false, 40000, 6144, 300},
        // One token per three characters: the character estimate holds.
        {"context count, model budget binds", true, 4000, 8192, 300},
        {"context count, context binds", true, 100000, 32768, 600},
        {"one record", true, 4000, 8192, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<ScriptedBackend>(
            Json::object(), ScriptedBackendSettings{.offers_context_count = c.context_count,
                                                    .model_spec = spec_with_budget(c.budget_chars)});
        const SummaryContextPolicy policy = summary_context_policy(c.context_tokens);
        const std::vector<SummaryInputRecord> input = records(c.records);
        const Chunked cut = chunk(backend, input, policy);

        EXPECT_EQ(joined(cut.chunks), input);
        for (const SummaryChunk& piece : cut.chunks) {
            ASSERT_FALSE(piece.empty());
            const std::string prompt = build_grounded_extract_prompt(piece);
            const long long tokens = c.context_count
                                         ? backend->count_prompt_tokens_with_context(MODEL, prompt, policy.context_tokens)
                                         : backend->count_prompt_tokens(MODEL, prompt);
            EXPECT_LE(tokens, policy.max_prompt_tokens()) << piece.front().utterance_id;
        }
    }
}

// With a count that confirms the character estimate, one count per chunk is all it takes, and each
// chunk but the last is full: its next record would have passed the target.
TEST(RecordChunks, AnEstimateThatFitsCostsOneCountPerChunkAndFillsEachChunkToTheTarget) {
    for (const int budget : {3000, 4000, 9000}) {
        SCOPED_TRACE(budget);
        auto backend = std::make_shared<ScriptedBackend>(
            Json::object(), ScriptedBackendSettings{.offers_context_count = true, .model_spec = spec_with_budget(budget)});
        const SummaryContextPolicy policy = summary_context_policy(8192);
        const Chunked cut = chunk(backend, records(400), policy);
        // 8192 tokens: (7296 - 1100) × 1.6 = 9913 characters at most, 3000 at least.
        const long long target = std::max(3000, std::min(budget, 9913));

        ASSERT_GT(cut.chunks.size(), 2u);
        EXPECT_EQ(cut.counts, cut.chunks.size());
        for (std::size_t i = 0; i < cut.chunks.size(); ++i) {
            long long chars = 0;
            for (const SummaryInputRecord& record : cut.chunks[i]) chars += weight(record);
            if (cut.chunks[i].size() > 1) {
                EXPECT_LE(chars, target) << i;
            }
            if (i + 1 < cut.chunks.size()) {
                EXPECT_GT(chars + weight(cut.chunks[i + 1].front()), target) << i;
            }
        }
    }
}

// A count that finds chunks too large halves them (the earlier half first); a record too long for
// any prompt is cut at spaces into pieces that keep its id, time and speaker.
TEST(RecordChunks, TooLargeChunksAreHalvedInOrderAndALongRecordIsCutIntoPiecesThatKeepItsPlace) {
    const std::vector<SummaryInputRecord> input = records(24);  // one estimated chunk
    ScriptedBackendSettings halving{.offers_context_count = true, .model_spec = spec_with_budget(100000)};
    halving.count_override = [](const std::string& prompt) -> std::optional<long long> {
        return ScriptedBackend::record_ids(prompt).size() > 3 ? std::optional<long long>(100000) : std::nullopt;
    };
    auto backend = std::make_shared<ScriptedBackend>(Json::object(), halving);
    const Chunked cut = chunk(backend, input, summary_context_policy(8192));
    EXPECT_EQ(joined(cut.chunks), input);
    // 24 halves to 12 and 6, then 3: eight chunks of three records.
    ASSERT_EQ(cut.chunks.size(), 8u);
    for (const SummaryChunk& piece : cut.chunks) EXPECT_EQ(piece.size(), 3u);
    ScriptedBackendSettings halving_odd = halving;
    auto odd = std::make_shared<ScriptedBackend>(Json::object(), halving_odd);
    const std::vector<SummaryInputRecord> five = records(5);
    const Chunked odd_cut = chunk(odd, five, summary_context_policy(8192));
    // The earlier half is the smaller one, and comes first.
    ASSERT_EQ(odd_cut.chunks.size(), 2u);
    EXPECT_EQ(odd_cut.chunks[0], SummaryChunk(five.begin(), five.begin() + 2));
    EXPECT_EQ(odd_cut.chunks[1], SummaryChunk(five.begin() + 2, five.end()));

    SummaryInputRecord long_record{"u000009", "2025-03-15 10:31:00", "Иван", {}};
    for (int word = 0; word < 600; ++word) long_record.text += (word == 0 ? "" : " ") + std::string("слово") + std::to_string(word);
    const std::vector<SummaryInputRecord> with_long = {input[0], long_record, input[1]};
    auto counting = std::make_shared<ScriptedBackend>(
        Json::object(), ScriptedBackendSettings{.offers_context_count = false, .model_spec = spec_with_budget(100000)});
    const SummaryContextPolicy policy = summary_context_policy(6144);
    const Chunked pieces = chunk(counting, with_long, policy);

    ASSERT_GE(pieces.chunks.size(), 3u);
    std::vector<SummaryInputRecord> all = joined(pieces.chunks);
    EXPECT_EQ(all.front(), input[0]);
    EXPECT_EQ(all.back(), input[1]);
    std::string rejoined;
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i].utterance_id, "u000009");
        EXPECT_EQ(all[i].speaker, "Иван");
        EXPECT_EQ(all[i].timestamp, long_record.timestamp);
        EXPECT_FALSE(all[i].text.starts_with(" ") || all[i].text.ends_with(" ")) << all[i].text;
        rejoined += (rejoined.empty() ? "" : " ") + all[i].text;
    }
    EXPECT_EQ(rejoined, long_record.text) << "cut only at spaces, nothing lost";
    for (const SummaryChunk& piece : pieces.chunks)
        EXPECT_LE(conservative_summary_prompt_tokens(build_grounded_extract_prompt(piece)), policy.max_prompt_tokens());
}

TEST(RecordChunks, ACountThatNeverFitsABadCountAndAFailingCountEndTheCutWithTheirTexts) {
    const struct {
        const char* name;
        ScriptedBackendSettings settings;
        std::string expected;
    } cases[] = {
        {"always above the limit",
         {.count_override = [](const std::string&) { return std::optional<long long>(1000000); }},
         std::string(SUMMARY_RECORD_TOO_LONG_MESSAGE)},
        {"a negative count",
         {.count_override = [](const std::string&) { return std::optional<long long>(-1); }},
         std::string(SUMMARY_BAD_TOKEN_COUNT_MESSAGE)},
        {"a count that fails", {.count_error = "counter gone"}, "counter gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<ScriptedBackend>(Json::object(), c.settings);
        EXPECT_EQ(error_text([&] { chunk(backend, records(6), summary_context_policy(8192)); }), c.expected);
        // Cut down to one record and then to single characters at most: the cut always ends.
        EXPECT_LT(backend->calls().size(), 2000u);
    }
}

}  // namespace
}  // namespace tindrel::summaries
