/*
 * Rebuilds settings records so that their fields hold values from the permitted sets and ranges.
 * Each normalized() leaves its source alone and fills a fresh record, so a field it doesn't copy
 * across falls back to its declared default. Choice fields go through one_of_or, and paths, export
 * lists, model names and API profiles have their own functions, some of which look things up in
 * the model catalogue and the provider presets. Order matters where one field depends on another:
 * the device mode is settled before the device index, and the format list before the single
 * format. with_api_key() edits a copy without normalising the rest, while active_api_profile()
 * normalises first.
 */
#include "settings/settings_records.h"

#include <algorithm>
#include <thread>

#include "core/constants.h"
#include "core/model_table.h"
#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::settings {

using namespace tindrel::core;

namespace {

// The comparison is exact, with no trimming or case folding, so "CUDA" is not found among the
// device modes. It serves both the constant arrays of string_view and the growing vector of
// strings in normalize_export_formats.
template <typename Values>
bool one_of(const Values& values, std::string_view value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The fallback is not checked against the set, so the caller must pass a value that belongs to it.
template <typename Values>
std::string one_of_or(const Values& values, const std::string& value, std::string_view fallback) {
    return one_of(values, value) ? value : std::string(fallback);
}

// Expects a mode that has already been through one_of_or. Mode "cuda" with index 1 keeps 1; "cuda"
// with -1, or "cpu" with 1, gives absent.
std::optional<int> cuda_index(const std::string& normalized_mode, const std::optional<int>& index) {
    if (normalized_mode != DEVICE_CUDA || !index || *index < 0) return std::nullopt;
    return index;
}

}  // namespace

int cpu_worker_limit() {
    // The standard lets this return 0 when the count is unknown, which the max below turns into 1.
    // The cap of 1 << 20 is applied while the value is still unsigned, so the cast to int cannot
    // overflow.
    const unsigned count = std::thread::hardware_concurrency();
    return std::max(1, static_cast<int>(std::min<unsigned>(count, 1u << 20)));
}

TranscriptionSettings TranscriptionSettings::normalized() const {
    TranscriptionSettings out;
    out.model_size = one_of_or(MODEL_CHOICES, model_size, DEFAULT_MODEL_SIZE);
    out.live_model_size = one_of_or(LIVE_MODEL_CHOICES, live_model_size, DEFAULT_LIVE_MODEL_SIZE);
    out.device_mode = one_of_or(DEVICE_MODES, device_mode, DEVICE_AUTO);
    // Reads the mode from out, not from this record: an unrecognised mode has just become "auto",
    // and its index must go with it.
    out.device_index = cuda_index(out.device_mode, device_index);
    // A limit below 1 leaves the field absent, which means automatic. With 8 logical processors a
    // stored 64 becomes 8, so the result can differ between machines.
    if (worker_limit && *worker_limit >= 1) out.worker_limit = std::min(*worker_limit, cpu_worker_limit());
    out.diarization_backend = one_of_or(DIARIZATION_BACKENDS, diarization_backend, DIARIZATION_COMMUNITY);
    return out;
}

ModelDownloadSettings ModelDownloadSettings::normalized() const {
    return ModelDownloadSettings{one_of_or(HF_ROUTE_MODES, route_mode, DEFAULT_HF_ROUTE_MODE),
                                 one_of_or(HF_DOWNLOAD_PROFILES, profile, DEFAULT_HF_DOWNLOAD_PROFILE)};
}

UiSettings UiSettings::normalized() const {
    // The values are matched to fields by position, so this list must follow the declaration order
    // in the struct.
    return UiSettings{
        std::clamp(dialog_sidebar_width, MIN_DIALOG_SIDEBAR_WIDTH, MAX_STORED_DIALOG_SIDEBAR_WIDTH),
        one_of_or(THEME_MODES, theme_mode, THEME_SYSTEM),
        one_of_or(LANGUAGE_MODES, language_mode, LANGUAGE_SYSTEM)};
}

ProcessingSettings ProcessingSettings::normalized() const {
    return ProcessingSettings{one_of_or(PROCESSING_LOCATIONS, location, PROCESSING_LOCAL)};
}

// Keeps the recognised formats in the order given, without duplicates, and uses the single format
// only when there is no list or nothing in it survives. For example "pdf" with {"docx", "xls",
// "docx"} gives {"docx"}, while "pdf" with {"xls"} gives {"pdf"}.
std::vector<std::string> normalize_export_formats(std::string_view export_format,
                                                  const std::optional<std::vector<std::string>>& formats) {
    const std::string single = one_of(EXPORT_FORMATS, export_format) ? std::string(export_format)
                                                                     : std::string(DEFAULT_EXPORT_FORMAT);
    const std::vector<std::string> given = formats ? *formats : std::vector<std::string>{single};
    std::vector<std::string> kept;
    for (const auto& format : given) {
        if (one_of(EXPORT_FORMATS, format) && !one_of(kept, format)) kept.push_back(format);
    }
    if (kept.empty()) kept.push_back(single);
    return kept;
}

ChatExportSettings ChatExportSettings::normalized() const {
    ChatExportSettings out;
    out.export_formats = normalize_export_formats(export_format, export_formats);
    // front() relies on the list never being empty. The list outranks the single format: "pdf"
    // stored beside {"md", "txt"} becomes "md".
    out.export_format = out.export_formats->front();
    out.time_format = one_of_or(EXPORT_TIME_FORMATS, time_format, DEFAULT_EXPORT_TIME_FORMAT);
    out.speaker_mode = one_of_or(EXPORT_SPEAKER_MODES, speaker_mode, DEFAULT_EXPORT_SPEAKER_MODE);
    return out;
}

SummaryExportSettings SummaryExportSettings::normalized() const {
    SummaryExportSettings out;
    out.export_formats = normalize_export_formats(export_format, export_formats);
    out.export_format = out.export_formats->front();
    return out;
}

// After trimming, names are matched exactly. A name that is neither special nor in the catalogue
// gives the catalogue's default entry rather than "auto", so "Auto" with a capital letter selects
// a concrete model.
std::string normalize_summary_model_name(std::string_view name) {
    const std::string_view trimmed = strip_blanks(name);
    if (trimmed.empty() || trimmed == SUMMARY_MODEL_AUTO || trimmed == "none")
        return std::string(SUMMARY_MODEL_AUTO);
    return summary_model_by_name(trimmed).name;
}

// Judges the path by its text alone; the file system is not consulted, so a path to a file that
// has since gone is kept.
std::optional<std::string> normalize_local_gguf_path(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    const std::string trimmed(strip_blanks(*path));
    // A view into trimmed, which therefore has to stay alive and unchanged until the checks are
    // done. Only the view is shortened, so the returned path keeps its trailing slashes.
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // "dir/a.gguf/" names a.gguf
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // The last dot decides: "a.b.GGUF" has the extension ".GGUF" and passes, while "model." has
    // nothing after its dot and is refused.
    const auto dot = name.rfind('.');
    // A name that only starts with a dot (".gguf") has no extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return std::nullopt;
    if (core::ascii_lower(name.substr(dot)) != ".gguf") return std::nullopt;
    return trimmed;
}

// Starts from the full set of presets and overwrites slots, so the result has one entry per preset
// in preset order whatever the input holds. Keys that resolve to the same preset share a slot and
// the last one wins, as with "openai" followed by an unknown id.
SummaryApiProfileMap normalize_summary_api_profiles(const std::optional<SummaryApiProfileMap>& profiles) {
    SummaryApiProfileMap result = summary_api_default_profiles();
    if (!profiles) return result;
    for (const auto& [key, profile] : *profiles) {
        const std::string provider = summary_api_provider_by_id(key).provider_id;
        SummaryApiProfile copy = profile;
        // The map key outranks the provider named inside the profile. Without this, normalized()
        // could fill empty fields from another preset and store them in this slot.
        copy.provider = provider;
        for (auto& [id, slot] : result) {
            if (id == provider) slot = copy.normalized();
        }
    }
    return result;
}

SummarySettings SummarySettings::normalized() const {
    SummarySettings out;
    out.backend = one_of_or(SUMMARY_BACKENDS, backend, SUMMARY_BACKEND_AUTO);
    out.model_name = normalize_summary_model_name(model_name);
    out.device_mode = one_of_or(DEVICE_MODES, device_mode, DEVICE_AUTO);
    out.device_index = cuda_index(out.device_mode, device_index);
    out.local_gguf_path = normalize_local_gguf_path(local_gguf_path);
    out.api_provider = summary_api_provider_by_id(api_provider).provider_id;
    out.api_profiles = normalize_summary_api_profiles(api_profiles);
    out.context_tokens = std::clamp(context_tokens, SUMMARY_MIN_CONTEXT_TOKENS, SUMMARY_MAX_CONTEXT_TOKENS);
    // out began with an empty set, so this has to be carried over explicitly or the record would
    // forget which keys are unknown.
    out.unread_api_keys = unread_api_keys;
    return out;
}

SummarySettings SummarySettings::with_api_key(std::string_view provider_id, std::string_view key) const {
    SummarySettings out = *this;
    // An absent map is filled with the presets first, so that the key has an entry to go into.
    if (!out.api_profiles) out.api_profiles = normalize_summary_api_profiles(std::nullopt);
    const std::string provider = summary_api_provider_by_id(provider_id).provider_id;
    bool found = false;
    for (auto& [id, profile] : *out.api_profiles) {
        // Map keys are resolved before comparing because this record may not be normalised. The
        // loop goes on after a match: several keys may mean the same provider, and normalisation
        // would later keep the last of them.
        if (summary_api_provider_by_id(id).provider_id != provider) continue;
        profile.api_key = std::string(key);
        found = true;
    }
    if (!found) {
        // A null payload gives the preset's default profile, to which only the key is then added.
        SummaryApiProfile profile = summary_api_profile_from_mapping(provider, nlohmann::json());
        profile.api_key = std::string(key);
        out.api_profiles->emplace_back(provider, std::move(profile));
    }
    // A key made only of blanks counts as empty here, in line with the trimming that
    // SummaryApiProfile::normalized() applies to it.
    if (!strip_blanks(key).empty()) out.unread_api_keys.erase(provider);
    return out;
}

SummaryApiProfile SummarySettings::active_api_profile() const {
    const SummarySettings settings = normalized();
    // normalized() has set api_profiles, so it can be dereferenced, and api_provider is a preset
    // id that has an entry there. The pointer refers into the local settings, hence the return by
    // value.
    if (const auto* profile = find_summary_api_profile(*settings.api_profiles, settings.api_provider)) {
        return *profile;
    }
    SummaryApiProfile fallback;
    fallback.provider = settings.api_provider;
    return fallback.normalized();
}

}  // namespace tindrel::settings
