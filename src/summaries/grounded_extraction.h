#pragma once

// What the model is asked for one chunk of input records: the extraction prompt with its JSON
// block of utterances, the prompt of a second attempt, the response schema and the sampling
// options; and the structural check of an answer.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "summaries/context_budget.h"
#include "summaries/input_records.h"
#include "summaries/summary_records.h"

namespace tindrel::summaries {

// Failure reasons of one attempt, named in the prompt of the second.
inline constexpr std::string_view SUMMARY_FAILURE_CUT_OFF = "ответ оборван по лимиту";
inline constexpr std::string_view SUMMARY_FAILURE_BAD_JSON = "некорректный JSON";
inline constexpr std::string_view SUMMARY_FAILURE_UNSUPPORTED = "факты не подтверждаются цитатами";

// The stage that fact-extraction answers carry.
inline constexpr std::string_view SUMMARY_EXTRACT_STAGE = "extract-grounded";

// The JSON schema of an extraction answer, keys in their fixed order.
const nlohmann::ordered_json& SUMMARY_GROUNDED_FACT_SCHEMA();

// The thirteen lines of the extraction prompt of a chunk, without a final line break.
std::string build_grounded_extract_prompt(const SummaryChunk& records);

// The utterances of a chunk as one compact JSON object ({"utterances":[{"id",...}]}),
// non-ASCII characters as they are.
std::string grounded_transcript_json(const SummaryChunk& records);

// The extraction prompt followed by a blank line and the feedback naming the first failure.
std::string build_grounded_retry_prompt(const SummaryChunk& records, std::string_view failure);

// The job's options with the extraction's output budget, context, safety margin, fixed sampling
// and the response schema set; every other option passes through.
GenerationOptions _grounded_extract_options(const GenerationOptions& options,
                                            const SummaryContextPolicy& policy);

// The raw facts of an answer (thinking blocks and a ```json fence removed): absent unless the
// answer is an object whose only key "facts" holds an array of at most eight elements.
std::optional<nlohmann::ordered_json> _parse_grounded_fact_payload(std::string_view response_text);

}  // namespace tindrel::summaries
