/*
 * Finds a GGUF file already on disk for a catalogue entry, turns download progress into summary
 * progress and builds a model's hub addresses. Both finders take the same path: list files, filter
 * them by name, keep those that pass the integrity check against the entry's pinned values, then
 * let one shared ordering pick a single file. The folder finder filters by extension alone, while
 * the cache finder also asks for the entry's pinned name or patterns. No state is kept between
 * calls.
 */
#include "summaries/builtin_model_files.h"

#include <algorithm>
#include <regex>
#include <system_error>
#include <tuple>

#include "acquisition/download_engine.h"
#include "acquisition/hub_cache_files.h"
#include "acquisition/hub_client.h"
#include "acquisition/network_environment.h"
#include "core/byte_format.h"
#include "core/name_pattern.h"
#include "core/text.h"
#include "summaries/model_fit.h"

namespace tindrel::summaries {

namespace fs = std::filesystem;

namespace {

bool has_gguf_extension(std::string_view name) {
    return core::ascii_lower(name).ends_with(".gguf");
}

// Matches a part number such as "-00001-of-00003" anywhere in the name. The "of" is matched in
// lower case, so the caller has to pass a lower-cased name.
bool is_split_part(const std::string& lower_name) {
    static const std::regex split_marker("-[0-9]{5}-of-[0-9]{5}");
    return std::regex_search(lower_name, split_marker);
}

// Tuples compare from left to right and the smallest wins. "b-q4_k_m.gguf" gives {0, 0, name} and
// beats "a-q8_0.gguf" with {0, 1, name}; "a-q4_k_m-00001-of-00002.gguf" gives {1, 0, name} and
// loses to both.
std::tuple<int, int, std::string> preference_key(const std::string& path) {
    const std::string name = core::ascii_lower(fs::path(path).filename().string());
    const bool q4 = name.find("q4_k_m") != std::string::npos || name.find("q4-k-m") != std::string::npos;
    return {is_split_part(name) ? 1 : 0, q4 ? 0 : 1, name};
}

// An exception from the check counts as a failed check, so one unreadable file drops out of the
// candidates and the search goes on.
bool intact(const fs::path& path, const settings::SummaryModelSpec& spec) {
    const std::optional<std::int64_t> size =
        spec.gguf_size_bytes ? std::optional<std::int64_t>(*spec.gguf_size_bytes) : std::nullopt;
    try {
        return acquisition::model_file_matches_integrity(path, size, spec.gguf_sha256);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool _filename_matches_gguf_patterns(std::string_view filename, const std::vector<std::string>& patterns) {
    if (!has_gguf_extension(filename)) return false;
    if (core::ascii_lower(filename).find("mmproj") != std::string::npos) return false;
    const std::string name(filename);
    for (const auto& pattern : patterns) {
        try {
            // From the beginning of the name, as a match (not a search) does.
            if (std::regex_search(name, core::compile_name_pattern(pattern),
                                  std::regex_constants::match_continuous))
                return true;
        } catch (const std::regex_error&) {
            // A pattern std::regex cannot read matches nothing.
        }
    }
    return false;
}

std::optional<std::string> _choose_preferred_gguf(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    // The dereference needs a non-empty list, hence the check above. Of two paths with equal keys,
    // such as the same file name in two folders, the earlier one wins.
    return *std::min_element(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return preference_key(a) < preference_key(b);
    });
}

std::optional<std::string> _find_model_in_folder(const settings::SummaryModelSpec& spec,
                                                 const fs::path& model_root) {
    const fs::path folder = model_root / spec.slug();
    std::vector<std::string> candidates;
    std::error_code error;
    // The error-code forms keep a missing folder or a failed step from throwing: the loop ends and
    // the candidates found so far are still used. Subfolders are not entered.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        const fs::path& path = it->path();
        if (!fs::is_regular_file(path, ignored) || !has_gguf_extension(path.filename().string())) continue;
        if (intact(path, spec)) candidates.push_back(path.string());
    }
    return _choose_preferred_gguf(candidates);
}

std::optional<std::string> _find_model_in_huggingface_cache(const settings::SummaryModelSpec& spec,
                                                            const core::Environment& environment) {
    std::vector<std::string> candidates;
    // The try spans all the repositories, so an exception in one of them gives an absent result
    // even when candidates were already collected.
    try {
        const fs::path cache = acquisition::hub_cache_folder(environment);
        for (const auto& repo : spec.gguf_repos) {
            for (const acquisition::CachedHubFile& file : acquisition::cached_repo_files(cache, repo)) {
                const std::string name = file.path.filename().string();
                if (!has_gguf_extension(name)) continue;
                // The pinned name is compared exactly, case included, and is accepted without the
                // "mmproj" and pattern tests.
                const bool wanted = spec.manual_download_filename
                                        ? name == *spec.manual_download_filename ||
                                              _filename_matches_gguf_patterns(name, spec.gguf_file_patterns)
                                        : _filename_matches_gguf_patterns(name, spec.gguf_file_patterns);
                if (wanted && intact(file.path, spec)) candidates.push_back(file.path.string());
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;  // a cache that cannot be read holds nothing
    }
    return _choose_preferred_gguf(candidates);
}

SummaryProgress summary_download_progress(const acquisition::ModelDownloadProgress& progress,
                                          const std::string& label) {
    std::vector<std::string> parts;
    if (progress.detail && !progress.detail->empty()) parts.push_back(*progress.detail);
    if (progress.speed_bps) {
        // A negative speed is shown as zero.
        parts.push_back(core::format_bytes(static_cast<long long>(std::max(0.0, *progress.speed_bps))) +
                        "/s");
    }
    if (progress.eta_seconds) parts.push_back("осталось ~" + _format_duration(*progress.eta_seconds));
    if (progress.resumed_bytes > 0)
        parts.push_back("продолжено с " + core::format_bytes(progress.resumed_bytes));
    std::string detail;
    // The separator goes between parts: "a" and "b" give "a · b". With no parts the text stays
    // empty and the report gets no detail.
    for (const auto& part : parts) detail += (detail.empty() ? "" : " · ") + part;

    SummaryProgress report;
    report.stage =
        progress.stage == "cached" || progress.stage == "downloaded" ? "модель готова" : "скачивание модели";
    report.completed_units = progress.downloaded_bytes.value_or(0);
    report.total_units = progress.total_bytes;
    if (const auto percent = progress.percent()) report.percent = *percent;
    report.label = label;
    if (!detail.empty()) report.detail = detail;
    return report;
}

std::string summary_model_repository_url(std::string_view model_name) {
    const settings::SummaryModelSpec& spec = settings::summary_model_by_name(model_name);
    const std::string hub(acquisition::PUBLIC_HUB_ENDPOINT);
    if (spec.gguf_repos.empty()) return hub + "/models";
    return hub + "/" + spec.gguf_repos.front();
}

std::string summary_model_manual_download_url(std::string_view model_name) {
    const settings::SummaryModelSpec& spec = settings::summary_model_by_name(model_name);
    if (spec.gguf_repos.empty() || !spec.manual_download_filename)
        return summary_model_repository_url(model_name);
    // The request serves here just to carry the endpoint, repository and pinned revision into the
    // address builder; nothing is downloaded.
    acquisition::ModelDownloadRequest request;
    request.endpoint = std::string(acquisition::PUBLIC_HUB_ENDPOINT);
    request.repo_id = spec.gguf_repos.front();
    request.revision = spec.gguf_revision;
    return acquisition::huggingface_resolve_url(request, *spec.manual_download_filename) + "?download=true";
}

}  // namespace tindrel::summaries
