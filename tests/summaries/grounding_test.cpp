// A hand-written call summarised end to end: written to a real store, read back, summarised over
// answers that hold every fact of the call and invented ones, and stored as a summary version.
// Every line must trace back to the call, and nothing invented may reach the text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripted_backend.h"
#include "scripted_dialog.h"
#include "store/transcript_repository.h"
#include "summaries/dialog_summary_service.h"
#include "summaries/summary_constants.h"
#include "support/local_zone.h"
#include "support/temp_dir.h"

namespace tindrel::summaries {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedBackend;

const std::string DATA = std::string(TINDREL_TEST_SOURCE_DIR) + "/summaries/data/";

// The call written through the store: the user's lines, the remote lines of one speaker renamed
// "Ольга", and remote lines without a speaker.
std::vector<core::Utterance> stored_call(store::TranscriptRepository& repository, std::int64_t& dialog_id) {
    dialog_id = repository.create_dialog("Планирование релиза").id;
    const std::int64_t olga = repository.create_speaker();
    repository.rename_speaker(olga, "Ольга");
    for (const core::Utterance& line :
         testing::utterances_from_json(testing::read_json_file(DATA + "grounding_call.json"))) {
        core::TranscriptionResult result;
        result.source = line.source;
        result.started_at = line.started_at;
        result.ended_at = line.ended_at;
        result.recognized_at = line.ended_at;
        result.text = line.text;
        if (line.source == core::Source::remote && line.speaker_display_name) {
            repository.insert_assigned_result(result, dialog_id, olga, false);
        } else {
            repository.insert(result, dialog_id);
        }
    }
    return repository.list_utterances(dialog_id);
}

// The summary at a context size; `chunks` receives how many chunks the job cut.
std::string summarise(const std::vector<core::Utterance>& utterances, int context_tokens,
                      std::shared_ptr<ScriptedBackend>& backend, long long& chunks) {
    backend = std::make_shared<ScriptedBackend>(testing::read_json_file(DATA + "grounding_answers.json"));
    DialogSummaryService service(backend);
    service.begin_job();
    const auto progress = [&](const SummaryProgress& report) {
        if (report.stage.starts_with("извлечение фактов")) chunks = report.total_units.value_or(0);
    };
    return service.prepare_summary(
        utterances, "qwen3:4b-instruct-2507-q4_K_M", progress,
        {{"max_tokens", summary_context_policy(context_tokens).extract.max_output_tokens},
         {"context_tokens", context_tokens}});
}

TEST(GroundedSummaryOfACall, EveryLineIsBorneOutAndNothingInventedGetsThrough) {
    const tindrel::testing::LocalZone zone("XYZ-3");
    tindrel::testing::TempDir folder;
    store::TranscriptRepository repository(folder.path() / "transcripts.sqlite3");
    std::int64_t dialog_id = 0;
    const auto utterances = stored_call(repository, dialog_id);
    ASSERT_EQ(utterances.size(), 40U);
    EXPECT_EQ(utterances[1].speaker_display_name, "Ольга");
    EXPECT_EQ(utterances[7].speaker_display_name, std::nullopt);

    std::shared_ptr<ScriptedBackend> backend;
    long long chunks = 0;
    const std::string text = summarise(utterances, 8192, backend, chunks);
    EXPECT_EQ(text, testing::read_text_file(DATA + "grounding_summary.golden"));
    for (const char* invented :
         {"11 июня", "шлюзом доступна", "Сергей", "Пётр", "завтра", "старый", "отменён", "- Включать",
          "Перенести демо", "парке", "кино", "Прощание", "к релизу", "10 июня"}) {
        EXPECT_THAT(text, Not(HasSubstr(invented)));
    }
    // The model saw the speakers as the records name them, and the blank line kept its number.
    const auto prompts = backend->calls_of("generate");
    ASSERT_FALSE(prompts.empty());
    std::string all_prompts;
    for (const auto& call : prompts) all_prompts += call.prompt;
    EXPECT_THAT(all_prompts,
                HasSubstr(R"("id":"u000008","timestamp":"2025-06-10 10:32:02","speaker":"Собеседник")"));
    EXPECT_THAT(all_prompts,
                HasSubstr(R"("id":"u000002","timestamp":"2025-06-10 10:30:17","speaker":"Ольга")"));
    EXPECT_THAT(all_prompts, Not(HasSubstr(R"("id":"u000028")")));

    // Another chunking gives the same summary.
    std::shared_ptr<ScriptedBackend> smaller;
    long long smaller_chunks = 0;
    EXPECT_EQ(summarise(utterances, 6144, smaller, smaller_chunks), text);
    EXPECT_GT(smaller_chunks, chunks);

    const core::DialogSummaryResult stored = repository.insert_dialog_summary(
        dialog_id, "qwen3:4b-instruct-2507-q4_K_M", "Qwen3 4B", SUMMARY_PROMPT_VERSION, text,
        static_cast<std::int64_t>(utterances.size()), 1749547800.0, 1749547860.0);
    const auto latest = repository.get_latest_dialog_summary(dialog_id);
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, stored);
    EXPECT_EQ(latest->summary_text, text);
    EXPECT_EQ(latest->prompt_version, "summary_ru_v3_grounded");
}

}  // namespace
}  // namespace tindrel::summaries
