// A whole summary job over the scripted backend: progress bands, failures, the closing of the
// backend, a Stop from another thread, and the token-count dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>

#include "core/errors.h"
#include "scripted_backend.h"
#include "summaries/context_budget.h"
#include "summaries/dialog_summary_service.h"
#include "summaries/grounded_extraction.h"
#include "support/error_text.h"

namespace tindrel::summaries {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedBackend;
using testing::ScriptedBackendSettings;
using tindrel::testing::error_text;

// The tests compare the whole text with this, so the order of the six sections, the blank line
// between them and the absence of a final newline all count. Each section without an accepted fact
// shows the same placeholder line.
const std::string EMPTY_SUMMARY =
    "## Кратко\nнет данных\n\n## Основные темы\nнет данных\n\n## Решения\nнет данных\n\n## Задачи\nнет "
    "данных\n\n"
    "## Открытые вопросы\nнет данных\n\n## Риски/важные замечания\nнет данных";

// Speakers alternate: even positions are the user's own side with no display name, odd ones the
// remote side with a name. Lines are one second apart, so the dialog is in time order.
std::vector<core::Utterance> dialog(const std::vector<std::string>& texts) {
    std::vector<core::Utterance> utterances;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        core::Utterance utterance;
        // These ids start at 100 and differ from the record ids the scripts use: the second line
        // of a dialog has id 101 here but is cited as u000002, a position counted from one.
        utterance.id = static_cast<std::int64_t>(100 + i);
        utterance.source = i % 2 == 0 ? core::Source::self : core::Source::remote;
        utterance.speaker_display_name = i % 2 == 0 ? std::optional<std::string>() : std::string("Иван");
        utterance.started_at = 1742023859.0 + static_cast<double>(i);
        utterance.text = texts[i];
        utterances.push_back(std::move(utterance));
    }
    return utterances;
}

// The single entry sets no condition on the prompt, and the test with fifteen chunks relies on it
// serving each generation.
Json no_facts() {
    return {{"answers", Json::array({{{"text", R"({"facts": []})"}}})}};
}

// Every prompt holding more than one record is too large, so each record is a chunk of its own.
ScriptedBackendSettings one_record_per_chunk() {
    ScriptedBackendSettings settings;
    // Returning nullopt gives no forced figure for a prompt with one record, so that prompt can
    // still fit while any pair of records is refused.
    settings.count_override = [](const std::string& prompt) -> std::optional<long long> {
        if (ScriptedBackend::record_ids(prompt).size() > 1) return 100000;
        return std::nullopt;
    };
    return settings;
}

// Keeps what one job left behind. After a failure the text stays empty, because it is assigned
// only when the service returns, while the reports sent before the failure remain.
struct Job {
    std::shared_ptr<ScriptedBackend> backend;
    std::string text{};
    std::string error{};
    std::vector<SummaryProgress> reports{};
};

// Runs a job from begin_job to its end and turns a thrown error into text, so a test can check a
// failure and the backend's calls side by side. The service is gone on return; the shared backend
// lives on in the result.
Job run(const std::vector<core::Utterance>& utterances, Json script, ScriptedBackendSettings settings = {},
        GenerationOptions options = GenerationOptions::object()) {
    Job job{.backend = std::make_shared<ScriptedBackend>(std::move(script), std::move(settings))};
    DialogSummaryService service(job.backend);
    service.begin_job();
    job.error = error_text([&] {
        job.text = service.prepare_summary(
            utterances, "qwen3:4b-instruct-2507-q4_K_M",
            [&](const SummaryProgress& report) { job.reports.push_back(report); }, options);
    });
    return job;
}

// A report without a percent becomes -1 instead of being skipped, so it would show up in an exact
// list comparison and could not hide a missing figure.
std::vector<long long> percents(const std::vector<SummaryProgress>& reports) {
    std::vector<long long> values;
    for (const auto& report : reports) values.push_back(report.percent.value_or(-1));
    return values;
}

// The no-break space and the line feed count as blank too. The refusal comes before the part of
// the job that closes the backend, hence no close call.
TEST(DialogSummaryJob, ABlankDialogIsRefusedBeforeTheBackendIsTouched) {
    const Job job = run(dialog({" ", "\u00A0\n"}), no_facts());
    EXPECT_EQ(job.error, "В диалоге нет текста для саммери.");
    EXPECT_TRUE(job.backend->calls_of("close").empty());
    EXPECT_EQ(job.backend->calls().size(), 1U);  // the reset of begin_job only
    EXPECT_TRUE(job.reports.empty());
}

