// The type, status, owner and deadline of a fact come from its evidence.
#include "summaries/fact_classification.h"

#include <gtest/gtest.h>

namespace tindrel::summaries {
namespace {

using Json = nlohmann::ordered_json;

// Markers in the evidence outweigh the type the model gave: a hedged or negated sentence becomes a
// question even when the model says decision. Without a marker the model's type counts only in
// part. For "Обсудили архитектуру" a question stays a question and a task falls back to topic, but
// a risk is refused with nullopt. A claimed decision is refused in the same way when the evidence
// only describes an overload.
TEST(FactClassification, TheEvidenceDecidesTheTypeInRuleOrder) {
    const struct {
        std::string model_type;
        std::string evidence;
        std::optional<std::string> type;
        std::optional<std::string> status;
    } cases[] = {
        {"topic", "Решили включить кэш", "decision", "confirmed"},
        {"task", "Может, включим кэш?", "question", "open"},
        {"decision", "Может, включим кэш", "question", "open"},
        {"decision", "Мы не приняли решение по бюджету", "question", "open"},
        {"decision", "Решение по бюджету пока не принимаем", "question", "open"},
        {"decision", "Сервис перегружен", std::nullopt, std::nullopt},
        {"risk", "Сервис перегружен", "risk", "blocked"},
        {"topic", "Сервис перегружен", "risk", "blocked"},
        {"topic", "Я обновлю конфиг завтра", "task", "open"},
        {"risk", "Конфиг уже обновил", "task", "done"},
        {"task", "Обсудили архитектуру", "topic", std::nullopt},
        {"risk", "Обсудили архитектуру", std::nullopt, std::nullopt},
        {"question", "Обсудили архитектуру", "question", "open"},
        {"topic", "Стоит обновить драйверы", "question", "open"},
        {"topic", "Мы бы обновили драйверы", "question", "open"},
        {"topic", "Ждём ответа от клиента", "risk", "blocked"},
        {"topic", "Договор не подписан", "risk", "blocked"},
        {"topic", "Тесты прошла успешно", "task", "done"},
        {"topic", "ИВАН ДОЛЖЕН ОБНОВИТЬ КОНФИГ", "task", "open"},
    };
    for (const auto& c : cases) {
        const auto type = _normalized_grounded_fact_type(c.model_type, c.evidence);
        EXPECT_EQ(type, c.type) << c.model_type << ": " << c.evidence;
        // A refused fact has no type to pass on, and reading an empty optional would be undefined,
        // so the status column is not checked for those rows.
        if (type) {
            EXPECT_EQ(_grounded_fact_status(*type, c.evidence), c.status) << c.evidence;
        }
    }
}

// "я сделаю" gives the task to the speaker, while a bare "сделаю" gives no owner. A person named
// in the evidence wins over the model's choice: Иван replaces Пётр. The model's owner is kept when
// the evidence names that person too, as with "Сергей и Пётр займутся этим".
TEST(FactClassification, TheOwnerComesFromTheEvidence) {
    const struct {
        // Kept as raw JSON so that a null, an empty string and a number can be passed in. In those
        // rows the evidence and speaker decide alone.
        Json model_owner;
        std::string evidence;
        std::optional<std::string> speaker;
        std::optional<std::string> owner;
    } cases[] = {
        {nullptr, "Я обновлю конфиг завтра", "Мария", "Мария"},
        {"Пётр", "Иван до пятницы должен обновить конфиг", "Мария", "Иван"},
        {nullptr, "Иван обновил конфиг", std::nullopt, "Иван"},
        {"Мария", "я сделаю", "Мария", "Мария"},
        {"Мария", "сделаю", "Пётр", std::nullopt},
        {"Пётр", "Сергей и Пётр займутся этим", "Мария", "Пётр"},
        {"Пётр", "займёмся этим", "Мария", std::nullopt},
        {nullptr, "займёмся этим", "Мария", std::nullopt},
        {"", "я сделаю", "Мария", "Мария"},
        {42, "я сделаю", "Мария", "Мария"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_task_owner_from_evidence(c.model_owner, c.evidence, c.speaker), c.owner)
            << c.model_owner.dump() << ": " << c.evidence;
    }
}

// The deadline is returned in the letters of the evidence, so "К ПЯТНИЦЕ" stays in capitals. When
// two candidates occur, the one that starts first wins: "завтра к 18:00" gives "завтра". A clock
// time takes the zone and date after it along, as in "до 10:30 UTC+3 15.03.2025". A longer word
// such as "завтрашнему" does not count as "завтра".
TEST(FactClassification, DeadlinesAreFoundAsWrittenAndLeftmost) {
    const struct {
        std::string evidence;
        std::optional<std::string> deadline;
    } cases[] = {
        {"Сделаем до 18:00", "до 18:00"},
        {"готово к 9.30 точно", "к 9.30"},
        {"Выкатим до 10:30 UTC+3 15.03.2025, если всё пройдёт", "до 10:30 UTC+3 15.03.2025"},
        {"до 10:30 5 марта", "до 10:30 5 марта"},
        {"Отчёт К ПЯТНИЦЕ", "К ПЯТНИЦЕ"},
        {"Сделаю до среды", "до среды"},
        {"Сделаю до понедельника", std::nullopt},
        {"Сделаю до понедельник", "до понедельник"},
        {"до 5 марта", std::nullopt},
        {"завтра к 18:00", "завтра"},
        {"Послезавтра созвон", "Послезавтра"},
        {"к завтрашнему", std::nullopt},
        {"без срока", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(_deadline_from_evidence(c.evidence), c.deadline) << c.evidence;
}

TEST(FactClassification, MarkersOfPromisesAndFinishedWork) {
    EXPECT_TRUE(_first_person_action_marker("Подготовлю отчёт"));
    EXPECT_TRUE(_first_person_action_marker("я потом проверю"));
    EXPECT_TRUE(_first_person_action_marker("Я займусь, обновление за мной"));
    EXPECT_FALSE(_first_person_action_marker("мы обновим"));
    EXPECT_TRUE(_completed_action_marker("Уже отправили письмо"));
    EXPECT_TRUE(_completed_action_marker("ГОТОВО"));
    // Markers match whole words: "готово" means finished work, while "готовое" only begins with
    // the same letters.
    EXPECT_FALSE(_completed_action_marker("готовое предложение"));
    EXPECT_TRUE(_task_commitment_marker("будем настраивать мониторинг"));
    // "будем" alone is no commitment; in the line above it is followed by a verb of work.
    EXPECT_FALSE(_task_commitment_marker("будем рады"));
    EXPECT_EQ(_explicit_task_actor("вчера Мария отправила отчёт"), "Мария");
    // The capital letter is what marks a name. In the next line the lower-case "мария" is passed
    // over and the search goes on to "Олег".
    EXPECT_EQ(_explicit_task_actor("вчера мария отправила отчёт"), std::nullopt);
    EXPECT_EQ(_explicit_task_actor("мария отправила отчёт, Олег до среды будет"), "Олег");
}

}  // namespace
}  // namespace tindrel::summaries
