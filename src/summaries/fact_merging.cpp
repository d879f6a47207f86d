/*
 * Reduces a list of facts to the short list a summary shows. merge_grounded_facts folds duplicates
 * by type and fingerprint, sorts by the highest evidence number, then passes the list through four
 * steps that join tasks and drop questions, decisions and topics, and finally caps each type from
 * the end. Those steps take list position as time, so the sort has to come first. Filling
 * deadlines from neighbouring utterances is a separate entry point that the merge does not call.
 * Facts are compared through sets of words and the numbers at the end of their evidence ids.
 */
#include "summaries/fact_merging.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/text.h"
#include "summaries/fact_classification.h"
#include "summaries/fact_text.h"
#include "summaries/input_records.h"
#include "summaries/internal/pattern.h"
#include "summaries/internal/text_rules.h"
#include "summaries/internal/unicode_text.h"
#include "summaries/summary_constants.h"

namespace tindrel::summaries {

namespace {

using internal::Pattern;
using Facts = std::vector<GroundedSummaryFact>;

// Counted in code points after trimming; a longer clause is skipped, not cut.
constexpr std::size_t MAX_DEADLINE_CLAUSE_CHARS = 160;
// Shared words over the union of both subjects: 3 of 4 is enough, 2 of 3 is not (2 < 2.25).
constexpr double MIN_SHARED_SUBJECT_SHARE = 0.75;
// Trimmed from a clause, so that "отправлю завтра, но" does not leave a quote with a trailing
// comma once it is split at "но".
constexpr std::string_view CLAUSE_ENDS = " ,:;.-";

// Looks up the smaller set in the larger one. An empty set shares nothing with any other, so a
// caller that wants to let empty sets pass tests for them itself.
bool intersects(const TokenSet& first, const TokenSet& second) {
    const TokenSet& small = first.size() <= second.size() ? first : second;
    const TokenSet& large = first.size() <= second.size() ? second : first;
    return std::any_of(small.begin(), small.end(),
                       [&](const std::string& token) { return large.count(token) > 0; });
}

// An empty part counts as a subset of anything; callers rule out empty sets first, or a fact
// without words would match every other.
bool is_subset(const TokenSet& part, const TokenSet& whole) {
    return part.size() <= whole.size() &&
           std::all_of(part.begin(), part.end(),
                       [&](const std::string& token) { return whole.count(token) > 0; });
}

TokenSet without(TokenSet tokens, const TokenSet& removed) {
    for (const std::string& token : removed) tokens.erase(token);
    return tokens;
}

// Dereferences both values, so the caller must have checked that both are present.
bool equal_folded(const std::optional<std::string>& first, const std::optional<std::string>& second) {
    return core::case_fold(*first) == core::case_fold(*second);
}

// The first fact's evidence and the second's items not yet present, up to two.
std::vector<SummaryEvidence> merged_evidence(const GroundedSummaryFact& first,
                                             const GroundedSummaryFact& second) {
    std::vector<SummaryEvidence> evidence = first.evidence;
    for (const SummaryEvidence& item : second.evidence) {
        // A first fact that is already at the limit keeps its own items and takes nothing from the
        // second.
        if (evidence.size() >= static_cast<std::size_t>(SUMMARY_MAX_EVIDENCE_PER_FACT)) break;
        // Two items are the same when utterance and quote agree, letter case aside; another quote
        // from the same utterance still counts as new.
        const std::string quote = core::case_fold(item.quote);
        const bool present = std::any_of(evidence.begin(), evidence.end(), [&](const SummaryEvidence& kept) {
            return kept.utterance_id == item.utterance_id && core::case_fold(kept.quote) == quote;
        });
        if (!present) evidence.push_back(item);
    }
    return evidence;
}

// Fills gaps without overwriting: where both facts have a value, that of the kept fact stays.
void fill_missing_slots(GroundedSummaryFact& kept, const GroundedSummaryFact& other) {
    if (!kept.owner) kept.owner = other.owner;
    if (!kept.deadline) kept.deadline = other.deadline;
    if (!kept.status) kept.status = other.status;
}

// The highest evidence number places a fact in the dialog: ids ending in 4 and 12 give 12. Facts
// without a numbered id get -1 and sort first; the folded text breaks ties.
std::pair<long long, std::string> chronological_key(const GroundedSummaryFact& fact) {
    const auto numbers = _numeric_evidence_ids(fact);
    return {numbers.empty() ? -1 : *std::max_element(numbers.begin(), numbers.end()),
            core::case_fold(fact.text)};
}

bool shares_utterance(const GroundedSummaryFact& first, const GroundedSummaryFact& second) {
    return std::any_of(first.evidence.begin(), first.evidence.end(), [&](const SummaryEvidence& item) {
        return std::any_of(second.evidence.begin(), second.evidence.end(), [&](const SummaryEvidence& other) {
            return other.utterance_id == item.utterance_id;
        });
    });
}

// What the complementary test reads of a task, computed once per task.
struct TaskShape {
    // Words of the text without stop words, except that a stop word which is also an action word
    // stays.
    TokenSet merge;
    TokenSet action;
    // What the work is about: the merge words less the action words and the words of the deadline.
    TokenSet detail;
    std::vector<long long> numbers;
    // Decides whose text survives a join. It counts the words of _fact_content_tokens, not those
    // in merge.
    std::size_t content_token_count = 0;
};

// Depends on text, deadline and evidence, so it must be computed again when any of these change.
TaskShape task_shape(const GroundedSummaryFact& fact) {
    TaskShape shape;
    shape.merge = _task_merge_tokens(fact.text);
    for (const std::string& token : shape.merge) {
        if (internal::is_task_action_word(token)) shape.action.insert(token);
    }
    shape.detail = without(without(shape.merge, shape.action),
                           fact.deadline ? _task_merge_tokens(*fact.deadline) : TokenSet());
    shape.numbers = _numeric_evidence_ids(fact);
    shape.content_token_count = _fact_content_tokens(fact.text).size();
    return shape;
}

// Two tasks are one piece of work when their evidence is near, no slot contradicts, and either
// one's words contain the other's or one of them just adds a deadline to the same action.
bool complementary(const GroundedSummaryFact& first, const TaskShape& first_shape,
                   const GroundedSummaryFact& second, const TaskShape& second_shape) {
    // The evidence numbers first: they rule out most pairs of a long dialog at once.
    const bool near = std::any_of(first_shape.numbers.begin(), first_shape.numbers.end(), [&](long long a) {
        // One pair of numbers at most 1 apart is enough: 12 and 13 are near, 12 and 14 are not. A
        // task without numbered evidence is near nothing and so is not joined.
        return std::any_of(second_shape.numbers.begin(), second_shape.numbers.end(),
                           [&](long long b) { return a - b <= 1 && b - a <= 1; });
    });
    if (!near) return false;
    // A missing owner, deadline or status contradicts nothing; the join fills it in later.
    if (first.owner && second.owner && !equal_folded(first.owner, second.owner)) return false;
    if (first.deadline && second.deadline && !equal_folded(first.deadline, second.deadline)) return false;
    if (first.status && second.status && *first.status != *second.status) return false;
    if (first_shape.merge.empty() || second_shape.merge.empty()) return false;
    if (is_subset(first_shape.merge, second_shape.merge) || is_subset(second_shape.merge, first_shape.merge))
        return true;
    // Covers a pair such as "отправить отчёт" and "отправить до пятницы": with "отправить" as the
    // shared action and "до пятницы" as the deadline, the second has no detail left that could
    // point to other work. Exactly one of the two must carry a deadline.
    return intersects(first_shape.action, second_shape.action) &&
           (first.deadline.has_value() != second.deadline.has_value()) &&
           (first_shape.detail.empty() || second_shape.detail.empty());
}

TokenSet supersession_subject_tokens(std::string_view text) {
    // Words of dates, amounts and deciding. Left in, they would make unrelated decisions look
    // alike, or hide that two decisions with different months concern one subject.
    static const TokenSet excluded = {
        "января",  "февраля",  "марта",   "апреля",   "мая",       "июня",      "июля",
        "августа", "сентября", "октября", "ноября",   "декабря",   "итог",      "тысяч",
        "решили",  "миллион",  "приняли", "назначен", "выпустить", "фиксируем",
    };
    TokenSet tokens;
    for (const std::string& token : _fact_content_tokens(text)) {
        const bool digits_only =
            std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Pure numbers are left to digit_runs, since a changed number is what tells a new decision
        // from a repeated one; a token that mixes letters and digits stays.
        if (digits_only || excluded.count(token) > 0 || internal::is_task_action_word(token)) continue;
        tokens.insert(token);
    }
    return tokens;
}

// Names that tell decisions on similar subjects apart, taken from the text and the quotes, since a
// quote may give a name the text leaves out.
TokenSet supersession_identifiers(const GroundedSummaryFact& fact) {
    // Needs a capital and at least two small letters, so two-letter names and words all in
    // capitals do not count.
    static const Pattern cyrillic_name(R"(\b[А-ЯЁ][а-яё]{2,}\b)");
    static const Pattern latin_word(R"(\b[A-Za-z][A-Za-z0-9_\-]+)");
    // Compared before case folding, so the entries must keep their capital. Without this list, two
    // decisions that both open with "Решили" would seem to share a name.
    static const TokenSet common = {"Итог", "Релиз", "Бюджет", "Проект", "Решили", "Фиксируем"};
    std::string text = fact.text;
    for (const SummaryEvidence& item : fact.evidence) text += " " + item.quote;
    TokenSet identifiers;
    for (const auto& match : cyrillic_name.find_all(text)) {
        const std::string word = text.substr(match.begin, match.end - match.begin);
        if (common.count(word) == 0) identifiers.insert(core::case_fold(word));
    }
    for (const auto& match : latin_word.find_all(text)) {
        identifiers.insert(core::case_fold(text.substr(match.begin, match.end - match.begin)));
    }
    return identifiers;
}

// Numbers are compared as written and as a set: "18:00" gives "18" and "00", and "07" differs from
// "7".
TokenSet digit_runs(std::string_view text) {
    static const Pattern digits(R"(\d+)");
    TokenSet numbers;
    for (const auto& match : digits.find_all(text))
        numbers.emplace(text.substr(match.begin, match.end - match.begin));
    return numbers;
}

// What the supersession test reads of a decision, computed once per decision.
struct DecisionShape {
    TokenSet subject;
    TokenSet identifiers;
    // Taken from the text alone; numbers in the quotes do not count.
    TokenSet numbers;
};

// The braces fill the fields by position and all three have the same type, so reordering
// DecisionShape would swap the sets without a compile error.
DecisionShape decision_shape(const GroundedSummaryFact& fact) {
    return {supersession_subject_tokens(fact.text), supersession_identifiers(fact), digit_runs(fact.text)};
}

// True when the subjects largely coincide, the names do not rule each other out and the numbers
// are not the same. The cue words that announce a change are checked by the caller.
bool supersedes(const DecisionShape& later, const DecisionShape& earlier) {
    std::size_t shared = 0;
    for (const std::string& token : later.subject) shared += earlier.subject.count(token);
    // Size of the union: subjects of 4 and 3 words with 3 in common give 4 + 3 - 3 = 4, and 3
    // reaches 0.75 * 4.
    const std::size_t together = later.subject.size() + earlier.subject.size() - shared;
    // The test for zero matters when both subjects are empty: 0 < 0 is false, and the share test
    // alone would let them through.
    if (shared == 0 ||
        static_cast<double>(shared) < MIN_SHARED_SUBJECT_SHARE * static_cast<double>(together)) {
        return false;
    }
    // Names block the match when both sides have some and none is shared; a side without names
    // leaves the question open.
    if (!later.identifiers.empty() && !earlier.identifiers.empty() &&
        !intersects(later.identifiers, earlier.identifiers)) {
        return false;
    }
    // Equal numbers mean a repeated decision, not a changed one: "15" against "20" supersedes,
    // "15" against "15" does not.
    return later.numbers.empty() || earlier.numbers.empty() || later.numbers != earlier.numbers;
}

}  // namespace

std::vector<long long> _numeric_evidence_ids(const GroundedSummaryFact& fact) {
    std::vector<long long> numbers;
    for (const SummaryEvidence& item : fact.evidence) {
        const std::string& id = item.utterance_id;
        std::size_t begin = id.size();
        while (begin > 0 && id[begin - 1] >= '0' && id[begin - 1] <= '9') --begin;
        // Ids that do not end in a digit are skipped, so positions in the result need not match
        // positions in the evidence.
        if (begin == id.size()) continue;
        // Ids are short; a run too long for a number reads as the largest one.
        long long value = 0;
        for (std::size_t i = begin; i < id.size(); ++i) {
            // The limit leaves room for the last digit, so the multiplication cannot overflow;
            // once the largest value is reached, further digits keep it there.
            value = value > (std::numeric_limits<long long>::max() - 9) / 10
                        ? std::numeric_limits<long long>::max()
                        : value * 10 + (id[i] - '0');
        }
        numbers.push_back(value);
    }
    return numbers;
}

std::string _fact_fingerprint(const GroundedSummaryFact& fact) {
    const std::string folded = core::case_fold(fact.text);
    std::string fingerprint;
    for (std::size_t pos = 0; pos < folded.size();) {
        std::size_t length = 0;
        const char32_t cp = core::decode_code_point(folded, pos, length);
        // Folding has already turned capitals into small letters. The letter ё lies outside the
        // range а-я and needs its own test.
        if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || (cp >= U'а' && cp <= U'я') ||
            cp == U'ё') {
            fingerprint.append(folded, pos, length);
        }
        pos += length;
    }
    return fingerprint;
}