TEST(DialogSummaryJob, AllFactsRejectedGiveTheEmptySummaryAndSuccess) {
    const Job job = run(dialog({"привет", "да"}), no_facts());
    EXPECT_EQ(job.error, "(no error)");
    EXPECT_EQ(job.text, EMPTY_SUMMARY);
    EXPECT_EQ(job.backend->calls_of("close").size(), 1U);
    // Guards the index below: with fewer than two reports, size() - 2 would wrap round to a huge
    // unsigned value.
    ASSERT_GE(job.reports.size(), 2U);
    EXPECT_EQ(job.reports[job.reports.size() - 2].detail, "принято фактов: 0");
    EXPECT_EQ(job.reports.front().detail, "2 фраз");
    EXPECT_EQ(job.reports.front().label, "Qwen3 4B");
}

TEST(DialogSummaryJob, OneChunkReportsItsFixedBands) {
    ScriptedBackendSettings settings;
    settings.ensure_model_reports = {
        {.stage = "загрузка", .percent = 50, .label = "backend"},
        {.stage = "загрузка", .label = "backend"},
        {.stage = "загрузка", .percent = 100, .label = "backend", .detail = "100%"}};
    settings.generate_reports = {
        {.stage = "генерация", .completed_units = 5, .total_units = 10, .label = "b"},
        {.stage = "генерация", .percent = 99, .label = "b", .detail = "поток"}};
    const Job job = run(dialog({"привет", "да"}), no_facts(), settings);
    EXPECT_EQ(job.error, "(no error)");
    // Preparation fills 3 to 10: 50% gives 3 + 3.5, cut to 6, a report without a percent falls
    // back to 3, and 100% gives 10. The single chunk fills 10 to 85: 5 of 10 units gives 10 +
    // 37.5, cut to 47. The later report of 99 percent has no units and leaves the figure at 47.
    // The last two, 92 and 96, are fixed.
    EXPECT_THAT(percents(job.reports), ElementsAre(3, 6, 3, 10, 10, 47, 47, 85, 92, 96));
    EXPECT_EQ(job.reports[1].label, "backend");  // relayed while the model is prepared
    EXPECT_EQ(job.reports[3].detail, "100%");
    EXPECT_EQ(job.reports[5].stage, "извлечение фактов 1/1");
    EXPECT_EQ(job.reports[5].detail, "генерация");  // the backend's stage when it has no detail
    EXPECT_EQ(job.reports[5].completed_units, 5);
    EXPECT_EQ(job.reports[6].detail, "поток");
    EXPECT_EQ(job.reports[7].detail, "готово 1/1");
    EXPECT_EQ(job.reports[9].stage, "оформление");
    EXPECT_EQ(job.reports[9].detail, std::nullopt);
}

TEST(DialogSummaryJob, ChunkPercentsTakeTheQuotientFirst) {
    const Job three = run(dialog({"раз", "два", "три"}), no_facts(), one_record_per_chunk());
    EXPECT_EQ(three.error, "(no error)");
    // Each of the three chunks takes a third of the 75 points between 10 and 85, so they end at
    // 35, 60 and 85. The end of one chunk and the start of the next repeat the same figure.
    EXPECT_THAT(percents(three.reports), ElementsAre(3, 10, 35, 35, 60, 60, 85, 92, 96));
    std::vector<std::string> texts;
    for (int i = 0; i < 15; ++i) texts.push_back("фраза " + std::to_string(i));
    const Job fifteen = run(dialog(texts), no_facts(), one_record_per_chunk());
    EXPECT_EQ(fifteen.error, "(no error)");
    // Reports: preparing, then a start and an end per chunk; the end of chunk 11 is the 23rd.
    ASSERT_GE(fifteen.reports.size(), 23U);
    EXPECT_EQ(fifteen.reports[22].stage, "извлечение фактов 11/15");
    // 11 * 75 / 15 is exactly 55 and would give 65. Dividing first, 11/15 as a double is slightly
    // too small, its product with 75 lands just under 55 and is cut to 54, and 10 + 54 is 64.
    EXPECT_EQ(fifteen.reports[22].percent, 64);
    EXPECT_EQ(fifteen.reports[22].detail, "готово 11/15");
}

