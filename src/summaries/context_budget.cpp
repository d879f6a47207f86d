/*
 * Splits one context size into prompt, answer and safety shares, and reads the two job options
 * that affect the split. The policy built from the options gives the prompt limit, and the fit
 * check repeats the same sum with measured token counts. Bad or absent options lead to defaults,
 * while a prompt that does not fit throws.
 */
#include "summaries/context_budget.h"

#include <algorithm>

#include "core/lenient.h"
#include "settings/summary_catalog.h"

namespace tindrel::summaries {

namespace {

constexpr long long CONSERVATIVE_EXTRA_TOKENS = 128;

}  // namespace

// The stage is ignored, so any name gives the same limit. For 8192 tokens: 8192 - 256 - 640 =
// 7296.
int SummaryContextPolicy::max_prompt_tokens(std::string_view /*stage*/) const {
    return context_tokens - safety_tokens - extract.max_output_tokens;
}

SummaryContextPolicy summary_context_policy(const nlohmann::json& value) {
    const int context = settings::normalize_summary_context_tokens(value);
    // At 32768 the output share would be 2560 and is held at 1280, leaving 30464 tokens for the
    // prompt.
    return SummaryContextPolicy{
        .context_tokens = context,
        .safety_tokens =
            std::clamp(context / 32, SUMMARY_MIN_CONTEXT_SAFETY_TOKENS, SUMMARY_MAX_CONTEXT_SAFETY_TOKENS),
        .extract = {.max_output_tokens = std::clamp(context * 5 / 64, SUMMARY_MIN_EXTRACT_MAX_TOKENS,
                                                    SUMMARY_MAX_EXTRACT_MAX_TOKENS)},
    };
}

SummaryContextPolicy _summary_context_policy_from_options(const GenerationOptions& options) {
    if (!options.is_object() || !options.contains("context_tokens")) return summary_context_policy();
    return summary_context_policy(nlohmann::json(options.at("context_tokens")));
}

int _summary_max_tokens(const GenerationOptions& options, int upper_bound) {
    // A zero or negative bound becomes 1, which keeps the clamp's range below valid.
    const int upper = std::max(1, upper_bound);
    const int fallback = std::min(upper, SUMMARY_DEFAULT_MAX_TOKENS);
    if (!options.is_object() || !options.contains("max_tokens")) return fallback;
    const auto& value = options.at("max_tokens");
    if (value.is_null()) return fallback;
    const auto number = core::int_or_none(value);
    if (!number) return fallback;
    // Clamping in long long comes before the cast, so a huge number cannot wrap: with a bound of
    // 640, 5000000000 gives 640 and -3 gives 1.
    return static_cast<int>(std::clamp<long long>(*number, 1, upper));
}

void _validate_summary_context(long long prompt_tokens, long long max_output_tokens, long long context_tokens,
                               long long safety_tokens) {
    if (prompt_tokens + max_output_tokens + safety_tokens <= context_tokens) return;
    throw std::runtime_error("Промпт саммери не помещается в контекст: " + std::to_string(prompt_tokens) +
                             " + " + std::to_string(max_output_tokens) + " + " +
                             std::to_string(safety_tokens) + " > " + std::to_string(context_tokens) +
                             " токенов.");
}

std::string _raw_instruction_prompt(std::string_view prompt) {
    std::string wrapped(SUMMARY_SYSTEM_PROMPT);
    wrapped += "\n\nЗадание:\n";
    wrapped += prompt;
    wrapped += "\n\nОтвет:";
    return wrapped;
}

long long conservative_summary_prompt_tokens(std::string_view prompt) {
    // size() counts bytes, so a Cyrillic letter adds two.
    return static_cast<long long>(_raw_instruction_prompt(prompt).size()) + CONSERVATIVE_EXTRA_TOKENS;
}

}  // namespace tindrel::summaries