// A slot conflicts when both facts fill it with different values, letter case aside. A gap on one
// side is not a conflict, which lets merge_grounded_facts fill it from the other fact.
bool _grounded_fact_slots_conflict(const GroundedSummaryFact& first, const GroundedSummaryFact& second) {
    const auto conflict = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        return a && b && !equal_folded(a, b);
    };
    return conflict(first.owner, second.owner) || conflict(first.deadline, second.deadline) ||
           conflict(first.status, second.status);
}

// Action words are kept even when they are on the stop list, because joining tasks depends on
// comparing them.
TokenSet _task_merge_tokens(std::string_view text) {
    TokenSet tokens;
    for (std::string& run : internal::token_runs(core::case_fold(text))) {
        if (!internal::is_stop_word(run) || internal::is_task_action_word(run)) tokens.insert(std::move(run));
    }
    return tokens;
}

TokenSet _task_action_tokens(std::string_view text) {
    TokenSet tokens;
    for (std::string& run : internal::token_runs(core::case_fold(text))) {
        if (internal::is_task_action_word(run)) tokens.insert(std::move(run));
    }
    return tokens;
}

// Gives the same set as the detail field of TaskShape, for a single fact.
TokenSet _task_detail_tokens(const GroundedSummaryFact& fact) {
    return without(without(_task_merge_tokens(fact.text), _task_action_tokens(fact.text)),
                   fact.deadline ? _task_merge_tokens(*fact.deadline) : TokenSet());
}