// Each block breaks a different step of the job. The error text must arrive word for word, and the
// number of close calls shows whether the job had got far enough to own the backend.
TEST(DialogSummaryJob, FailuresEndTheJobUnchangedAndCloseTheBackendOnce) {
    const auto utterances = dialog({"раз", "два"});
    {
        const Job job =
            run(utterances, {{"answers", Json::array({{{"error", "Сервис Ollama не отвечает."}}})}});
        EXPECT_EQ(job.error, "Сервис Ollama не отвечает.");
        EXPECT_EQ(job.backend->calls_of("close").size(), 1U);
    }
    {
        ScriptedBackendSettings settings;
        settings.ensure_model_error = "Не удалось скачать модель.";
        const Job job = run(utterances, no_facts(), settings);
        EXPECT_EQ(job.error, "Не удалось скачать модель.");
        EXPECT_EQ(job.backend->calls_of("close").size(), 1U);
        EXPECT_TRUE(job.backend->calls_of("generate").empty());
    }
    {
        ScriptedBackendSettings settings;
        // A negative count is an error of its own and is not taken as a prompt that fits.
        settings.count_override = [](const std::string&) -> std::optional<long long> { return -1; };
        const Job job = run(utterances, no_facts(), settings);
        EXPECT_EQ(job.error, "Backend вернул неверное число токенов.");
        EXPECT_EQ(job.backend->calls_of("close").size(), 1U);
    }
    {
        ScriptedBackendSettings settings;
        // Even the smallest piece of the line is reported as too large here, so splitting the text
        // cannot help and the job has to give up with an error.
        settings.count_override = [](const std::string&) -> std::optional<long long> { return 1'000'000; };
        const Job job = run(dialog({"раз два три четыре пять шесть семь восемь"}), no_facts(), settings);
        EXPECT_EQ(job.error, "Одну фразу невозможно поместить в контекст саммери.");
        EXPECT_EQ(job.backend->calls_of("close").size(), 1U);
    }
    {
        ScriptedBackendSettings settings;
        settings.model_spec = settings::summary_model_by_name("qwen3:4b-instruct-2507-q4_K_M");
        // The model's profile is asked for before the job takes on closing the backend, so this
        // failure leaves no close call, unlike the ones above.
        settings.model_spec_error = "Профиль API недоступен.";
        const Job job = run(utterances, no_facts(), settings);
        EXPECT_EQ(job.error, "Профиль API недоступен.");
        EXPECT_TRUE(job.backend->calls_of("close").empty());
    }
    {
        ScriptedBackendSettings settings;
        // A failing close after a finished summary is swallowed: the user still gets the text.
        settings.close_error = "close failed";
        const Job job = run(utterances, no_facts(), settings);
        EXPECT_EQ(job.error, "(no error)");
        EXPECT_EQ(job.text, EMPTY_SUMMARY);
    }
}

TEST(DialogSummaryJob, AStopFromAnotherThreadEndsAWaitingJobAndTheNextJobWorks) {
    // Only a prompt containing the first entry's word blocks; other prompts fall through to the
    // second entry, which lets the same backend serve the later job.
    auto backend = std::make_shared<ScriptedBackend>(
        Json{{"answers", Json::array({
                             {{"contains", Json::array({"ждём"})}, {"block", true}},
                             {{"text", R"({"facts": []})"}},
                         })}});
    DialogSummaryService service(backend);
    service.begin_job();
    auto job = std::async(std::launch::async, [&] {
        return error_text([&] { service.prepare_summary(dialog({"ждём ответа"}), "m"); });
    });
    // Without this wait the Stop could arrive before the generation has begun, and the test would
    // no longer cover a job that is already waiting.
    backend->wait_until_blocked();
    backend->close();  // the window's Stop
    EXPECT_EQ(job.get(), "Саммери остановлено.");
    EXPECT_EQ(backend->calls_of("close").size(), 2U);  // the Stop's and the job's own
    // The stop outlives the job it ended: another prepare_summary is refused until begin_job
    // clears it.
    EXPECT_EQ(error_text([&] { service.prepare_summary(dialog({"раз"}), "m"); }), "Саммери остановлено.");
    service.begin_job();
    EXPECT_EQ(service.prepare_summary(dialog({"раз"}), "m"), EMPTY_SUMMARY);
}

// A backend that can count with a context size is asked that way and gets the job's own
// context_tokens; the plain count is then not used at all. Without that offer the plain count is
// used.
TEST(DialogSummaryJob, TokensAreCountedTheWayTheBackendOffers) {
    {
        ScriptedBackendSettings settings;
        settings.offers_context_count = true;
        const Job job = run(dialog({"раз"}), no_facts(), settings, {{"context_tokens", 12000}});
        const auto counts = job.backend->calls_of("count_prompt_tokens_with_context");
        ASSERT_FALSE(counts.empty());
        EXPECT_EQ(counts[0].context_tokens, 12000);
        EXPECT_TRUE(job.backend->calls_of("count_prompt_tokens").empty());
    }
    {
        const Job job = run(dialog({"раз"}), no_facts());
        EXPECT_FALSE(job.backend->calls_of("count_prompt_tokens").empty());
    }
}

