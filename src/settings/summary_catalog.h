#pragma once

// The local summary model catalogue, the OpenAI-compatible provider presets, one provider's user
// settings, and the rule that bounds the summary context size.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tindrel::settings {

// One entry of the local model catalogue.
struct SummaryModelSpec {
    std::string name;  // catalogue id; also the value of the "summary_model_name" setting
    std::string label;
    std::string parameters;  // parameter count as shown ("4B")
    int complexity = 0;      // 1 (lightest) .. 9 (heaviest); the catalogue is in this order
    int estimated_memory_mb = 0;
    int recommended_vram_mb = 0;
    int input_budget_chars = 0;  // most transcript characters the model is given
    std::string ollama_name;
    std::vector<std::string> gguf_repos;  // in the order they are tried
    // The exact file of the first repository; when absent, the patterns choose the file.
    std::optional<std::string> manual_download_filename;
    std::vector<std::string> gguf_file_patterns{R"((?i).*q4[_-]k[_-]m.*\.gguf$)", R"((?i).*Q4_K_M.*\.gguf$)"};
    std::string gguf_revision = "main";
    std::optional<long long> gguf_size_bytes;
    std::optional<std::string> gguf_sha256;  // 64 lower-case hexadecimal digits

    // label, four blanks, parameters: the text of the settings dialog's model list.
    std::string combo_label() const;
    // The name with every run of characters other than ASCII letters, digits, "_", "." and "-"
    // made one "_", and "_" removed from both ends; names the model's folder.
    std::string slug() const;

    bool operator==(const SummaryModelSpec&) const = default;
};

// One preset of an OpenAI-compatible provider.
struct SummaryApiProviderSpec {
    std::string provider_id;
    std::string label;
    std::string base_url;
    std::string default_model;
    int context_budget_chars = 0;  // transcript characters one request may carry

    bool operator==(const SummaryApiProviderSpec&) const = default;
};

inline constexpr int SUMMARY_API_MIN_CONTEXT_BUDGET_CHARS = 8000;
inline constexpr int SUMMARY_API_MAX_CONTEXT_BUDGET_CHARS = 240000;

// The user's settings for one provider.
struct SummaryApiProfile {
    std::string provider = "openai";
    std::string base_url;
    std::string model;
    std::string api_key;
    int context_budget_chars = 48000;

    // The preset's id as provider; empty base URL and model taken from the preset, blanks
    // trimmed, trailing "/" removed from the base URL; the budget clamped to 8000..240000.
    SummaryApiProfile normalized() const;
    // "openai:gpt-4o-mini": the model name stored with API summaries.
    std::string storage_model_name() const;
    // "API · OpenAI / ChatGPT · gpt-4o-mini".
    std::string display_label() const;
    // {"base_url", "model", "context_budget_chars"} of the normalised profile; never the key,
    // which lives in the credential store.
    nlohmann::json to_json() const;

    bool operator==(const SummaryApiProfile&) const = default;
};

// Provider id -> profile, in preset order.
using SummaryApiProfileMap = std::vector<std::pair<std::string, SummaryApiProfile>>;

const std::vector<SummaryModelSpec>& summary_model_specs();
const std::vector<SummaryApiProviderSpec>& summary_api_provider_specs();

// The entry whose name equals `name` exactly; else the DEFAULT_SUMMARY_MODEL entry; else the first.
const SummaryModelSpec& summary_model_by_name(std::optional<std::string_view> name = std::nullopt);

// The id trimmed and lower-cased ("openai" when absent or empty); the preset with that id, else
// the "openai" preset, else the first.
const SummaryApiProviderSpec& summary_api_provider_by_id(std::optional<std::string_view> provider_id);

// Each preset's id, base URL, default model and budget with an empty key, in preset order.
SummaryApiProfileMap summary_api_default_profiles();

// The profile of `provider_id` in the map, or null.
const SummaryApiProfile* find_summary_api_profile(const SummaryApiProfileMap& profiles,
                                                  std::string_view provider_id);

// One provider's object of the settings file, read leniently; a payload that is not an object
// gives the preset's default profile. The result is normalised.
SummaryApiProfile summary_api_profile_from_mapping(std::optional<std::string_view> provider_id,
                                                   const nlohmann::ordered_json& payload);
SummaryApiProfile summary_api_profile_from_mapping(std::optional<std::string_view> provider_id,
                                                   const nlohmann::json& payload);

// Context size in tokens: a boolean or a value that does not convert to a whole number gives
// SUMMARY_CONTEXT_TOKENS; otherwise the number clamped to the min..max range.
// (An ordered_json value converts to this parameter type.)
int normalize_summary_context_tokens(const nlohmann::json& value);

}  // namespace tindrel::settings