// Takes the deadline from the caller, as a clause has no fact of its own, and drops spoken fillers
// so that "ладно, тогда" does not pass for a description of the work.
TokenSet _context_task_detail_tokens(std::string_view text, const std::optional<std::string>& deadline) {
    static const TokenSet filler = {"ладно", "тогда", "хорошо", "давайте"};
    TokenSet tokens = without(without(_task_merge_tokens(text), _task_action_tokens(text)), filler);
    return deadline ? without(std::move(tokens), _task_merge_tokens(*deadline)) : tokens;
}

std::optional<std::string> _deadline_task_quote(std::string_view text, const TokenSet& action_tokens,
                                                const TokenSet& detail_tokens) {
    // Cutting at contrasts keeps a deadline with its own clause: in "отправлю отчёт, но завтра
    // занят" the word "завтра" ends up apart from the work. Commas do not cut.
    static const Pattern cut(R"(\b(?:но|однако|зато)\b|[.;!?\n\r]+)", Pattern::ignore_case);
    for (const std::string_view piece : cut.split(text)) {
        const std::string_view clause = internal::strip_ascii(core::strip_blanks(piece), CLAUSE_ENDS);
        if (clause.empty() || core::code_point_count(clause) > MAX_DEADLINE_CLAUSE_CHARS) continue;
        const std::optional<std::string> deadline = _deadline_from_evidence(clause);
        // The clause must name a deadline and share an action word with the task in exactly the
        // same form.
        if (!deadline || !intersects(_task_action_tokens(clause), action_tokens)) continue;
        const TokenSet details = _context_task_detail_tokens(clause, deadline);
        // A clause with nothing beyond action and deadline, like "отправлю завтра", is accepted;
        // one that names other things must share at least one with the task.
        if (!details.empty() && !intersects(details, detail_tokens)) continue;
        return std::string(clause);
    }
    return std::nullopt;
}

