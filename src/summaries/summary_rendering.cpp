/*
 * Turns a list of facts into the Markdown summary: first a short brief, then one section per fact
 * type. The brief prefers topics and decisions and falls back to tasks only when there are
 * neither. Facts keep their input order throughout, and whatever has nothing to show says so with
 * the same placeholder.
 */
#include "summaries/summary_rendering.h"

#include "core/text.h"

namespace tindrel::summaries {

namespace {

constexpr std::string_view NO_DATA = "нет данных";

// The pointers lead into the caller's vector, so they hold only while that vector lives and stays
// unchanged.
std::vector<const GroundedSummaryFact*> of_type(const std::vector<GroundedSummaryFact>& facts,
                                                std::string_view type) {
    std::vector<const GroundedSummaryFact*> selected;
    for (const GroundedSummaryFact& fact : facts) {
        if (fact.fact_type == type) selected.push_back(&fact);
    }
    return selected;
}

// "Решения: A; B." of the first two texts.
std::string brief_part(std::string_view title, const std::vector<const GroundedSummaryFact*>& facts) {
    std::string joined;
    for (std::size_t i = 0; i < facts.size() && i < 2; ++i) {
        if (i > 0) joined += "; ";
        joined += facts[i]->text;
    }
    // Only the end of the joined text is trimmed, so that the full stop added below is not
    // doubled: "A." and "B." give "A.; B.". Text made up only of these characters is erased whole,
    // which leaves the title and the full stop.
    const std::size_t end = joined.find_last_not_of(".;: ");
    joined.erase(end == std::string::npos ? 0 : end + 1);
    return std::string(title) + joined + ".";
}

std::string brief(const std::vector<GroundedSummaryFact>& facts) {
    const auto topics = of_type(facts, "topic");
    const auto decisions = of_type(facts, "decision");
    std::vector<std::string> parts;
    if (!topics.empty()) parts.push_back(brief_part("Основной фокус: ", topics));
    if (!decisions.empty()) parts.push_back(brief_part("Решения: ", decisions));
    // Tasks speak here only when there is no topic and no decision. Any status other than "done"
    // counts as open, and finished tasks are named only if none is open.
    if (parts.empty()) {
        std::vector<const GroundedSummaryFact*> open;
        std::vector<const GroundedSummaryFact*> done;
        for (const GroundedSummaryFact* task : of_type(facts, "task")) {
            (task->status == "done" ? done : open).push_back(task);
        }
        if (!open.empty()) {
            parts.push_back(brief_part("Следующие действия: ", open));
        } else if (!done.empty()) {
            parts.push_back(brief_part("Выполнено: ", done));
        }
    }
    if (parts.empty()) return std::string(NO_DATA);
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
}

}  // namespace

std::string _ensure_sentence_end(std::string_view text) {
    std::string value(core::strip_blanks(text));
    if (value.empty()) return std::string(NO_DATA);
    // Looking at one byte is enough in UTF-8: the last byte of a multibyte character never equals
    // an ASCII mark.
    const char last = value.back();
    if (last == '.' || last == '!' || last == '?') return value;
    // "A;:" becomes "A.", and a text of such marks alone becomes a single ".".
    const std::size_t end = value.find_last_not_of(",;:");
    value.erase(end == std::string::npos ? 0 : end + 1);
    return value + ".";
}

std::vector<std::string> _render_grounded_fact_section(const std::vector<GroundedSummaryFact>& facts) {
    if (facts.empty()) return {std::string(NO_DATA)};
    std::vector<std::string> lines;
    for (const GroundedSummaryFact& fact : facts) {
        std::string line = "- " + _ensure_sentence_end(fact.text);
        // Owner, deadline and status are written for tasks only; on a fact of another type they
        // are ignored. The bracket follows the sentence end, as in "- A. (статус: выполнено; срок:
        // B)", and is left out when no field is set.
        if (fact.fact_type == "task") {
            std::vector<std::string> fields;
            if (fact.status == "done") fields.emplace_back("статус: выполнено");
            if (fact.owner) fields.push_back("ответственный: " + *fact.owner);
            if (fact.deadline) fields.push_back("срок: " + *fact.deadline);
            for (std::size_t i = 0; i < fields.size(); ++i) line += (i == 0 ? " (" : "; ") + fields[i];
            if (!fields.empty()) line += ")";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string render_grounded_summary(const std::vector<GroundedSummaryFact>& facts) {
    struct Section {
        std::string_view heading;
        std::string_view fact_type;
    };
    // The table's order is the order of the sections in the text. A fact whose type matches no row
    // appears in none of them.
    static constexpr Section SECTIONS[] = {
        {"## Основные темы", "topic"},
        {"## Решения", "decision"},
        {"## Задачи", "task"},
        {"## Открытые вопросы", "question"},
        {"## Риски/важные замечания", "risk"},
    };
    std::string text = "## Кратко\n" + brief(facts);
    for (const Section& section : SECTIONS) {
        std::vector<GroundedSummaryFact> selected;
        for (const GroundedSummaryFact& fact : facts) {
            if (fact.fact_type == section.fact_type) selected.push_back(fact);
        }
        // The break goes before each heading rather than after each section, so the text ends
        // without one.
        text += "\n\n";
        text += section.heading;
        for (const std::string& line : _render_grounded_fact_section(selected)) text += "\n" + line;
    }
    return text;
}

}  // namespace tindrel::summaries
