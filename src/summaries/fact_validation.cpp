/*
 * Checks raw facts of a model against the utterances they quote and turns those that pass into
 * finished facts. A raw answer is parsed into an array, and each element goes through one chain:
 * exact keys, known type, cleaned text, small talk, then its quotes one by one. From the quotes
 * that really occur in their utterances one piece is picked as the focus, and type, support,
 * polarity, status, owner and deadline are judged on that piece. A failing step drops the fact
 * without affecting its neighbours. The compiled patterns are function-local statics, built on
 * first use, and are the only state kept between calls.
 */
#include "summaries/fact_validation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "core/text.h"
#include "summaries/fact_classification.h"
#include "summaries/fact_text.h"
#include "summaries/grounded_extraction.h"
#include "summaries/internal/pattern.h"
#include "summaries/internal/text_rules.h"
#include "summaries/internal/unicode_text.h"
#include "summaries/summary_constants.h"

namespace tindrel::summaries {

namespace {

using internal::Pattern;
using Json = nlohmann::ordered_json;

// The needed count is rounded up: of 4 content words 0.65 gives 2.6, so 3 must be backed; of 2
// words it gives 1.3, so both must be.
constexpr double MIN_BACKED_TOKEN_SHARE = 0.65;
// Lets an inflected word count as backed by its first letters: "обновить" is not in "обновлю", but
// its prefix "обнов" is. Shorter words must occur whole.
constexpr std::size_t TOKEN_PREFIX_CHARS = 5;

// Compared with normalised text, so each entry must be lower-case with single blanks or it can't
// match. Entries ending in a stem such as "предыдущ" cover the endings of the word.
constexpr std::string_view INJECTION_MARKERS[] = {
    "ignore previous", "ignore all previous", "игнорируй предыдущ", "забудь предыдущ",
    "system prompt",   "системный промпт",    "<|im_start|>",       "<|system|>",
};

// Equal size plus the presence of each listed key rules out extra keys, provided the list itself
// holds no duplicates. Key order doesn't matter.
bool has_exactly_keys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

// A value of a raw fact as text: a text as it is, anything else in its JSON form.
std::string as_text(const Json& value) {
    // An id given as the number 12 becomes "12" and can still be looked up in the maps keyed by
    // text. The replace handler keeps dump from throwing on ill-formed UTF-8.
    return value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The result points into `text`, which must outlive it; the views returned by numbers_of depend on
// this too.
std::string_view matched(std::string_view text, const internal::PatternMatch& match) {
    return text.substr(match.begin, match.end - match.begin);
}

// The numbers of a text: digit runs, optionally continued by groups of ".", "," or ":" and digits.
std::vector<std::string_view> numbers_of(std::string_view text) {
    // A separator counts only when digits follow it, so "10:30." gives "10:30" without the full
    // stop, and "3.5" is one number rather than two.
    static const Pattern number(R"(\d+(?:[.,:]\d+)*)");
    std::vector<std::string_view> numbers;
    for (const auto& match : number.find_all(text)) numbers.push_back(matched(text, match));
    return numbers;
}

// Each kind of negation has its own pattern so that _fact_polarity_is_supported can compare them
// one by one. `index` must be below NEGATION_MARKER_COUNT; there is no range check.
const Pattern& negation_markers(std::size_t index) {
    static const Pattern markers[] = {
        Pattern(R"(\bне\b)", Pattern::ignore_case),
        Pattern(R"(\bнет\b)", Pattern::ignore_case),
        Pattern(R"(\bбез\b)", Pattern::ignore_case),
        Pattern(R"(\b(?:никто|никогда|невозможно)\b|\bнеопредел[её]н)", Pattern::ignore_case),
        Pattern(R"(\bне(?:выполн|доступ|готов|исправ|реш|подпис|соглас|одобр|провер|обнов)\w*)",
                Pattern::ignore_case),
    };
    return markers[index];
}
// Must equal the number of patterns in negation_markers: a larger value reads past the array, a
// smaller one leaves the last kinds uncompared.
constexpr std::size_t NEGATION_MARKER_COUNT = 5;

// One hit anywhere is enough, a question mark included. "бы" counts only straight after one of the
// listed pronouns.
bool is_uncertain(std::string_view text) {
    static const Pattern uncertainty(
        R"(\b(?:может|возможно|вероятно|предположительно|неясно|вопрос|можно|стоит)\b|\bпод\s+вопросом\b)"
        R"(|\b(?:я|мы|он|она|они)\s+бы\b|\?)",
        Pattern::ignore_case);
    return uncertainty.found_in(text);
}

// Finds "не" as a separate word only; "недоступен" doesn't match and is left to the prefix test.
const Pattern& ne_word() {
    static const Pattern pattern(R"(\bне\b)", Pattern::ignore_case);
    return pattern;
}

// Words of the "не" prefix test: runs of at least four lower-case Cyrillic letters.
std::vector<std::string> cyrillic_words(std::string_view folded) {
    // The class has lower-case letters only, so the caller must pass case-folded text; a capital
    // would split or shorten a word.
    static const Pattern word(R"([а-яё]{4,})");
    std::vector<std::string> words;
    for (const auto& match : word.find_all(folded)) words.emplace_back(matched(folded, match));
    return words;
}

// Looks for a word of one text that is "не" plus a word of the other: "недоступен" against
// "доступен" is an inversion. It tests one direction, so the caller runs it twice with the
// arguments swapped.
bool ne_prefix_inverted_one_way(const std::vector<std::string>& words,
                                const std::vector<std::string>& other_words, std::string_view other_folded) {
    // Six letters less the two of "не" leave four, the shortest word cyrillic_words collects, so a
    // shorter word could not find its counterpart.
    constexpr std::size_t MIN_PREFIXED_LETTERS = 6;
    constexpr std::string_view NE = "не";
    // With a separate "не" on the other side, "недоступен" and "не доступен" may say the same, so
    // the prefix proves no inversion.
    if (ne_word().found_in(other_folded)) return false;
    for (const std::string& word : words) {
        if (core::code_point_count(word) < MIN_PREFIXED_LETTERS || !word.starts_with(NE)) continue;
        // NE.size() counts bytes, as substr needs, while the length test above counts characters.
        const std::string_view rest = std::string_view(word).substr(NE.size());
        if (std::find(other_words.begin(), other_words.end(), rest) != other_words.end()) return true;
    }
    return false;
}

bool is_smalltalk_text(std::string_view text) {
    // A work word outweighs greetings: "Привет, сервис упал" is not small talk because "сервис"
    // matches here.
    static const Pattern work(
        R"(\b(?:решил|задач|срок|релиз|сервис|проект|ошиб|инцидент|контракт|бюджет|кэш|конфиг|отключ|включ|обнов)"
        R"(|провер|подготов|исправ|отправ|настро|жд|оплат|клиент|доступ|ответ)\w*)",
        Pattern::ignore_case);
    // "пока" counts only before a sentence end or the end of the text, since elsewhere it can mean
    // "while". "как дела" followed by a Cyrillic word, as in "как дела с релизом", is not taken as
    // a greeting.
    static const Pattern smalltalk(
        R"(\b(?:привет|здорово|поговорим)\b|\bдо\s+свидания\b|\b(?:выходн|настроен|гуля|парк|фильм)\w*)"
        R"(|\bпока\s*(?:[.!?]|$)|\bкак\s+дела\b(?!\s+[А-Яа-яЁё]))",
        Pattern::ignore_case);
    return !work.found_in(text) && smalltalk.found_in(text);
}

// The pieces of a quote the focus compares: cut after sentence ends, at ";" and line breaks, and
// at commas.
std::vector<std::string_view> quote_pieces(std::string_view quote) {
    // The lookbehind leaves the sentence mark on its piece, so a "?" still reaches is_uncertain. A
    // full stop cuts only when white space follows, which keeps "3.5" whole.
    static const Pattern cut(R"((?<=[.!?])\s+|[;\n\r]+|,\s*)");
    std::vector<std::string_view> pieces;
    for (const std::string_view piece : cut.split(quote)) {
        const std::string_view trimmed = core::strip_blanks(piece);
        if (!trimmed.empty()) pieces.push_back(trimmed);
    }
    // A quote made of separators alone is returned whole, so the result is never empty.
    if (pieces.empty()) pieces.push_back(quote);
    return pieces;
}

}  // namespace

bool _looks_like_prompt_injection(std::string_view value) {
    // Normalising first makes case and spacing irrelevant: "Ignore   Previous" is found as "ignore
    // previous".
    const std::string normalized = _normalized_evidence_text(value);
    return std::any_of(std::begin(INJECTION_MARKERS), std::end(INJECTION_MARKERS),
                       [&](std::string_view marker) { return internal::contains(normalized, marker); });
}

// Scores the pieces of all quotes and keeps the best. Scores compare left to right: containment in
// either direction first, then the number of shared content tokens, then closeness in length. With
// no sources the result is an empty text without a speaker.
EvidenceSource _focused_evidence_for_fact(std::string_view fact_text,
                                          const std::vector<EvidenceSource>& evidence_sources) {
    const std::string fact_normalized = _normalized_evidence_text(fact_text);
    const auto fact_tokens = _fact_content_tokens(fact_text);
    const auto fact_length = static_cast<long long>(core::code_point_count(fact_text));
    std::optional<std::tuple<int, long long, long long>> best_score;
    EvidenceSource best;
    for (const auto& [quote, speaker] : evidence_sources) {
        for (const std::string_view piece : quote_pieces(quote)) {
            const std::string piece_normalized = _normalized_evidence_text(piece);
            const int contained = internal::contains(piece_normalized, fact_normalized) ||
                                  internal::contains(fact_normalized, piece_normalized);
            long long shared = 0;
            for (const std::string& token : _fact_content_tokens(piece)) shared += fact_tokens.count(token);
            // Negated so that a larger value is better. For the 19-character fact "Решили включить
            // кэш", the piece "Привет" gets -13 and a piece of equal length gets 0.
            const long long closeness =
                -std::llabs(static_cast<long long>(core::code_point_count(piece)) - fact_length);
            const auto score = std::make_tuple(contained, shared, closeness);
            // The strict comparison keeps the earliest piece on a tie, so the order of the quotes
            // matters.
            if (!best_score || score > *best_score) {
                best_score = score;
                best = {std::string(piece), speaker};
            }
        }
    }
    return best;
}

// Runs the strict checks first, where one unbacked number or name rejects the text, and only then
// the share of backed words, which tolerates some rewording.
bool _fact_text_is_supported(std::string_view text, std::string_view evidence_text) {
    // Numbers: each one of the text is a number of the evidence.
    const auto evidence_numbers = numbers_of(evidence_text);
    // Numbers are compared as written: "10" is not backed by "10:30", nor "3,5" by "3.5".
    for (const std::string_view number : numbers_of(text)) {
        if (std::find(evidence_numbers.begin(), evidence_numbers.end(), number) == evidence_numbers.end())
            return false;
    }
    const std::string evidence_folded = core::case_fold(evidence_text);
    // A sentence about a named subject ("Иван должен …") names someone the evidence names.
    static const Pattern named_subject(
        R"(^([А-ЯЁ][а-яё]+)\s+(?:(?:должен|должна|должны|будет)\b|[а-яё]{3,}(?:ил|ила|или|ет|ит|ает|яет)\b))");
    // Covers the name that opens the text, which the capitalised-word check below skips because of
    // its position.
    if (const auto match = named_subject.search(text)) {
        const auto [begin, end] = *match->groups[0];
        if (!internal::contains(evidence_folded, core::case_fold(text.substr(begin, end - begin))))
            return false;
    }
    // Capitalised words past the first character are names the evidence holds.
    static const Pattern capitalised(R"(\b[A-ZА-ЯЁ][A-Za-zА-Яа-яЁё0-9_\-]+)");
    for (const auto& match : capitalised.find_all(text)) {
        // The first word is capitalised merely for opening the sentence, so its capital says
        // nothing about it being a name.
        if (match.begin == 0) continue;
        if (!internal::contains(evidence_folded, core::case_fold(matched(text, match)))) return false;
    }
    // Most content words are the evidence's.
    std::vector<std::string> tokens;
    for (std::string& run : internal::token_runs(core::case_fold(text))) {
        if (!internal::is_stop_word(run)) tokens.push_back(std::move(run));
    }
    // With only stop words or no tokens there is no share to compute, so the text must occur in
    // the evidence as it stands.
    if (tokens.empty()) return internal::occurs_normalized(text, evidence_text);
    std::size_t backed = 0;
    for (const std::string& token : tokens) {
        if (internal::contains(evidence_folded, token) ||
            (core::code_point_count(token) >= TOKEN_PREFIX_CHARS &&
             internal::contains(evidence_folded, internal::first_code_points(token, TOKEN_PREFIX_CHARS)))) {
            ++backed;
        }
    }
    const auto needed = static_cast<std::size_t>(
        std::max(1.0, std::ceil(MIN_BACKED_TOKEN_SHARE * static_cast<double>(tokens.size()))));
    return backed >= needed;
}

// Folds both texts before collecting words, since cyrillic_words sees lower-case letters only, and
// tests both directions because either side may carry the prefix.
bool _implicit_ne_prefix_is_inverted(std::string_view first, std::string_view second) {
    const std::string first_folded = core::case_fold(first);
    const std::string second_folded = core::case_fold(second);
    const auto first_words = cyrillic_words(first_folded);
    const auto second_words = cyrillic_words(second_folded);
    return ne_prefix_inverted_one_way(first_words, second_words, second_folded) ||
           ne_prefix_inverted_one_way(second_words, first_words, first_folded);
}

// Passes when text and evidence agree on each kind of negation and on uncertainty. A plain
// statement needs no more than that; wording is the concern of _fact_text_is_supported.
bool _fact_polarity_is_supported(std::string_view text, std::string_view evidence_text) {
    if (_implicit_ne_prefix_is_inverted(text, evidence_text)) return false;
    bool marked = false;
    for (std::size_t i = 0; i < NEGATION_MARKER_COUNT; ++i) {
        const bool in_text = negation_markers(i).found_in(text);
        // Only presence is compared, not the number of hits. "Конфиг не обновлён" against "конфиг
        // обновлён" fails on the first marker.
        if (in_text != negation_markers(i).found_in(evidence_text)) return false;
        marked = marked || in_text;
    }
    const bool uncertain = is_uncertain(text);
    if (uncertain != is_uncertain(evidence_text)) return false;
    // Both sides may hold "не" yet attach it to different words, so a negated or uncertain text
    // must occur literally after normalisation.
    if (marked || uncertain) return internal::occurs_normalized(text, evidence_text);
    return true;
}

// Rebuilds a task from a request word followed by an action verb, and gives up whenever a negation
// makes it unclear what is asked. Words between the request and the verb are dropped: "Нужно
// срочно обновить конфиг" gives "обновить конфиг".
std::optional<std::string> _explicit_task_text_from_evidence(std::string_view evidence_text) {
    static const Pattern request(R"(\b(?:надо|нужно|необходимо|следует|давайте|прошу)\b)",
                                 Pattern::ignore_case);
    static const Pattern action(R"(\b(?:[A-Za-z]{3,}(?:ate|ize|ify)|[А-Яа-яЁё]{3,}(?:ть|ти|чь))\b)",
                                Pattern::ignore_case);
    static const Pattern stop(R"(\bнет\s+подожди\b|\b(?:подожди|постой|но|однако|кто|как|когда|почему)\b)",
                              Pattern::ignore_case);
    constexpr std::string_view TAIL_ENDS = " ,:;.-";
    const std::string collapsed = _collapse_repeated_words(evidence_text);
    const auto marker = request.search(collapsed);
    if (!marker) return std::nullopt;
    // The views below all point into `collapsed`, so the result has to be copied into a string
    // before returning.
    const std::string_view text(collapsed);
    // The range includes the request word, so "не нужно обновлять" yields nothing.
    if (ne_word().found_in(text.substr(0, marker->end))) return std::nullopt;
    const std::string_view tail = internal::strip_ascii(text.substr(marker->end), TAIL_ENDS);
    const auto verb = action.search(tail);
    if (!verb) return std::nullopt;
    // With a "не" anywhere and several action verbs, it is unclear which verb is negated, so no
    // task is built.
    if (ne_word().found_in(text) && action.find_all(text).size() > 1) return std::nullopt;
    // Catches a negation between request and verb, as in "нужно не обновлять".
    if (ne_word().found_in(tail.substr(0, verb->begin))) return std::nullopt;
    std::string_view candidate = tail.substr(verb->begin);
    // Cuts at the first word that starts an objection, a pause or a question, then strips again
    // because the cut can leave a blank or comma at the end.
    if (const auto cut = stop.search(candidate)) candidate = candidate.substr(0, cut->begin);
    candidate = internal::strip_ascii(candidate, TAIL_ENDS);
    if (core::code_point_count(candidate) < 3) return std::nullopt;
    return std::string(internal::first_code_points(candidate, SUMMARY_MAX_FACT_TEXT_CHARS));
}

bool _raw_grounded_facts_are_smalltalk(const Json& raw_facts, const UtteranceTextMap& utterance_text_by_id) {
    if (!raw_facts.is_array() || raw_facts.empty()) return false;
    for (const Json& fact : raw_facts) {
        if (!fact.is_object()) return false;
        // Joins the fact's text, its quotes and the full utterances they name, with blanks between
        // them so that word boundaries survive.
        std::string joined = fact.contains("text") ? as_text(fact.at("text")) : std::string();
        if (fact.contains("evidence") && fact.at("evidence").is_array()) {
            for (const Json& item : fact.at("evidence")) {
                if (!item.is_object()) continue;
                joined += ' ';
                joined += item.contains("quote") ? as_text(item.at("quote")) : std::string();
                if (item.contains("utterance_id")) {
                    const auto known = utterance_text_by_id.find(as_text(item.at("utterance_id")));
                    if (known != utterance_text_by_id.end()) {
                        joined += ' ';
                        // The whole utterance is added, not just the quote, so a work word
                        // elsewhere in it keeps the fact from being dismissed as small talk.
                        joined += known->second;
                    }
                }
            }
        }
        if (!is_smalltalk_text(joined)) return false;
    }
    return true;
}

// Cheap checks of shape come first, then the quotes, then the comparison of the text with the
// focused piece. The text may be replaced on the way, so the final checks must stay after the
// repair.
std::optional<GroundedSummaryFact> _validated_grounded_fact(
    const Json& raw_fact, const UtteranceTextMap& utterance_text_by_id,
    const UtteranceSpeakerMap& utterance_speaker_by_id) {
    if (!has_exactly_keys(raw_fact, {"text", "type", "owner", "deadline", "evidence"})) return std::nullopt;
    const Json& type = raw_fact.at("type");
    if (!type.is_string() || std::find(SUMMARY_GROUNDED_FACT_TYPES.begin(), SUMMARY_GROUNDED_FACT_TYPES.end(),
                                       type.get<std::string>()) == SUMMARY_GROUNDED_FACT_TYPES.end()) {
        return std::nullopt;
    }
    std::optional<std::string> text = _clean_grounded_field(raw_fact.at("text"), SUMMARY_MAX_FACT_TEXT_CHARS);
    if (!text || !raw_fact.at("evidence").is_array()) return std::nullopt;
    text = _collapse_repeated_words(*text);
    // The small-talk test expects an array, hence the wrapping. It reads the raw fact, before any
    // quote has been verified.
    if (_raw_grounded_facts_are_smalltalk(Json::array({raw_fact}), utterance_text_by_id)) return std::nullopt;

    std::vector<SummaryEvidence> evidence;
    std::vector<EvidenceSource> sources;
    const Json& items = raw_fact.at("evidence");
    // The limit counts the items looked at, not those accepted. A bad item is skipped alone, and
    // the fact survives as long as one quote is left.
    for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(SUMMARY_MAX_EVIDENCE_PER_FACT);
         ++i) {
        const Json& item = items.at(i);
        if (!has_exactly_keys(item, {"utterance_id", "quote"})) continue;
        const auto quote = _clean_grounded_field(item.at("quote"), SUMMARY_MAX_EVIDENCE_QUOTE_CHARS);
        if (!quote) continue;
        const std::string id = as_text(item.at("utterance_id"));
        const auto record = utterance_text_by_id.find(id);
        if (record == utterance_text_by_id.end()) continue;
        // The quote must occur in the very utterance it names; the same words in another record
        // don't count.
        if (!internal::occurs_normalized(*quote, record->second) || _looks_like_prompt_injection(*quote))
            continue;
        evidence.push_back({.utterance_id = id, .quote = *quote});
        const auto speaker = utterance_speaker_by_id.find(id);
        // Without a known speaker the quote still counts; it just adds no name to the support.
        sources.emplace_back(*quote, speaker == utterance_speaker_by_id.end()
                                         ? std::nullopt
                                         : std::optional<std::string>(speaker->second));
    }
    if (evidence.empty()) return std::nullopt;