std::vector<GroundedSummaryFact> _enrich_task_deadlines_from_adjacent_context(
    std::vector<GroundedSummaryFact> facts, const UtteranceTextMap& utterance_text_by_id) {
    for (GroundedSummaryFact& fact : facts) {
        // Finished tasks need no deadline, and one already set is not replaced. A missing status
        // does not equal "done", so such tasks go on.
        if (fact.fact_type != "task" || fact.deadline || fact.status == "done") continue;
        const TokenSet actions = _task_action_tokens(fact.text);
        const std::vector<long long> numbers = _numeric_evidence_ids(fact);
        if (actions.empty() || numbers.empty()) continue;
        std::vector<long long> neighbours;
        for (const long long n : numbers) {
            for (const long long k : {n - 1, n + 1}) {
                if (k > 0) neighbours.push_back(k);
            }
        }
        // unique removes just adjacent repeats, hence the sort: evidence 4 and 6 gives 3, 5, 5, 7
        // and then 3, 5, 7. It also means the earliest neighbour is tried first.
        std::sort(neighbours.begin(), neighbours.end());
        neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
        const TokenSet details = _context_task_detail_tokens(fact.text, std::nullopt);
        for (const long long k : neighbours) {
            const std::string id = summary_record_id(k);
            const auto record = utterance_text_by_id.find(id);
            if (record == utterance_text_by_id.end()) continue;
            // With evidence 4 and 5, each is a neighbour of the other; utterances the task already
            // cites are passed over.
            if (std::any_of(fact.evidence.begin(), fact.evidence.end(),
                            [&](const SummaryEvidence& item) { return item.utterance_id == id; })) {
                continue;
            }
            const auto clause = _deadline_task_quote(record->second, actions, details);
            if (!clause) continue;
            // Found again in the clause that _deadline_task_quote accepted for having a deadline,
            // so the value is present.
            fact.deadline = _deadline_from_evidence(*clause);
            // When the evidence is full the deadline is still set, just without a quote of its
            // own.
            if (fact.evidence.size() < static_cast<std::size_t>(SUMMARY_MAX_EVIDENCE_PER_FACT)) {
                fact.evidence.push_back({.utterance_id = id, .quote = *clause});
            }
            break;
        }
    }
    return facts;
}

