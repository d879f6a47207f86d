// A worker's reply as a result: whatever the pipeline's segments hold, only sound ones are kept.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "speakers/community_client.h"

namespace tindrel::speakers {

namespace {

using nlohmann::json;

// A label that is not a string is kept as its JSON text, so the number 3 becomes "3". Strings are
// taken directly because dump would add quotes.
std::string label_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A missing or non-array list gives no segments, and a malformed entry is skipped without failing
// the rest of the reply.
std::vector<CommunitySegment> segments_from(const json& reply, const char* key) {
    std::vector<CommunitySegment> segments;
    const auto list = reply.find(key);
    if (list == reply.end() || !list->is_array()) return segments;
    for (const json& entry : *list) {
        if (!entry.is_object() || !entry.contains("start") || !entry.contains("end") || !entry.contains("speaker"))
            continue;
        const json& start = entry.at("start");
        const json& end = entry.at("end");
        // Times must be JSON numbers here; a string such as "1.5" drops the entry, unlike
        // embedding values, which number_of also parses from text.
        if (!start.is_number() || !end.is_number()) continue;
        CommunitySegment segment{start.get<double>(), end.get<double>(), label_text(entry.at("speaker"))};
        // The finite test is needed on its own: an infinite end would pass the comparisons. A
        // segment from 2.0 to 2.0 is dropped as empty.
        if (std::isfinite(segment.started_at) && std::isfinite(segment.ended_at) &&
            segment.ended_at > segment.started_at && segment.started_at >= 0 && !segment.speaker.empty()) {
            segments.push_back(std::move(segment));
        }
    }
    std::sort(segments.begin(), segments.end(), [](const CommunitySegment& a, const CommunitySegment& b) {
        return std::tie(a.started_at, a.ended_at, a.speaker) < std::tie(b.started_at, b.ended_at, b.speaker);
    });
    return segments;
}

// Accepts numbers, booleans as 1 or 0, and strings that are a number in full: "0.5" gives 0.5,
// while "0.5x" and "" raise the error.
double number_of(const json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        const double parsed = std::strtod(text.c_str(), &end);
        // For empty text strtod also stops at the terminator, so emptiness has to be tested
        // separately.
        if (!text.empty() && end != nullptr && *end == '\0') return parsed;
    }
    throw std::runtime_error("Community-1 returned a speaker embedding value that is not a number: " + value.dump());
}

// A value that is no number fails the whole reply, while an empty vector or one with a non-finite
// value loses only its label. When no label remains, the result is the same as for a reply without
// embeddings.
std::optional<std::map<std::string, std::vector<double>>> embeddings_from(const json& reply) {
    const auto found = reply.find("speaker_embeddings");
    if (found == reply.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::vector<double>> embeddings;
    for (const auto& [label, values] : found->items()) {
        if (!values.is_array()) continue;
        std::vector<double> vector;
        for (const json& value : values) vector.push_back(number_of(value));
        if (!vector.empty() && std::all_of(vector.begin(), vector.end(), [](double v) { return std::isfinite(v); }))
            embeddings.emplace(label, std::move(vector));
    }
    if (embeddings.empty()) return std::nullopt;
    return embeddings;
}

}  // namespace

CommunityDiarizationResult community_result_from_reply(const json& reply, const std::string& default_revision) {
    CommunityDiarizationResult result;
    result.regular = segments_from(reply, "regular");
    result.exclusive = segments_from(reply, "exclusive");
    result.speaker_embeddings = embeddings_from(reply);
    const auto revision = reply.find("model_revision");
    result.model_revision = revision != reply.end() && revision->is_string() && !revision->get<std::string>().empty()
                                ? revision->get<std::string>()
                                : default_revision;
    // Tested after filtering, so exclusive entries that were all dropped count as none. Two empty
    // timelines are a valid result without speakers.
    if (!result.regular.empty() && result.exclusive.empty())
        throw std::runtime_error("Community-1 returned no exclusive speaker timeline.");
    return result;
}

}  // namespace tindrel::speakers
