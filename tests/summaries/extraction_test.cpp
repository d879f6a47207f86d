// The extraction of one chunk: the prompt, the options and schema, the structural check of an
// answer, the second attempt and the halving of a chunk whose answers stay unusable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "scripted_backend.h"
#include "summaries/dialog_summary_service.h"
#include "summaries/grounded_extraction.h"
#include "support/error_text.h"

namespace tindrel::summaries {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using testing::ScriptedBackend;
using testing::ScriptedBackendSettings;

// The stream's state is not checked, so a file that can't be opened comes back as an empty string
// and shows up as a mismatch in the comparison that uses it. Binary mode keeps line endings as
// they are on disk, which matters for an exact text comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The two records carry the characters that need escaping inside the transcript block: quotes, a
// backslash and the control character U+0007. Cyrillic text and the long dash sit beside them, so
// the golden file pins how both kinds are written.
TEST(GroundedExtractPrompt, IsTheThirteenLinesWithTheCompactTranscriptBlock) {
    const SummaryChunk chunk = {
        {"u000001", "2025-03-15 10:30:59", "Я", "Привет, \"кэш\" \\ готов"},
        {"u000003", "2025-03-15 10:31:05", "Иван Петров", "звонок\u0007 — ок"},
    };
    const std::string prompt = build_grounded_extract_prompt(chunk);
    EXPECT_EQ(prompt,
              read_file(std::string(TINDREL_TEST_SOURCE_DIR) + "/summaries/data/extract_prompt.golden"));
    // Twelve newlines separate thirteen lines, so the prompt ends without one. An editor that adds
    // a final newline to the golden file would break the comparison above.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 12);
    // The retry prompt is the whole first prompt with a feedback block after it, so the second
    // attempt sees the instructions and the transcript again and not just the complaint. The
    // reason is inserted without a full stop, because the template adds its own.
    const std::string retry = build_grounded_retry_prompt(chunk, "некорректный JSON");
    EXPECT_EQ(
        retry,
        prompt +
            "\n\n<validation_feedback>Предыдущий ответ отклонён: некорректный JSON. Верни полный JSON с "
            "дословным evidence; если подтверждённых фактов нет, верни "
            "{\"facts\":[]}.</validation_feedback>");
}

TEST(GroundedExtractOptions, FixTheSamplingAndPassEverythingElse) {
    // The job sets a token limit and a temperature that extraction must override, next to a stop
    // list, num_gpu and a context size that must come through unchanged.
    const GenerationOptions job = {{"max_tokens", 5000},
                                   {"stop", Json::array({"<|im_end|>"})},
                                   {"num_gpu", 0},
                                   {"temperature", 0.7},
                                   {"context_tokens", 6144}};
    const GenerationOptions options = _grounded_extract_options(job, summary_context_policy(6144));
    // The limit acts as a ceiling and not as a fixed value: 5000 is cut to 480 here, while the 300
    // at the end of the test stays 300.
    EXPECT_EQ(options.at("max_tokens"), 480);
    EXPECT_EQ(options.at("context_tokens"), 6144);
    // The job has no safety_tokens, top_p, top_k, repeat_penalty, seed or response_schema, so
    // these expectations check what the function adds by itself.
    EXPECT_EQ(options.at("safety_tokens"), 192);
    EXPECT_EQ(options.at("temperature"), 0.0);
    EXPECT_EQ(options.at("top_p"), 1.0);
    EXPECT_EQ(options.at("top_k"), 20);
    EXPECT_EQ(options.at("repeat_penalty"), 1.05);
    EXPECT_EQ(options.at("seed"), 0);
    EXPECT_EQ(options.at("stop"), Json::array({"<|im_end|>"}));
    EXPECT_EQ(options.at("num_gpu"), 0);
    EXPECT_EQ(options.at("response_schema"), SUMMARY_GROUNDED_FACT_SCHEMA());
    EXPECT_EQ(_grounded_extract_options({{"max_tokens", 300}}, summary_context_policy()).at("max_tokens"),
              300);
}

// The comparison is on the dumped text, and ordered_json dumps keys in the order they were
// inserted. Moving a key therefore fails this test even though the schema would mean the same.
TEST(GroundedFactSchema, KeepsItsKeysInOrder) {
    EXPECT_EQ(
        SUMMARY_GROUNDED_FACT_SCHEMA().dump(),
        R"({"type":"object","additionalProperties":false,"required":["facts"],"properties":{"facts":{"type":"array","maxItems":8,"items":{"type":"object","additionalProperties":false,"required":["type","text","owner","deadline","evidence"],"properties":{"type":{"type":"string","enum":["topic","decision","task","question","risk"]},"text":{"type":"string","minLength":3,"maxLength":180},"owner":{"type":["string","null"],"maxLength":80},"deadline":{"type":["string","null"],"maxLength":80},"evidence":{"type":"array","minItems":1,"maxItems":2,"items":{"type":"object","additionalProperties":false,"required":["utterance_id","quote"],"properties":{"utterance_id":{"type":"string"},"quote":{"type":"string","minLength":3,"maxLength":160}}}}}}}}})");
}

// Code fences are removed with or without a language tag in either case, and so is a closed think
// block, even one holding an object of its own. An unclosed think block makes the answer unusable.
// What remains must be an object whose only key is facts, holding an array of at most eight items.
// The items themselves are not examined at this stage: eight plain numbers pass and nine fail.
TEST(GroundedFactPayload, TheStructuralCheck) {
    const struct {
        std::string answer;
        bool parsed;
    } cases[] = {
        {R"({"facts": []})", true},
        {"```json\n{\"facts\": []}\n```", true},
        {"```JSON{\"facts\": []}```", true},
        {"```\n{\"facts\": []}\n```", true},
        {"<think>\n{\"x\": 1}</think>\n{\"facts\": []}", true},
        {"<think>{\"facts\": []}", false},
        {R"({"facts": [], "notes": ""})", false},
        {R"({"facts": {}})", false},
        {R"([{"facts": []}])", false},
        {R"({"facts": [1,2,3,4,5,6,7,8,9]})", false},
        {R"({"facts": [1,2,3,4,5,6,7,8]})", true},
        {"{\"facts\": [", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_parse_grounded_fact_payload(c.answer).has_value(), c.parsed) << c.answer;
}

// A chunk of records u000001.. with the given texts, speaker "Я".
SummaryChunk chunk_of(const std::vector<std::string>& texts) {
    // Ids count from 1, so texts[0] becomes u000001, the id that the scripted answers cite. Time
    // and speaker are the same for each record, which leaves the text as the only thing a test
    // varies.
    SummaryChunk chunk;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        chunk.push_back(
            {summary_record_id(static_cast<long long>(i + 1)), "2025-03-15 10:30:59", "Я", texts[i]});
    }
    return chunk;
}

// Builds a fact with the five keys the schema requires. Owner and deadline are present as null,
// because a missing key and a null value are different things to the schema.
Json raw_fact(const std::string& type, const std::string& text, const std::string& id,
              const std::string& quote) {
    return Json{{"type", type},
                {"text", text},
                {"owner", nullptr},
                {"deadline", nullptr},
                {"evidence", Json::array({Json{{"utterance_id", id}, {"quote", quote}}})}};
}

// The answer is dumped to a string because the service receives model output as text and has to
// parse it.
std::string answer_of(const Json& facts) {
    return Json{{"facts", facts}}.dump();
}

// The backend is kept in the result because the service that used it is local to extract. Sharing
// ownership lets a test read the recorded calls after the service is gone.
struct Extraction {
    std::shared_ptr<ScriptedBackend> backend;
    std::vector<GroundedSummaryFact> facts{};
    // Holds "(no error)" after a normal return, so tests compare with that text and not with an
    // empty string.
    std::string error{};
};

// Runs the attempt, retry and halving logic on one chunk, without the merging that follows for a
// whole dialog. The label is the root that the halves extend, as in 1/1.1.
Extraction extract(const SummaryChunk& chunk, Json script, ScriptedBackendSettings settings = {},
                   const std::string& label = "1/1") {
    Extraction result{.backend = std::make_shared<ScriptedBackend>(std::move(script), std::move(settings))};
    DialogSummaryService service(result.backend);
    // Both maps are filled from the chunk itself, so an id cited in a fact can be looked up to
    // check its quote and find its speaker.
    UtteranceTextMap texts;
    UtteranceSpeakerMap speakers;
    for (const auto& record : chunk) {
        texts[record.utterance_id] = record.text;
        speakers[record.utterance_id] = record.speaker;
    }
    // If the call throws, the assignment inside the lambda does not happen and facts stays empty
    // while error holds the message.
    result.error = tindrel::testing::error_text([&] {
        result.facts = service._extract_grounded_chunk_with_retry(
            "m", chunk, texts, speakers, {}, Json::object(), summary_context_policy(), label);
    });
    return result;
}

TEST(GroundedChunkExtraction, AFencedAnswerIsTakenLikeTheBareObject) {
    const auto chunk = chunk_of({"Сервис перегружен с утра"});
    const auto result = extract(
        chunk,
        {{"answers",
          Json::array({{{"text", "```json\n" +
                                     answer_of(Json::array({raw_fact("risk", "Сервис перегружен", "u000001",
                                                                     "Сервис перегружен")})) +
                                     "\n```"}}})}});
    EXPECT_EQ(result.error, "(no error)");
    ASSERT_EQ(result.facts.size(), 1U);
    // The scripted answer has no status. The value blocked is worked out during extraction for a
    // risk fact.
    EXPECT_EQ(result.facts[0].status, "blocked");
    EXPECT_EQ(result.backend->calls_of("generate").size(), 1U);
    EXPECT_EQ(result.backend->calls_of("generate")[0].options.at("response_schema"),
              SUMMARY_GROUNDED_FACT_SCHEMA());
}

// Each case gives one kind of unusable first answer and then a good one. The chunk must end with
// the good fact after exactly two generations, with the reason quoted in the second prompt.
TEST(GroundedChunkExtraction, AnUnusableFirstAnswerGetsASecondAttemptNamingTheReason) {
    const auto chunk = chunk_of({"Релиз переносим на пятницу"});
    const Json good =
        Json{{"attempt", "second"},
             {"text", answer_of(Json::array({raw_fact("topic", "Релиз переносим на пятницу", "u000001",
                                                      "Релиз переносим на пятницу")}))}};
    // Nine is one more than the limit of eight. Each fact here quotes the record correctly, so the
    // count alone gets the whole answer rejected; it is not trimmed to eight.
    Json nine = Json::array();
    for (int i = 0; i < 9; ++i) nine.push_back(raw_fact("topic", "Релиз", "u000001", "Релиз"));
    // An extra key, a wrong type, too many facts and an unclosed think block share one reason. A
    // finish_reason of length is reported as a cut-off answer even though its text parses. In the
    // last case the JSON is well formed, but the facts say things their quotes lack, or quote
    // words the record lacks, and none survives.
    const struct {
        Json first;
        std::string reason;
    } cases[] = {
        {{{"text", R"({"facts": [], "notes": 1})"}}, "некорректный JSON"},
        {{{"text", R"({"facts": "none"})"}}, "некорректный JSON"},
        {{{"text", answer_of(nine)}}, "некорректный JSON"},
        {{{"text", "<think>"}}, "некорректный JSON"},
        {{{"text", R"({"facts": []})"}, {"finish_reason", "length"}}, "ответ оборван по лимиту"},
        {{{"text",
           answer_of(Json::array({raw_fact("decision", "Релиз отменили совсем", "u000001", "Релиз переносим"),
                                  raw_fact("topic", "Релиз 15 мая", "u000001", "Релиз переносим"),
                                  raw_fact("risk", "Релиз сорван", "u000001", "релиз отменён")}))}},
         "факты не подтверждаются цитатами"},
    };
    for (const auto& c : cases) {
        // The cases are const, so the answer is copied before it is marked for the first attempt.
        // The good answer is marked for the second.
        Json first = c.first;
        first["attempt"] = "first";
        const auto result = extract(chunk, {{"answers", Json::array({first, good})}});
        EXPECT_EQ(result.error, "(no error)") << c.reason;
        EXPECT_EQ(result.facts.size(), 1U) << c.reason;
        const auto generations = result.backend->calls_of("generate");
        // A fatal assertion, because the next line reads generations[1] and would go out of bounds
        // if no retry was made.
        ASSERT_EQ(generations.size(), 2U) << c.reason;
        EXPECT_THAT(generations[1].prompt, HasSubstr("Предыдущий ответ отклонён: " + c.reason + "."));
    }
}

// All three facts quote their records correctly and are dropped for their content. The empty
// result is accepted after one call, unlike facts that fail the quote check, which cost a second
// attempt.
TEST(GroundedChunkExtraction, FactsRejectedAsSmallTalkAreNoFailure) {
    const auto chunk = chunk_of({"привет, как дела?", "в парке были на выходных", "ну пока!"});
    const auto result = extract(
        chunk,
        {{"answers",
          Json::array(
              {{{"text", answer_of(Json::array({raw_fact("topic", "Обсудили здоровье", "u000001", "как дела"),
                                                raw_fact("topic", "Поездка", "u000002", "в парке были"),
                                                raw_fact("topic", "Прощание", "u000003", "пока")}))}}})}});
    EXPECT_EQ(result.error, "(no error)");
    EXPECT_TRUE(result.facts.empty());
    EXPECT_EQ(result.backend->calls_of("generate").size(), 1U);
}

TEST(GroundedChunkExtraction, WithoutRoomForASecondAttemptTheChunkIsHalved) {
    const auto chunk = chunk_of({"один", "два", "три", "четыре", "пять", "шесть"});
    ScriptedBackendSettings settings;
    // Only a prompt with the feedback block is reported as 100000 tokens, so the first attempt
    // fits and the retry does not. Other prompts get no override.
    settings.count_override = [](const std::string& prompt) -> std::optional<long long> {
        if (prompt.find("<validation_feedback>") != std::string::npos) return 100000;
        return std::nullopt;
    };
    // The first entry needs both u000001 and u000004 in the prompt, which is true only of the full
    // chunk. The halves hold records 1 to 3 and 4 to 6, so they get the empty but valid answer.
    const Json script = {
        {"answers", Json::array({
                        {{"contains", Json::array({"u000001", "u000004"})}, {"text", "not json"}},
                        {{"text", R"({"facts": []})"}},
                    })}};
    const auto result = extract(chunk, script, settings);
    EXPECT_EQ(result.error, "(no error)");
    const auto generations = result.backend->calls_of("generate");
    // One call for the full chunk and one for each half: the retry that does not fit is not sent.
    ASSERT_EQ(generations.size(), 3U);
    EXPECT_EQ(ScriptedBackend::record_ids(generations[1].prompt),
              (std::vector<std::string>{"u000001", "u000002", "u000003"}));
    EXPECT_EQ(ScriptedBackend::record_ids(generations[2].prompt),
              (std::vector<std::string>{"u000004", "u000005", "u000006"}));
}

TEST(GroundedChunkExtraction, ASingleRecordThatFailsTwiceEndsTheJobWithItsLabel) {
    const auto chunk = chunk_of({"один", "два", "три", "четыре"});
    const auto result = extract(chunk, {{"answers", Json::array({{{"text", "not json"}}})}});
    EXPECT_EQ(result.error, "Не удалось извлечь проверяемые факты (часть 1/1.1.1: некорректный JSON).");
    const auto generations = result.backend->calls_of("generate");
    // 4 records, then 2, then 1: two attempts each.
    ASSERT_EQ(generations.size(), 6U);
    // Calls 0 and 1 cover four records and calls 2 and 3 cover two, so index 4 is the first
    // attempt at the single record.
    EXPECT_EQ(ScriptedBackend::record_ids(generations[4].prompt), (std::vector<std::string>{"u000001"}));
}

// A failure of the backend itself is not treated as an unusable answer. Its message arrives
// unchanged after one call, with no retry and no halving, although two records could still be
// split.
TEST(GroundedChunkExtraction, BackendErrorsPassThroughUnretried) {
    const auto chunk = chunk_of({"один", "два"});
    const auto result = extract(
        chunk, {{"answers", Json::array({{{"error", "Ollama не отвечает: время ожидания истекло."}}})}});
    EXPECT_EQ(result.error, "Ollama не отвечает: время ожидания истекло.");
    EXPECT_EQ(result.backend->calls_of("generate").size(), 1U);
    // With an empty script the backend raises an error naming the record, so a test that forgets
    // an answer fails visibly and does not pass with no facts.
    const auto unknown = extract(chunk_of({"один"}), Json::object());
    EXPECT_EQ(unknown.error, "scripted backend has no answer for u000001");
}

}  // namespace
}  // namespace tindrel::summaries
