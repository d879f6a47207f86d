#pragma once

// The check of a model's facts against the transcript: a fact is kept only when its shape is
// exact, a quote of it occurs in the quoted utterance, its words, numbers, names and negations are
// backed by that quote, and nothing in it speaks to the model. Rejection is silent.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "summaries/grounded_fact.h"

namespace tindrel::summaries {

// Record id -> the record's whole text, and record id -> its speaker.
using UtteranceTextMap = std::unordered_map<std::string, std::string>;
using UtteranceSpeakerMap = std::unordered_map<std::string, std::string>;

// One evidence quote and the speaker of its record (absent when unknown).
using EvidenceSource = std::pair<std::string, std::optional<std::string>>;

// The accepted facts of one answer, in the answer's order; an answer that fails the structural
// check gives none.
std::vector<GroundedSummaryFact> parse_grounded_facts(
    std::string_view response_text, const UtteranceTextMap& utterance_text_by_id,
    const UtteranceSpeakerMap& utterance_speaker_by_id = {});

// The accepted facts of raw facts already parsed.
std::vector<GroundedSummaryFact> validated_grounded_facts(const nlohmann::ordered_json& raw_facts,
                                                          const UtteranceTextMap& utterance_text_by_id,
                                                          const UtteranceSpeakerMap& utterance_speaker_by_id);

std::optional<GroundedSummaryFact> _validated_grounded_fact(
    const nlohmann::ordered_json& raw_fact, const UtteranceTextMap& utterance_text_by_id,
    const UtteranceSpeakerMap& utterance_speaker_by_id);

// Whether every raw fact (an array) talks only about greetings and leisure; an empty list is not.
bool _raw_grounded_facts_are_smalltalk(const nlohmann::ordered_json& raw_facts,
                                       const UtteranceTextMap& utterance_text_by_id);

// The piece of the evidence that best matches the fact text, and its speaker.
EvidenceSource _focused_evidence_for_fact(std::string_view fact_text,
                                          const std::vector<EvidenceSource>& evidence_sources);

bool _looks_like_prompt_injection(std::string_view value);
bool _fact_text_is_supported(std::string_view text, std::string_view evidence_text);
bool _fact_polarity_is_supported(std::string_view text, std::string_view evidence_text);
bool _implicit_ne_prefix_is_inverted(std::string_view first, std::string_view second);
// The task a request in the evidence names ("Нужно обновить конфиг, но …" gives "обновить
// конфиг"), or absent.
std::optional<std::string> _explicit_task_text_from_evidence(std::string_view evidence_text);

}  // namespace tindrel::summaries
