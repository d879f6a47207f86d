#pragma once

// The seven settings records. Each is a plain value; normalized() maps every out-of-range or
// unrecognised value to its default.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/settings_values.h"
#include "settings/summary_catalog.h"
#include "settings/summary_constants.h"

namespace tindrel::settings {

// max(1, the number of logical processors, or 1 when it cannot be learnt).
int cpu_worker_limit();

struct TranscriptionSettings {
    std::string model_size = "parakeet";
    std::string live_model_size = "turbo";
    std::string device_mode = std::string(DEVICE_AUTO);
    std::optional<int> device_index;  // kept only with device_mode "cuda"
    std::optional<int> worker_limit;  // absent: automatic
    std::string diarization_backend = std::string(DIARIZATION_COMMUNITY);

    TranscriptionSettings normalized() const;
    bool operator==(const TranscriptionSettings&) const = default;
};

struct ModelDownloadSettings {
    std::string route_mode = std::string(DEFAULT_HF_ROUTE_MODE);
    std::string profile = std::string(DEFAULT_HF_DOWNLOAD_PROFILE);

    ModelDownloadSettings normalized() const;
    bool operator==(const ModelDownloadSettings&) const = default;
};

struct UiSettings {
    int dialog_sidebar_width = DEFAULT_DIALOG_SIDEBAR_WIDTH;
    std::string theme_mode = std::string(THEME_SYSTEM);
    std::string language_mode = std::string(LANGUAGE_SYSTEM);

    UiSettings normalized() const;
    bool operator==(const UiSettings&) const = default;
};

struct ProcessingSettings {
    std::string location = std::string(PROCESSING_LOCAL);

    ProcessingSettings normalized() const;
    bool operator==(const ProcessingSettings&) const = default;
};

struct ChatExportSettings {
    std::string export_format = std::string(DEFAULT_EXPORT_FORMAT);
    std::string time_format = std::string(DEFAULT_EXPORT_TIME_FORMAT);
    std::string speaker_mode = std::string(DEFAULT_EXPORT_SPEAKER_MODE);
    std::optional<std::vector<std::string>> export_formats;

    ChatExportSettings normalized() const;
    bool operator==(const ChatExportSettings&) const = default;
};

struct SummaryExportSettings {
    std::string export_format = std::string(DEFAULT_SUMMARY_EXPORT_FORMAT);
    std::optional<std::vector<std::string>> export_formats;

    SummaryExportSettings normalized() const;
    bool operator==(const SummaryExportSettings&) const = default;
};

struct SummarySettings {
    std::string backend = std::string(SUMMARY_BACKEND_AUTO);
    std::string model_name = std::string(SUMMARY_MODEL_AUTO);
    std::string device_mode = std::string(DEVICE_AUTO);
    std::optional<int> device_index;  // kept only with device_mode "cuda"
    std::optional<std::string> local_gguf_path;
    std::string api_provider = std::string(DEFAULT_SUMMARY_API_PROVIDER);
    std::optional<SummaryApiProfileMap> api_profiles;  // normalised: all five presets, in order
    int context_tokens = SUMMARY_CONTEXT_TOKENS;

    // Providers whose API key could not be read at load (the credential store did not answer
    // and the file held none). Their empty key means "unknown", not "cleared": a save leaves
    // their credential store entries alone. Filled by the load; kept by copies and normalized();
    // with_api_key() drops a provider once a key is given for it.
    std::set<std::string> unread_api_keys;

    SummarySettings normalized() const;
    // A copy whose profile of `provider_id` (an id that names no preset counts as "openai")
    // holds `key`. A non-empty key makes that provider's key known, so clearing it later
    // deletes the stored entry; an empty key for a provider whose key was never read keeps it
    // unknown. Change keys through this, not through the profiles directly.
    SummarySettings with_api_key(std::string_view provider_id, std::string_view key) const;
    // The normalised profile of api_provider, or that provider's default profile.
    SummaryApiProfile active_api_profile() const;
    bool operator==(const SummarySettings&) const = default;
};

// The profile rule: the five default profiles, each replaced in the given order by the
// normalised profile of the key's provider (a key that names no preset counts as "openai").
SummaryApiProfileMap normalize_summary_api_profiles(const std::optional<SummaryApiProfileMap>& profiles);

// The model-name rule: "auto", "none" and "" (after trimming) give "auto"; any other name the
// catalogue entry that summary_model_by_name finds for it.
std::string normalize_summary_model_name(std::string_view name);

// The model-file rule: trimmed; empty, or a last component without a ".gguf" extension (any
// letter case), gives absent.
std::optional<std::string> normalize_local_gguf_path(const std::optional<std::string>& path);

// The format-list rule shared by both export records; returns the list, never empty.
std::vector<std::string> normalize_export_formats(std::string_view export_format,
                                                  const std::optional<std::vector<std::string>>& formats);

}  // namespace tindrel::settings
