/*
 * Decides by Russian word patterns what a piece of evidence says: its fact type, status, owner and
 * deadline. The type and owner proposed by the model are only hints, kept, changed or refused
 * according to the words found. The marker functions are shared between these decisions, so
 * widening one pattern can shift types, statuses and owners together. Each pattern is a
 * function-local static, built once on first use, and the functions keep no other state.
 */
#include "summaries/fact_classification.h"

#include "core/text.h"
#include "summaries/fact_text.h"
#include "summaries/internal/pattern.h"
#include "summaries/internal/text_rules.h"
#include "summaries/summary_constants.h"

namespace tindrel::summaries {

namespace {

using internal::Pattern;

// A whole Cyrillic word of at least three letters before an infinitive ending.
#define INFINITIVE R"([А-Яа-яЁё]{3,}(?:ть|ти|чь)\b)"

// Must be tested before decision_marker: "не решили" also contains "решили", and only the order
// makes it an open question. Likewise "надо обсудить" is a question here although "надо" alone
// marks a task.
const Pattern& question_marker() {
    static const Pattern pattern(
        // Question words.
        R"(\b(?:вопрос|кто|как|когда|зачем|почему)\b|\b(?:нужно|надо)\s+ли\b)"
        // Uncertainty.
        R"(|\b(?:может|возможно|можно|желательно|лучше)\b|\bпредлага\w*|\b(?:надо|нужно)\s+обсудить\b)"
        R"(|\bстоит\s+)" INFINITIVE R"(|\b(?:я|мы|он|она|они|нам|мне|хорошо|неплохо|стоило)\s+бы\b)"
        // A decision that was not taken.
        R"(|\bне\s+(?:решили|утвердили|согласовали|договорились|приняли)\b|\bрешени.{0,24}\bне\s+принима)",
        Pattern::ignore_case);
    return pattern;
}

const Pattern& decision_marker() {
    static const Pattern pattern(
        R"(\b(?:решили|решено|утвердили|согласовали|согласовано|договорились|одобрили|приняли|оставляем)"
        R"(|выбрали|фиксируем|отменяем|окончательно)\b)",
        Pattern::ignore_case);
    return pattern;
}

const Pattern& risk_marker() {
    static const Pattern pattern(R"(\b(?:риск|падает|duplicate|timeout)\b)"
                                 R"(|\b(?:проблем|блокер|перегруж|сбой|недоступ|превыш|задерж|дубликат)\w*)"
                                 R"(|\bне\s+(?:подписан|готов)\w*|\bнет\s+доступ\w*)"
                                 R"(|\b(?:жд[её]м|ожида\w*)\s+(?:ответ|оплат)\w*)",
                                 Pattern::ignore_case);
    return pattern;
}

}  // namespace

bool _completed_action_marker(std::string_view value) {
    // A leading "уже" changes nothing, so it is not part of the pattern.
    static const Pattern pattern(
        R"(\b(?:подготовил|обновил|изменил|сделал|проверил|отправил|создал|настроил|исправил|перезапустил)"
        R"(|починил|решен|устранен|снят|завершен|выполнен)\w*|\bготово\b|\bпрошла\s+успешно\b)",
        Pattern::ignore_case);
    // The verb stems accept any ending, so "проверил" also covers "проверила" and "проверили",
    // while "готово" must stand as a whole word.
    return pattern.found_in(value);
}

bool _task_commitment_marker(std::string_view value) {
    // A form of "будет" counts only before an infinitive: "будем обновлять" is a commitment,
    // "будет готово" is not.
    static const Pattern pattern(
        R"(\b(?:надо|нужно|необходимо|следует)\b|\b(?:должн|поручил)\w*)"
        R"(|\b(?:буду|будем|будет)\s+)" INFINITIVE
        R"(|\b(?:проверить|подготовить|обновить|изменить|исправить|отправить|создать|настроить|сделать)"
        R"(|перезапустить|подготовлю|обновлю|исправлю|отправлю|создам|настрою|сделаю|проверю)\b)",
        Pattern::ignore_case);
    return pattern.found_in(value);
}

bool _first_person_action_marker(std::string_view value) {
    static const Pattern promise(
        R"(\b(?:подготовлю|обновлю|изменю|сделаю|проверю|отправлю|создам|настрою|исправлю|перезапущу)\b)",
        Pattern::ignore_case);
    static const Pattern first_person(R"(\bя\b)", Pattern::ignore_case);
    static const Pattern action(
        R"(\b(?:подготовл|обнов|измен|сдела|провер|отправ|созда|настро|исправ|перезапуст)\w*)",
        Pattern::ignore_case);
    // A form such as "проверю" carries the person itself and is enough alone. Other forms need a
    // separate "я" somewhere in the text: "я ещё проверяю" matches, "проверяет" does not. Past
    // forms count too, so "я обновил" also ties the speaker to the action.
    return promise.found_in(value) || (first_person.found_in(value) && action.found_in(value));
}

std::optional<std::string> _explicit_task_actor(std::string_view value) {
    // Case-sensitive: the name is what is capitalised.
    static const Pattern pattern(
        R"(\b([А-ЯЁ][а-яё]+)\s+(?:до\s+\S+\s+)?)"
        R"((?:(?:должен|должна|должны|будет)\b|(?:подготовил|обновил|исправил|отправил|создал|проверил|перезапустил)\w*))");
    // "Иван до пятницы должен" gives "Иван". A name needs at least two letters, so the "Я" of "Я
    // проверил" is not taken for one.
    const auto match = pattern.search(value);
    if (!match || !match->groups[0]) return std::nullopt;
    const auto [begin, end] = *match->groups[0];
    return std::string(value.substr(begin, end - begin));
}

std::optional<std::string> _deadline_from_evidence(std::string_view evidence_text) {
    static const Pattern pattern(
        R"(\b(?:к|до)\s+(?:)"
        // A time, optionally with its zone and a date.
        R"(\d{1,2}[:.]\d{2}(?:\s+UTC[+\-]\d+)?(?:\s+(?:\d{1,2}[./\-]\d{1,2}[./\-]\d{2,4}|\d{1,2}\s+[А-Яа-яЁё]+))?)"
        // A day.
        R"(|сегодня|завтра|послезавтра|понедельник|вторник|четверг|сред\w*|пятниц\w*)\b)"
        R"(|\b(?:сегодня|завтра|послезавтра)\b)",
        Pattern::ignore_case);
    // The leftmost match wins and is returned in the evidence's own words: "к пятнице" is kept
    // whole. A weekday needs "к" or "до" before it, while "завтра" also counts alone.
    const auto match = pattern.search(evidence_text);
    if (!match) return std::nullopt;
    return std::string(core::strip_blanks(evidence_text.substr(match->begin, match->end - match->begin)));
}

std::optional<std::string> _normalized_grounded_fact_type(std::string_view fact_type,
                                                          std::string_view evidence_text) {
    const std::string evidence = internal::normalized_text(evidence_text);
    // The order of the tests is the rule, and the first hit decides. "Сервис падает, нужно
    // проверить" is a risk, not a task, because risk comes before commitment; a finished action
    // comes before both.
    if (internal::contains(evidence_text, "?") || question_marker().found_in(evidence)) return "question";
    if (decision_marker().found_in(evidence)) return "decision";
    // A claimed decision without decision wording is refused outright, even if the text would pass
    // as a task. A claimed risk is treated more mildly: it is refused only after the task tests
    // have failed, and a claimed task without support becomes a topic.
    if (fact_type == "decision") return std::nullopt;
    if (_completed_action_marker(evidence)) return "task";
    if (risk_marker().found_in(evidence)) return "risk";
    if (_task_commitment_marker(evidence)) return "task";
    if (fact_type == "risk") return std::nullopt;
    if (fact_type == "task") return "topic";
    return std::string(fact_type);
}

std::optional<std::string> _grounded_fact_status(std::string_view fact_type, std::string_view evidence_text) {
    // Only a task's status depends on the wording; the other types have a fixed one, and a type
    // not listed here gets none.
    if (fact_type == "task") return _completed_action_marker(evidence_text) ? "done" : "open";
    if (fact_type == "decision") return "confirmed";
    if (fact_type == "question") return "open";
    if (fact_type == "risk") return "blocked";
    return std::nullopt;
}

std::optional<std::string> _task_owner_from_evidence(const nlohmann::ordered_json& raw_owner,
                                                     std::string_view focused_evidence,
                                                     const std::optional<std::string>& focused_speaker) {
    const std::optional<std::string> owner =
        _clean_grounded_field(raw_owner, SUMMARY_MAX_OPTIONAL_FIELD_CHARS);
    // A person named as the actor in the evidence overrides the model's owner. Next comes the
    // model's owner if the evidence mentions it, and only then the speaker.
    if (auto actor = _explicit_task_actor(focused_evidence)) return actor;
    if (owner && internal::occurs_normalized(*owner, focused_evidence)) return owner;
    const bool promised = _first_person_action_marker(focused_evidence);
    if (owner && focused_speaker && core::case_fold(*owner) == core::case_fold(*focused_speaker) &&
        promised) {
        return owner;
    }
    // The speaker fills in only when the model gave no owner. If it named "Пётр" but "Анна" says
    // "я подготовлю отчёт", the two disagree and the task gets no owner.
    if (!owner && focused_speaker && !focused_speaker->empty() && promised) return focused_speaker;
    return std::nullopt;
}

#undef INFINITIVE

}  // namespace tindrel::summaries