// Builds both shapes on every call; the merge loop calls complementary directly with the shapes it
// has stored.
bool _task_facts_are_complementary(const GroundedSummaryFact& first, const GroundedSummaryFact& second) {
    return complementary(first, task_shape(first), second, task_shape(second));
}

std::vector<GroundedSummaryFact> _merge_complementary_task_facts(
    const std::vector<GroundedSummaryFact>& facts) {
    Facts merged;
    // The shapes of the tasks in `merged`, by position.
    std::unordered_map<std::size_t, TaskShape> shapes;
    std::vector<std::size_t> task_positions;
    for (const GroundedSummaryFact& fact : facts) {
        if (fact.fact_type != "task") {
            merged.push_back(fact);
            continue;
        }
        TaskShape shape = task_shape(fact);
        bool absorbed = false;
        // Newest task first, so a fact that fits several joins the one nearest to it in the list.
        for (auto position = task_positions.rbegin(); position != task_positions.rend(); ++position) {
            GroundedSummaryFact& earlier = merged[*position];
            TaskShape& earlier_shape = shapes.at(*position);
            if (!complementary(earlier, earlier_shape, fact, shape)) continue;
            GroundedSummaryFact joined = earlier;
            // The text with more content words wins; on a tie the earlier one stays.
            if (shape.content_token_count > earlier_shape.content_token_count) joined.text = fact.text;
            joined.evidence = merged_evidence(earlier, fact);
            fill_missing_slots(joined, fact);
            // The joined task keeps the earlier one's place in the list. The reference stays valid
            // because nothing is added to merged inside this loop.
            earlier = std::move(joined);
            // Later facts are compared with the joined task: once it holds evidence 3 and 4, a
            // task at 5 is near it.
            earlier_shape = task_shape(earlier);
            absorbed = true;
            break;
        }
        if (!absorbed) {
            // The size before push_back is the index the new task will get, so both records must
            // be made first.
            task_positions.push_back(merged.size());
            shapes.emplace(merged.size(), std::move(shape));
            merged.push_back(fact);
        }
    }
    return merged;
}

