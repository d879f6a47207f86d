// The OpenAI-compatible provider presets and one provider's user settings.

#include <algorithm>

#include "core/lenient.h"
#include "core/numbers.h"
#include "core/text.h"
#include "settings/summary_catalog.h"
#include "settings/summary_constants.h"

namespace tindrel::settings {

using namespace tindrel::core;

namespace {

// Returns an owned copy, so the result doesn't depend on the lifetime of the text passed in.
std::string trimmed(std::string_view text) {
    return std::string(strip_blanks(text));
}

// Takes a long long so that a number read from JSON is bounded before it is narrowed: 5000000000
// becomes 240000 instead of overflowing int.
int clamp_budget(long long value) {
    return static_cast<int>(std::clamp<long long>(value, SUMMARY_API_MIN_CONTEXT_BUDGET_CHARS,
                                                  SUMMARY_API_MAX_CONTEXT_BUDGET_CHARS));
}

}  // namespace

// The list is built on the first call and lives until the program ends, so references to its
// entries can be held without copying. Its order is also the order of the default profile map.
const std::vector<SummaryApiProviderSpec>& summary_api_provider_specs() {
    static const std::vector<SummaryApiProviderSpec> specs{
        {"openai", "OpenAI / ChatGPT", "https://api.openai.com/v1", "gpt-4o-mini", 64000},
        {"deepseek", "DeepSeek", "https://api.deepseek.com", "deepseek-chat", 64000},
        {"xai", "Grok / xAI", "https://api.x.ai/v1", "grok-3-mini", 64000},
        {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "openai/gpt-4o-mini", 64000},
        // A placeholder for the user to replace with their own service's address.
        {"custom", "Custom OpenAI-compatible", "https://api.example.com/v1", "model-name", 48000},
    };
    return specs;
}

const SummaryApiProviderSpec& summary_api_provider_by_id(std::optional<std::string_view> provider_id) {
    // Absent and empty ids are replaced before the lookup, and " DeepSeek " finds "deepseek". An
    // id made only of blanks trims to nothing, matches no preset and reaches the fallback below.
    const std::string id =
        core::unicode_lower(trimmed(provider_id && !provider_id->empty() ? *provider_id : DEFAULT_SUMMARY_API_PROVIDER));
    const auto& specs = summary_api_provider_specs();
    for (const auto& spec : specs) {
        if (spec.provider_id == id) return spec;
    }
    for (const auto& spec : specs) {
        if (spec.provider_id == DEFAULT_SUMMARY_API_PROVIDER) return spec;
    }
    // Needs a non-empty list. It is reached only if no preset carries the default id.
    return specs.front();
}

SummaryApiProfile SummaryApiProfile::normalized() const {
    // Resolved first, because the empty fields below are filled from this preset. An unknown
    // provider therefore takes both the id and the missing values of the fallback preset.
    const auto& preset = summary_api_provider_by_id(provider);
    SummaryApiProfile out;
    out.provider = preset.provider_id;
    out.base_url = trimmed(base_url.empty() ? preset.base_url : base_url);
    while (!out.base_url.empty() && out.base_url.back() == '/') out.base_url.pop_back();
    out.model = trimmed(model.empty() ? preset.default_model : model);
    out.api_key = trimmed(api_key);
    // The budget has no "unset" value here: 0 is raised to the minimum of 8000, not replaced by
    // the preset's budget.
    out.context_budget_chars = clamp_budget(context_budget_chars);
    return out;
}

// Normalising first means that an empty model is recorded under the preset's default model, never
// as a bare "openai:".
std::string SummaryApiProfile::storage_model_name() const {
    const SummaryApiProfile profile = normalized();
    return profile.provider + ":" + profile.model;
}

std::string SummaryApiProfile::display_label() const {
    const SummaryApiProfile profile = normalized();
    return "API \u00b7 " + summary_api_provider_by_id(profile.provider).label + " \u00b7 " + profile.model;
}

// The provider id is left out as well as the key, so whoever stores this object has to keep the id
// beside it; summary_api_profile_from_mapping takes it as a separate argument.
nlohmann::json SummaryApiProfile::to_json() const {
    const SummaryApiProfile profile = normalized();
    return nlohmann::json{{"base_url", profile.base_url},
                          {"model", profile.model},
                          {"context_budget_chars", profile.context_budget_chars}};
}

// The presets are copied without a call to normalized(), so the table itself has to be in normal
// form: no trailing slash on a base URL and budgets within 8000..240000.
SummaryApiProfileMap summary_api_default_profiles() {
    SummaryApiProfileMap profiles;
    for (const auto& spec : summary_api_provider_specs()) {
        profiles.emplace_back(spec.provider_id,
                              SummaryApiProfile{spec.provider_id, spec.base_url, spec.default_model, "",
                                                spec.context_budget_chars});
    }
    return profiles;
}

// Compares ids exactly, unlike summary_api_provider_by_id, so pass an id that is already resolved.
// The pointer refers into the caller's map and is valid only until that map is changed or
// destroyed.
const SummaryApiProfile* find_summary_api_profile(const SummaryApiProfileMap& profiles,
                                                  std::string_view provider_id) {
    for (const auto& [id, profile] : profiles) {
        if (id == provider_id) return &profile;
    }
    return nullptr;
}

SummaryApiProfile summary_api_profile_from_mapping(std::optional<std::string_view> provider_id,
                                                   const nlohmann::ordered_json& payload) {
    const auto& preset = summary_api_provider_by_id(provider_id);
    // Starts from the preset and lets the payload override single fields, so a field that is
    // missing or unreadable keeps the preset's value.
    SummaryApiProfile profile{preset.provider_id, preset.base_url, preset.default_model, "",
                              preset.context_budget_chars};
    if (!payload.is_object()) return profile.normalized();
    // Treats a missing member and one that text_or_none gives nothing for alike. An empty base URL
    // or model that does get through is replaced by the preset's in normalized().
    const auto field = [&](const char* key) -> std::optional<std::string> {
        const auto it = payload.find(key);
        return it == payload.end() ? std::nullopt : text_or_none(*it);
    };
    if (auto base_url = field("base_url")) profile.base_url = *base_url;
    if (auto model = field("model")) profile.model = *model;
    if (auto key = field("api_key")) profile.api_key = *key;
    if (const auto it = payload.find("context_budget_chars"); it != payload.end()) {
        const auto budget = int_or_none(*it);
        // Zero counts as "not set" and keeps the preset's budget, 48000 for "custom". Other
        // numbers are clamped, so 500 and -5 both become 8000.
        if (budget && *budget != 0) profile.context_budget_chars = clamp_budget(*budget);
    }
    return profile.normalized();
}

SummaryApiProfile summary_api_profile_from_mapping(std::optional<std::string_view> provider_id,
                                                   const nlohmann::json& payload) {
    // The explicit conversion selects the ordered_json overload; passing payload unchanged would
    // call this same function without end.
    return summary_api_profile_from_mapping(provider_id, nlohmann::ordered_json(payload));
}

int normalize_summary_context_tokens(const nlohmann::json& value) {
    // Booleans are turned away before the conversion, so true can't be taken for the number 1.
    if (value.is_boolean()) return SUMMARY_CONTEXT_TOKENS;
    const auto number = int_or_none(value);
    if (!number) return SUMMARY_CONTEXT_TOKENS;
    // Clamped as long long first, so that a huge number ends at the maximum instead of wrapping in
    // the cast to int.
    return static_cast<int>(
        std::clamp<long long>(*number, SUMMARY_MIN_CONTEXT_TOKENS, SUMMARY_MAX_CONTEXT_TOKENS));
}

}  // namespace tindrel::settings