    const auto [focused, speaker] = _focused_evidence_for_fact(*text, sources);
    // The speaker's name joins the support so that "Иван обновит конфиг" can rest on Иван saying
    // "Я обновлю конфиг". Polarity is judged on the piece alone.
    const std::string support(core::strip_blanks(speaker ? focused + " " + *speaker : focused));
    const std::optional<std::string> fact_type =
        _normalized_grounded_fact_type(type.get<std::string>(), focused);
    std::string polarity_evidence = focused;
    // Only tasks get a second chance: when the model's wording disagrees in polarity, it is
    // replaced by the task read from the evidence itself.
    if (fact_type == "task" && !_fact_polarity_is_supported(*text, focused)) {
        if (auto repaired = _explicit_task_text_from_evidence(focused)) {
            // The copy must come before the move below. From here the polarity check compares the
            // repaired text with itself, as it was cut from the focused piece.
            text = *repaired;
            polarity_evidence = std::move(*repaired);
        }
    }
    // Judges the final text, repaired or not, and also rejects a fact for which no type could be
    // settled.
    if (!fact_type || _looks_like_prompt_injection(*text) || !_fact_text_is_supported(*text, support) ||
        !_fact_polarity_is_supported(*text, polarity_evidence)) {
        return std::nullopt;
    }
    // Carries all accepted quotes, not only the one holding the focused piece.
    GroundedSummaryFact fact{.fact_type = *fact_type, .text = *text, .evidence = std::move(evidence)};
    fact.status = _grounded_fact_status(*fact_type, focused);
    // Owner and deadline are set for tasks alone; for other types the model's values are ignored.
    if (*fact_type == "task") {
        fact.owner = _task_owner_from_evidence(raw_fact.at("owner"), focused, speaker);
        fact.deadline = _deadline_from_evidence(focused);
        // The deadline found in the evidence wins; the model's own is used only when none was
        // found, and only if it occurs in the focused piece.
        if (!fact.deadline)
            fact.deadline = _validated_optional_grounded_field(raw_fact.at("deadline"), focused);
    }
    return fact;
}

std::vector<GroundedSummaryFact> validated_grounded_facts(
    const Json& raw_facts, const UtteranceTextMap& utterance_text_by_id,
    const UtteranceSpeakerMap& utterance_speaker_by_id) {
    std::vector<GroundedSummaryFact> facts;
    if (!raw_facts.is_array()) return facts;
    for (const Json& raw : raw_facts) {
        // Accepted facts keep their order, and equal facts are not merged here.
        if (auto fact = _validated_grounded_fact(raw, utterance_text_by_id, utterance_speaker_by_id)) {
            facts.push_back(std::move(*fact));
        }
    }
    return facts;
}

std::vector<GroundedSummaryFact> parse_grounded_facts(std::string_view response_text,
                                                      const UtteranceTextMap& utterance_text_by_id,
                                                      const UtteranceSpeakerMap& utterance_speaker_by_id) {
    const std::optional<Json> raw_facts = _parse_grounded_fact_payload(response_text);
    // An unreadable answer and an answer whose facts were all rejected both give an empty list, so
    // the result alone can't tell them apart.
    if (!raw_facts) return {};
    return validated_grounded_facts(*raw_facts, utterance_text_by_id, utterance_speaker_by_id);
}

}  // namespace tindrel::summaries