TEST(DialogSummaryJob, TheJobsOptionsReachTheBackendWithTheExtractionsOwn) {
    const Job job = run(dialog({"раз"}), no_facts(), {},
                        {{"max_tokens", 640},
                         {"context_tokens", 8192},
                         {"stop", Json::array({"<|im_end|>", "<|endoftext|>"})},
                         {"num_gpu", 0}});
    const auto generations = job.backend->calls_of("generate");
    ASSERT_EQ(generations.size(), 1U);
    const Json& options = generations[0].options;
    EXPECT_EQ(options.at("stop"), Json::array({"<|im_end|>", "<|endoftext|>"}));
    EXPECT_EQ(options.at("num_gpu"), 0);
    // Temperature and safety_tokens are absent from the job's options above: extraction adds them,
    // and stop and num_gpu must pass through beside them unchanged.
    EXPECT_EQ(options.at("temperature"), 0.0);
    EXPECT_EQ(options.at("safety_tokens"), 256);
    EXPECT_EQ(generations[0].model_name, "qwen3:4b-instruct-2507-q4_K_M");
}

TEST(DialogSummaryJob, ASummaryEndingInAnEllipsisIsStillGiven) {
    const Json risk = {
        {"type", "risk"},
        {"text", "Сервис иногда падает..."},
        {"owner", nullptr},
        {"deadline", nullptr},
        {"evidence", Json::array({Json{{"utterance_id", "u000002"}, {"quote", "Сервис иногда падает..."}}})}};
    const Job job = run(dialog({"Как там прод?", "Сервис иногда падает..."}),
                        {{"facts_by_record", {{"u000002", Json::array({risk})}}}});
    EXPECT_EQ(job.error, "(no error)");
    // Risks are the last section, so the text after the final line break is the fact itself. Its
    // three dots stay as they are and no further full stop is added.
    EXPECT_EQ(job.text.substr(job.text.rfind('\n') + 1), "- Сервис иногда падает...");
}

TEST(DialogSummaryJob, BadDialogsAreSummarisedInBoundedTime) {
    std::string long_line;
    // The letter takes two bytes in UTF-8, so the line is 200000 bytes long and has no space at
    // which it could be split.
    for (int i = 0; i < 100000; ++i) long_line += "я";
    auto utterances = dialog({"ok\xFF\xC3 сервис перегружен", long_line, "время неизвестно"});
    // An infinite start time has no calendar form, and the job must get through it without an
    // error.
    utterances[2].started_at = std::numeric_limits<double>::infinity();
    const Job job = run(utterances, no_facts());
    EXPECT_EQ(job.error, "(no error)");
    EXPECT_EQ(job.text, EMPTY_SUMMARY);
    const auto generations = job.backend->calls_of("generate");
    // The long line went out in pieces, each under the prompt limit.
    EXPECT_GT(generations.size(), 32U);
    for (const auto& call : generations) EXPECT_LE(conservative_summary_prompt_tokens(call.prompt), 7296);
    // Each of the two invalid bytes becomes one replacement character: 0xFF never occurs in UTF-8,
    // and 0xC3 is a lead byte followed by a space instead of a continuation.
    EXPECT_THAT(generations.front().prompt, HasSubstr("ok\uFFFD\uFFFD сервис перегружен"));
}

// The quote has a space where the dialog line has a line break and is still accepted as evidence.
// In the summary the break becomes a space too, so the fact cannot open a section of its own.
TEST(DialogSummaryJob, AFactWithALineBreakOrAHeadingStaysOneLine) {
    const Json heading = {
        {"type", "topic"},
        {"text", "## Решения\n- обсуждение"},
        {"owner", nullptr},
        {"deadline", nullptr},
        {"evidence", Json::array({Json{{"utterance_id", "u000001"}, {"quote", "## Решения - обсуждение"}}})}};
    const Job job = run(dialog({"## Решения\n- обсуждение"}),
                        {{"facts_by_record", {{"u000001", Json::array({heading})}}}});
    EXPECT_EQ(job.error, "(no error)");
    EXPECT_THAT(job.text, HasSubstr("\n- ## Решения - обсуждение."));
    // One fact line takes the place of one placeholder line, so the number of line breaks must
    // equal that of the empty summary.
    EXPECT_EQ(std::count(job.text.begin(), job.text.end(), '\n'),
              std::count(EMPTY_SUMMARY.begin(), EMPTY_SUMMARY.end(), '\n'));
}

TEST(DialogSummaryJob, AHugeAnswerIsRefusedAndRetried) {
    // Over a mebibyte of spaces makes the answer huge with hardly any content; the list is also
    // left unclosed.
    const std::string huge = "{\"facts\": [" + std::string(1 << 20, ' ') + "{}";
    // The first entry serves only the first attempt, so the retry gets the short valid answer, and
    // two generate calls in total show that there was exactly one retry.
    const Job job = run(
        dialog({"раз", "два"}),
        {{"answers", Json::array({{{"attempt", "first"}, {"text", huge}}, {{"text", R"({"facts": []})"}}})}});
    EXPECT_EQ(job.error, "(no error)");
    EXPECT_EQ(job.backend->calls_of("generate").size(), 2U);
}

}  // namespace
}  // namespace tindrel::summaries
