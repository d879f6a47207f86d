// Merging the facts of all chunks and rendering the six-heading text.
#include "summaries/fact_merging.h"

#include <gtest/gtest.h>

#include "summaries/output_checks.h"
#include "summaries/summary_rendering.h"

namespace tindrel::summaries {
namespace {

// Builds a fact with the status that goes with its type, so a test names a status only when it
// differs, as for done work. A topic without an explicit status keeps none.
GroundedSummaryFact make(std::string type, std::string text, std::vector<SummaryEvidence> evidence,
                         std::optional<std::string> owner = std::nullopt,
                         std::optional<std::string> deadline = std::nullopt,
                         std::optional<std::string> status = std::nullopt) {
    if (!status) {
        if (type == "task" || type == "question") status = "open";
        if (type == "decision") status = "confirmed";
        if (type == "risk") status = "blocked";
    }
    // The strings are moved only here, after the checks above have read type.
    return {.fact_type = std::move(type),
            .text = std::move(text),
            .evidence = std::move(evidence),
            .owner = std::move(owner),
            .deadline = std::move(deadline),
            .status = std::move(status)};
}

// Keeps the order of the facts, so comparing the result checks the sorting as well as the content.
std::vector<std::string> texts_of(const std::vector<GroundedSummaryFact>& facts) {
    std::vector<std::string> texts;
    for (const auto& fact : facts) texts.push_back(fact.text);
    return texts;
}

TEST(FactMerging, DuplicatesJoinTheirEvidenceUpToTwoItems) {
    const auto merged = merge_grounded_facts({
        make("risk", "Сервис падает.", {{"u000002", "сервис падает"}}),
        make("risk", "сервис падает", {{"u000005", "Сервис падает"}}),
        make("risk", "Сервис  падает!", {{"u000007", "сервис падает снова"}}),
        make("topic", "???", {{"u000001", "что?"}}),
    });
    ASSERT_EQ(merged.size(), 1U);
    EXPECT_EQ(merged[0].text, "Сервис падает.");
    EXPECT_EQ(merged[0].evidence,
              (std::vector<SummaryEvidence>{{"u000002", "сервис падает"}, {"u000005", "Сервис падает"}}));
}

// Later means the higher utterance id, not the position in the input: Иван's copy stands first in
// the list but cites u000009, so it beats u000004.
TEST(FactMerging, ConflictingCopiesKeepTheLaterOne) {
    const auto merged = merge_grounded_facts({
        make("task", "Обновить конфиг", {{"u000009", "Иван обновит конфиг"}}, "Иван"),
        make("task", "обновить конфиг", {{"u000004", "Пётр обновит конфиг"}}, "Пётр"),
    });
    ASSERT_EQ(merged.size(), 1U);
    EXPECT_EQ(merged[0].owner, "Иван");
    const auto tie = merge_grounded_facts({
        make("task", "Обновить конфиг", {{"u000004", "a"}}, "Иван"),
        make("task", "Обновить конфиг", {{"u000004", "b"}}, "Пётр"),
    });
    ASSERT_EQ(tie.size(), 1U);
    EXPECT_EQ(tie[0].owner, "Пётр");  // the later-read copy on a tie
}

// Seven topics meet a limit of six, and the one from the earliest utterance is dropped. The input
// runs from 7 down to 1 while the result runs from 2 up to 7, so the test also pins the sorting by
// utterance.
TEST(FactMerging, TheCapKeepsTheLatestFactsOfEachType) {
    std::vector<GroundedSummaryFact> facts;
    for (int i = 7; i >= 1; --i) {
        // The id is padded by hand with five zeros, which gives six digits only while i is below
        // 10.
        facts.push_back(
            make("topic", "Тема номер " + std::to_string(i), {{"u00000" + std::to_string(i), "x"}}));
    }
    const auto merged = merge_grounded_facts(facts);
    EXPECT_EQ(texts_of(merged), (std::vector<std::string>{"Тема номер 2", "Тема номер 3", "Тема номер 4",
                                                          "Тема номер 5", "Тема номер 6", "Тема номер 7"}));
}

// Tasks from utterances 7 and 8 join, and the more detailed text stays with the evidence of both.
TEST(FactMerging, NeighbouringTasksAboutOneWorkJoin) {
    const auto joined = merge_grounded_facts({
        make("task", "Обновить конфиг", {{"u000007", "обновить конфиг"}}),
        make("task", "Обновить конфиг сервиса", {{"u000008", "обновить конфиг сервиса"}}),
    });
    ASSERT_EQ(joined.size(), 1U);
    EXPECT_EQ(joined[0].text, "Обновить конфиг сервиса");
    EXPECT_EQ(joined[0].evidence.size(), 2U);
    // The same two texts, but from utterances 7 and 10: a gap of three is too far to treat them as
    // one piece of work.
    const auto apart = merge_grounded_facts({
        make("task", "Обновить конфиг", {{"u000007", "обновить конфиг"}}),
        make("task", "Обновить конфиг сервиса", {{"u000010", "обновить конфиг сервиса"}}),
    });
    EXPECT_EQ(apart.size(), 2U);
    // One deadline between them and no details on one side.
    const auto with_deadline = merge_grounded_facts({
        make("task", "Подготовить отчёт", {{"u000004", "подготовить отчёт"}}),
        make("task", "Подготовить к пятнице", {{"u000005", "подготовить к пятнице"}}, std::nullopt,
             "к пятнице"),
    });
    ASSERT_EQ(with_deadline.size(), 1U);
    EXPECT_EQ(with_deadline[0].deadline, "к пятнице");
}

// Replacement needs several signs together: the later evidence announces a change, the subject is
// shared and the numbers differ. Here "переносим" and the step from 10 to 12 are enough, so only
// the later decision remains. Each case below takes one sign away.
TEST(FactMerging, ALaterDecisionReplacesAnEarlierOneOnlyWhenItSaysSo) {
    const auto moved = merge_grounded_facts({
        make("decision", "Релиз 10 июня", {{"u000003", "решили: релиз 10 июня"}}),
        make("decision", "Релиз 12 июня", {{"u000020", "решили: переносим релиз на 12 июня"}}),
    });
    EXPECT_EQ(texts_of(moved), (std::vector<std::string>{"Релиз 12 июня"}));
    // The month changes but the number 10 does not, so both decisions stay.
    const auto same_numbers = merge_grounded_facts({
        make("decision", "Релиз 10 июня", {{"u000003", "решили: релиз 10 июня"}}),
        make("decision", "Релиз 10 июля", {{"u000020", "решили: переносим релиз на 10 июля"}}),
    });
    EXPECT_EQ(same_numbers.size(), 2U);
    // The later decision announces a change, but to the release; the budget is another subject and
    // is left alone.
    const auto other_subject = merge_grounded_facts({
        make("decision", "Бюджет 5 тысяч", {{"u000003", "решили: бюджет 5 тысяч"}}),
        make("decision", "Релиз 12 июня", {{"u000020", "решили: переносим релиз на 12 июня"}}),
    });
    EXPECT_EQ(other_subject.size(), 2U);
    // "окончательно" and a new number are present, yet Альфа and Бета are different names, so
    // these are two releases and not one that moved.
    const auto other_names = merge_grounded_facts({
        make("decision", "Релиз Альфа 10 июня", {{"u000003", "решили: релиз Альфа 10 июня"}}),
        make("decision", "Релиз Бета 12 июня", {{"u000020", "окончательно: релиз Бета 12 июня"}}),
    });
    EXPECT_EQ(other_names.size(), 2U);
}

// A question about who does the work gives way to a task from the same utterance that has no
// owner. With Олег as the owner, both facts remain.
TEST(FactMerging, AssignmentQuestionsAndShadowedTopicsGiveWay) {
    const auto question =
        make("question", "Кто будет делать миграцию?", {{"u000006", "кто будет делать миграцию?"}});
    EXPECT_EQ(
        merge_grounded_facts({question, make("task", "Сделать миграцию", {{"u000006", "сделать миграцию"}})})
            .size(),
        1U);
    EXPECT_EQ(merge_grounded_facts(
                  {question, make("task", "Сделать миграцию", {{"u000006", "сделать миграцию"}}, "Олег")})
                  .size(),
              2U);
    // The words of the topic all occur in the risk from the same utterance, so the topic would add
    // nothing and is removed.
    const auto shadowed = merge_grounded_facts({
        make("topic", "Обновление конфига", {{"u000004", "обновление конфига"}}),
        make("risk", "Обновление конфига ломает сервис", {{"u000004", "обновление конфига ломает сервис"}}),
    });
    EXPECT_EQ(texts_of(shadowed), (std::vector<std::string>{"Обновление конфига ломает сервис"}));
    // Sharing an utterance is not enough to remove a topic: here both the topic and the task stay.
    const auto kept = merge_grounded_facts({
        make("topic", "Миграция базы", {{"u000004", "миграция базы"}}),
        make("task", "Подготовить миграцию базы", {{"u000004", "подготовить миграцию базы"}}),
    });
    EXPECT_EQ(kept.size(), 2U);
}

// The task cites u000004, which names no deadline, and the following utterance repeats the same
// work with one. The task takes that deadline and gains a second evidence item, so the date can
// still be traced to a quote.
TEST(FactMerging, ATaskTakesItsDeadlineFromTheNextUtterance) {
    const UtteranceTextMap texts = {
        {"u000004", "Подготовить отчёт"},
        {"u000005", "Ладно. Отчёт подготовить к пятнице, но без графиков"},
    };
    const auto enriched = _enrich_task_deadlines_from_adjacent_context(
        {make("task", "Подготовить отчёт", {{"u000004", "Подготовить отчёт"}}),
         make("task", "Подготовить отчёт", {{"u000004", "Подготовить отчёт"}}, std::nullopt, std::nullopt,
              "done")},
        texts);
    EXPECT_EQ(enriched[0].deadline, "к пятнице");
    // Only the clause about the task is quoted: the opening "Ладно." and the part after the comma
    // are cut off.
    EXPECT_EQ(enriched[0].evidence,
              (std::vector<SummaryEvidence>{{"u000004", "Подготовить отчёт"},
                                            {"u000005", "Отчёт подготовить к пятнице"}}));
    EXPECT_EQ(enriched[1].deadline, std::nullopt);  // done work needs no deadline
    // The quote must mention both the action and its object. The budget sentence has neither, and
    // the next one has "подготовить" but speaks of an estimate and not of the report.
    EXPECT_EQ(_deadline_task_quote("Бюджет утвердить к пятнице", {"подготовить"}, {"отчёт"}), std::nullopt);
    EXPECT_EQ(_deadline_task_quote("Подготовить смету к пятнице", {"подготовить"}, {"отчёт"}), std::nullopt);
}

// Pins the full text, since the headings appear even when a section is empty: there are no
// questions here, so that section reads "нет данных". An open task lists its owner and deadline in
// brackets, and only the finished one shows a status.
TEST(SummaryRendering, SixHeadingsWithAFactPerLine) {
    const std::string text = render_grounded_summary({
        make("topic", "Миграция базы", {{"u000001", "x"}}),
        make("decision", "Включить кэш", {{"u000002", "x"}}),
        make("task", "Обновить конфиг", {{"u000003", "x"}}, "Иван", "завтра"),
        make("task", "Конфиг обновлён", {{"u000004", "x"}}, std::nullopt, std::nullopt, "done"),
        make("risk", "Сервис перегружен", {{"u000005", "x"}}),
    });
    EXPECT_EQ(
        text,
        "## Кратко\nОсновной фокус: Миграция базы. Решения: Включить кэш.\n\n## Основные темы\n- Миграция "
        "базы.\n\n"
        "## Решения\n- Включить кэш.\n\n## Задачи\n- Обновить конфиг. (ответственный: Иван; срок: завтра)\n"
        "- Конфиг обновлён. (статус: выполнено)\n\n## Открытые вопросы\nнет данных\n\n"
        "## Риски/важные замечания\n- Сервис перегружен.");
    // The rendered text must also pass the check for finished summaries, so a change to the
    // headings has to be made in both places.
    EXPECT_EQ(summary_validation_error(text), std::nullopt);
}

TEST(SummaryRendering, TheBriefFallsBackFromTopicsToTasks) {
    // Returns the second line of the text: it starts after the first newline, which ends the
    // opening heading, and stops before the next one.
    const auto brief = [](const std::vector<GroundedSummaryFact>& facts) {
        const std::string text = render_grounded_summary(facts);
        const std::size_t begin = text.find('\n') + 1;
        return text.substr(begin, text.find('\n', begin) - begin);
    };
    EXPECT_EQ(brief({}), "нет данных");
    // Only the first two of the three topics are named. The full stop of "Найм." is not doubled
    // when the sentence is closed.
    EXPECT_EQ(brief({make("topic", "Бюджет", {}), make("topic", "Найм.", {}), make("topic", "Офис", {})}),
              "Основной фокус: Бюджет; Найм.");
    EXPECT_EQ(brief({make("task", "Обновить конфиг", {})}), "Следующие действия: Обновить конфиг.");
    // Finished work gets a label of its own, so it is not announced as a next step.
    EXPECT_EQ(brief({make("task", "Конфиг обновлён;", {}, std::nullopt, std::nullopt, "done")}),
              "Выполнено: Конфиг обновлён.");
    // A question alone does not feed the brief, which then reads the same as for no facts.
    EXPECT_EQ(brief({make("question", "Когда релиз?", {})}), "нет данных");
    const std::string empty = render_grounded_summary({});
    EXPECT_EQ(summary_validation_error(empty), std::nullopt);
    // Outer spaces and trailing marks such as ":;" are removed before the full stop is added. A
    // question mark already ends a sentence and stays, and blank text becomes "нет данных".
    EXPECT_EQ(_ensure_sentence_end("  Да, конечно:; "), "Да, конечно.");
    EXPECT_EQ(_ensure_sentence_end("Правда?"), "Правда?");
    EXPECT_EQ(_ensure_sentence_end(" "), "нет данных");
}

}  // namespace
}  // namespace tindrel::summaries