std::vector<GroundedSummaryFact> _drop_redundant_assignment_questions(
    const std::vector<GroundedSummaryFact>& facts) {
    // Matches "кто" followed within 32 characters by a word starting with one of these stems, as
    // in "Кто сделает отчёт?".
    static const Pattern assignment(R"(\bкто\b.{0,32}\b(?:дела|сдела|выполн|ответствен|исполнител))",
                                    Pattern::ignore_case);
    // Collected in a pass of its own, so a question is recognised whether it stands before or
    // after its task. A task with an owner does not count.
    std::unordered_set<std::string> ownerless_task_utterances;
    for (const GroundedSummaryFact& fact : facts) {
        if (fact.fact_type != "task" || fact.owner) continue;
        for (const SummaryEvidence& item : fact.evidence) ownerless_task_utterances.insert(item.utterance_id);
    }
    Facts kept;
    for (const GroundedSummaryFact& fact : facts) {
        const bool redundant =
            fact.fact_type == "question" && assignment.found_in(fact.text) &&
            std::any_of(fact.evidence.begin(), fact.evidence.end(), [&](const SummaryEvidence& item) {
                return ownerless_task_utterances.count(item.utterance_id) > 0;
            });
        if (!redundant) kept.push_back(fact);
    }
    return kept;
}

std::vector<GroundedSummaryFact> _drop_explicitly_superseded_decisions(
    const std::vector<GroundedSummaryFact>& facts) {
    // Searched in the quotes of the later decision, not in its text. Without such a cue nothing is
    // dropped, however alike the decisions are.
    static const Pattern superseding(
        R"(\bфиксируем\s+итог\b|\bокончательн\w*|\bвместо\b|\bперенос\w*|\bнов\w*\s+дат\w*)",
        Pattern::ignore_case);
    std::vector<std::size_t> decisions;
    std::vector<DecisionShape> shapes;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (facts[i].fact_type != "decision") continue;
        decisions.push_back(i);
        shapes.push_back(decision_shape(facts[i]));
    }
    // Decisions are marked first and removed at the end, so one that is itself superseded can
    // still supersede those before it.
    std::vector<bool> superseded(facts.size(), false);
    for (std::size_t l = 0; l < decisions.size(); ++l) {
        const GroundedSummaryFact& later = facts[decisions[l]];
        std::string quotes;
        for (const SummaryEvidence& item : later.evidence) quotes += (quotes.empty() ? "" : " ") + item.quote;
        if (!superseding.found_in(quotes)) continue;
        for (std::size_t e = 0; e < l; ++e) {
            if (supersedes(shapes[l], shapes[e])) superseded[decisions[e]] = true;
        }
    }
    Facts kept;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (!superseded[i]) kept.push_back(facts[i]);
    }
    return kept;
}

