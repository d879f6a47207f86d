// Where a repository file is fetched from, and which of several listed files a request means.

#include <algorithm>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "acquisition/download_engine.h"
#include "acquisition/internal/url_encoding.h"
#include "acquisition/network_environment.h"
#include "core/name_pattern.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace {

std::string base_name(const std::string& repo_path) {
    const auto slash = repo_path.rfind('/');
    return slash == std::string::npos ? repo_path : repo_path.substr(slash + 1);
}

// Lower first: whole files before parts of a split one, "q4_k_m" quantisations first, then by name.
std::tuple<int, int, std::string> preference_key(const std::string& repo_path) {
    static const std::regex split_part_marker("-[0-9]{5}-of-[0-9]{5}");
    // Lower case makes both the quantisation test and the final ordering by name independent of
    // the spelling in the repository.
    const std::string name = core::unicode_lower(base_name(repo_path));
    const bool split_part = std::regex_search(name, split_part_marker);
    const bool q4_k_m = name.find("q4_k_m") != std::string::npos || name.find("q4-k-m") != std::string::npos;
    // Tuples compare from the left, so being whole outweighs the quantisation. "m-Q4_K_M.gguf"
    // starts with 0, 0, "m-q8_0.gguf" with 0, 1 and "m-q4_k_m-00001-of-00002.gguf" with 1, 0, and
    // they rank in that order.
    return {split_part ? 1 : 0, q4_k_m ? 0 : 1, name};
}

}  // namespace

std::string huggingface_resolve_url(const ModelDownloadRequest& request, const std::string& filename) {
    // An empty endpoint in the request falls back to the configured one; trailing slashes are then
    // dropped from either, so "host/hub//" is joined as "host/hub".
    std::string endpoint = request.endpoint.empty() ? huggingface_endpoint() : request.endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return internal::hub_resolve_url(endpoint, request.repo_id, request.revision, filename);
}

std::optional<std::string> preferred_model_file(const std::vector<std::string>& paths,
                                                const std::vector<std::string>& filename_regexes) {
    // All expressions are compiled before a path is looked at, so an invalid one raises even when
    // the path list is empty.
    std::vector<std::regex> expressions;
    expressions.reserve(filename_regexes.size());
    for (const auto& text : filename_regexes) {
        try {
            expressions.push_back(core::compile_name_pattern(text));
        } catch (const std::regex_error& error) {
            throw std::runtime_error("invalid model file expression " + text + ": " + error.what());
        }
    }
    std::optional<std::string> best;
    std::tuple<int, int, std::string> best_key;
    for (const auto& path : paths) {
        // An expression may match anywhere in the full path, folders included, while the ranking
        // looks at the file name only. With no expressions nothing matches and the result is
        // absent.
        const bool matches = std::any_of(expressions.begin(), expressions.end(),
                                         [&](const std::regex& expression) { return std::regex_search(path, expression); });
        if (!matches) continue;
        auto key = preference_key(path);
        // The comparison is strict, so of two equal keys, as for "a/m.gguf" and "b/m.gguf", the
        // path listed first stays.
        if (!best || key < best_key) {
            best = path;
            best_key = std::move(key);
        }
    }
    return best;
}

}  // namespace tindrel::acquisition
