#pragma once

// How one context size is divided into prompt, answer and a safety margin; the readers of a
// job's generation options; the fit check every backend makes before it generates; and the
// conservative token count of a backend that cannot count itself.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "summaries/summary_constants.h"
#include "summaries/summary_records.h"

namespace tindrel::summaries {

// The output budget of one engine step.
struct SummaryStageBudget {
    int max_output_tokens = SUMMARY_EXTRACT_MAX_TOKENS;

    bool operator==(const SummaryStageBudget&) const = default;
};

struct SummaryContextPolicy {
    int context_tokens = SUMMARY_CONTEXT_TOKENS;
    int safety_tokens = SUMMARY_CONTEXT_SAFETY_TOKENS;
    SummaryStageBudget extract{};

    // The largest prompt that may be sent for a step: context - safety - the step's output
    // budget. The engine has one step, "extract".
    int max_prompt_tokens(std::string_view stage = "extract") const;

    bool operator==(const SummaryContextPolicy&) const = default;
};

// The policy of a context size given as any JSON value (normalised as the settings do: a
// boolean, null or a non-number gives 8192, a fraction is cut, the size clamped to
// 6144..32768): safety = size // 32 in 128..1024, output = size * 5 // 64 in 320..1280.
SummaryContextPolicy summary_context_policy(const nlohmann::json& value = SUMMARY_CONTEXT_TOKENS);

// The policy of the options' "context_tokens" (8192 when the options or the key are absent).
SummaryContextPolicy _summary_context_policy_from_options(const GenerationOptions& options);

// The output budget of one call: the options' "max_tokens" clamped to 1..max(1, upper_bound);
// min(upper bound, 640) when the key is absent, null or not a whole number.
int _summary_max_tokens(const GenerationOptions& options, int upper_bound = SUMMARY_DEFAULT_MAX_TOKENS);

// Throws std::runtime_error "Промпт саммери не помещается в контекст: P + O + S > C токенов."
// when prompt + output + safety exceed the context; equality fits.
void _validate_summary_context(long long prompt_tokens, long long max_output_tokens,
                               long long context_tokens = SUMMARY_CONTEXT_TOKENS,
                               long long safety_tokens = SUMMARY_CONTEXT_SAFETY_TOKENS);

// The prompt wrapped with the system instruction, for models without a chat template:
// system prompt, "\n\nЗадание:\n", the prompt, "\n\nОтвет:".
std::string _raw_instruction_prompt(std::string_view prompt);

// An upper estimate of a prompt's tokens: the UTF-8 bytes of the wrapped prompt plus 128.
long long conservative_summary_prompt_tokens(std::string_view prompt);

}  // namespace tindrel::summaries
