#pragma once

// From the validated facts of all chunks to the facts of the summary, without another model
// call: task deadlines looked for in the neighbouring utterances, duplicates merged, the facts put
// in dialog order, tasks that describe one piece of work joined, redundant questions, superseded
// decisions and shadowed topics dropped, and each type capped (the latest facts win).

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "summaries/fact_validation.h"
#include "summaries/grounded_fact.h"

namespace tindrel::summaries {

using TokenSet = std::unordered_set<std::string>;

// Facts of the same length and order; a task without a deadline takes one from the utterance
// right before or after its evidence when a clause there names its work and a deadline.
std::vector<GroundedSummaryFact> _enrich_task_deadlines_from_adjacent_context(
    std::vector<GroundedSummaryFact> facts, const UtteranceTextMap& utterance_text_by_id);

// The summary's facts in dialog order: at most 6 topics and 5 of each other type.
std::vector<GroundedSummaryFact> merge_grounded_facts(const std::vector<GroundedSummaryFact>& facts);

// The steps of the merge, each over the list in its current order.
std::vector<GroundedSummaryFact> _merge_complementary_task_facts(
    const std::vector<GroundedSummaryFact>& facts);
bool _task_facts_are_complementary(const GroundedSummaryFact& first, const GroundedSummaryFact& second);
std::vector<GroundedSummaryFact> _drop_redundant_assignment_questions(
    const std::vector<GroundedSummaryFact>& facts);
std::vector<GroundedSummaryFact> _drop_explicitly_superseded_decisions(
    const std::vector<GroundedSummaryFact>& facts);
std::vector<GroundedSummaryFact> _drop_topics_shadowed_by_specific_facts(
    const std::vector<GroundedSummaryFact>& facts);

// The first clause of the text that names a deadline and the task's work, or absent.
std::optional<std::string> _deadline_task_quote(std::string_view text, const TokenSet& action_tokens,
                                                const TokenSet& detail_tokens);

// The digits at the end of each evidence id ("u000012" gives 12).
std::vector<long long> _numeric_evidence_ids(const GroundedSummaryFact& fact);
// The case-folded text with everything but a-z, 0-9, а-я and ё removed.
std::string _fact_fingerprint(const GroundedSummaryFact& fact);
bool _grounded_fact_slots_conflict(const GroundedSummaryFact& first, const GroundedSummaryFact& second);

TokenSet _task_merge_tokens(std::string_view text);
TokenSet _task_action_tokens(std::string_view text);
TokenSet _task_detail_tokens(const GroundedSummaryFact& fact);
TokenSet _context_task_detail_tokens(std::string_view text, const std::optional<std::string>& deadline);

}  // namespace tindrel::summaries
