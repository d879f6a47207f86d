#include "store/internal/json_text.h"

#include <cmath>

#include "core/lenient.h"
#include "core/record_codec.h"

namespace tindrel::store::internal {

using core::VoiceprintQuality;

namespace {

// Whether the voiceprint is sure enough to learn from.
constexpr const char* CONFIDENT_VOICEPRINT_KEY = "is_confident_voiceprint";

}  // namespace

std::string vector_to_json(const core::Voiceprint& vector) {
    nlohmann::json array = nlohmann::json::array();
    for (const double value : vector) array.push_back(value);
    return array.dump();
}

std::optional<core::Voiceprint> parse_vector_json(std::string_view text) {
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) return std::nullopt;
    core::Voiceprint vector;
    vector.reserve(parsed.size());
    for (const auto& item : parsed) {
        if (item.is_number()) {
            const double value = item.get<double>();
            if (!std::isfinite(value)) return std::nullopt;  // "1e999" reads as infinity
            vector.push_back(value);
        } else if (item.is_boolean()) {
            vector.push_back(item.get<bool>() ? 1.0 : 0.0);
        } else {
            return std::nullopt;
        }
    }
    return vector;
}

std::string quality_to_json(const VoiceprintQuality& quality) {
    // A text entry that is not valid UTF-8 is stored with U+FFFD in its place rather than failing
    // (and so losing) the result it belongs to.
    return quality.dump(-1, ' ', true, VoiceprintQuality::error_handler_t::replace);
}

core::SpeakerTurnQuality read_quality_json(const std::optional<std::string>& text) {
    if (!text) return {};
    return VoiceprintQuality::parse(*text, nullptr, false).get<core::SpeakerTurnQuality>();
}

core::SpeakerTurnQuality quality_of(const core::TranscriptionResult& result) {
    return result.voiceprint_quality ? result.voiceprint_quality->get<core::SpeakerTurnQuality>()
                                     : core::SpeakerTurnQuality{};
}

std::string result_quality_json(const core::TranscriptionResult& result) {
    if (result.voiceprint_quality && result.voiceprint_quality->is_object() &&
        !result.voiceprint_quality->empty())
        return quality_to_json(*result.voiceprint_quality);
    VoiceprintQuality fallback = VoiceprintQuality::object();
    fallback["duration_ms"] = result.duration_ms();
    if (result.local_cluster_id) {
        fallback["local_cluster_id"] = *result.local_cluster_id;
    } else {
        fallback["local_cluster_id"] = nullptr;
    }
    return quality_to_json(fallback);
}

bool voiceprint_is_confirmed(const core::TranscriptionResult& result) {
    // A result in memory may come from any producer, so its entry counts by its truth value; rows
    // already stored are read through the record, where only a JSON boolean counts.
    const auto& quality = result.voiceprint_quality;
    if (!quality || !quality->is_object()) return true;
    const auto found = quality->find(CONFIDENT_VOICEPRINT_KEY);
    return found == quality->end() || found->is_null() || !core::is_blank_value(*found);
}

}  // namespace tindrel::store::internal