// A topic goes when a single fact of another type holds all its content words and cites one of its
// utterances; words spread over several facts do not count.
std::vector<GroundedSummaryFact> _drop_topics_shadowed_by_specific_facts(
    const std::vector<GroundedSummaryFact>& facts) {
    std::vector<TokenSet> tokens;
    tokens.reserve(facts.size());
    for (const GroundedSummaryFact& fact : facts) tokens.push_back(_fact_content_tokens(fact.text));
    Facts kept;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const GroundedSummaryFact& topic = facts[i];
        bool shadowed = false;
        // A topic without content words stays, as its empty set would be a subset of any fact's
        // words.
        if (topic.fact_type == "topic" && !tokens[i].empty()) {
            for (std::size_t j = 0; j < facts.size() && !shadowed; ++j) {
                shadowed = facts[j].fact_type != "topic" && is_subset(tokens[i], tokens[j]) &&
                           shares_utterance(topic, facts[j]);
            }
        }
        if (!shadowed) kept.push_back(topic);
    }
    return kept;
}

std::vector<GroundedSummaryFact> merge_grounded_facts(const std::vector<GroundedSummaryFact>& facts) {
    // Duplicates: one fact per type and fingerprint.
    Facts unique;
    std::map<std::pair<std::string, std::string>, std::size_t> seen;
    for (const GroundedSummaryFact& fact : facts) {
        std::string fingerprint = _fact_fingerprint(fact);
        // Facts with no letter or digit that the fingerprint keeps are dropped here; they would
        // otherwise all count as duplicates of each other within a type.
        if (fingerprint.empty()) continue;
        // Maps to the position in unique. For a duplicate, emplace leaves the first entry in place
        // and returns it.
        const auto [entry, inserted] =
            seen.emplace(std::make_pair(fact.fact_type, std::move(fingerprint)), unique.size());
        if (inserted) {
            unique.push_back(fact);
            continue;
        }
        GroundedSummaryFact& present = unique[entry->second];
        // Contradicting duplicates are not mixed: with one deadline at utterance 4 and another at
        // 9, the whole fact from 9 stays. On equal keys the newcomer wins.
        if (_grounded_fact_slots_conflict(present, fact)) {
            if (chronological_key(fact) >= chronological_key(present)) present = fact;
            continue;
        }
        present.evidence = merged_evidence(present, fact);
        fill_missing_slots(present, fact);
    }
    // Dialog order; equal keys keep their order.
    std::vector<std::pair<std::pair<long long, std::string>, std::size_t>> order;
    order.reserve(unique.size());
    for (std::size_t i = 0; i < unique.size(); ++i) order.emplace_back(chronological_key(unique[i]), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Facts sorted;
    sorted.reserve(unique.size());
    // Moves the facts out of unique, which is not read after this; the order list holds its own
    // copies of the keys.
    for (const auto& [key, index] : order) sorted.push_back(std::move(unique[index]));

    // Runs from the inside out. Tasks are joined first because a join can supply an owner, and a
    // task with an owner no longer makes an assignment question redundant.
    Facts result = _drop_topics_shadowed_by_specific_facts(_drop_explicitly_superseded_decisions(
        _drop_redundant_assignment_questions(_merge_complementary_task_facts(sorted))));

    // The latest facts of each type win.
    std::map<std::string, int> left;
    for (const SummaryFactLimit& limit : SUMMARY_FACT_LIMITS)
        left[std::string(limit.fact_type)] = limit.limit;
    std::vector<bool> keep(result.size(), false);
    // Counts down from the last fact, with the decrement in the test so that the unsigned index
    // stops after 0. With a limit of 5 and seven tasks, the first two are lost.
    for (std::size_t i = result.size(); i-- > 0;) {
        // A type that has no entry in the limits is created here with 0, so its facts are all
        // dropped.
        int& remaining = left[result[i].fact_type];
        if (remaining > 0) {
            keep[i] = true;
            --remaining;
        }
    }
    Facts capped;
    // A second, forward pass keeps the list in its order.
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (keep[i]) capped.push_back(std::move(result[i]));
    }
    return capped;
}

}  // namespace tindrel::summaries
