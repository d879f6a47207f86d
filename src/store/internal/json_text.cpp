#include "store/internal/json_text.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/lenient.h"
#include "core/numbers.h"
#include "core/text.h"
#include "store/internal/constants.h"

namespace tindrel::store::internal {

using core::VoiceprintQuality;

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

VoiceprintQuality parse_quality_json(const std::optional<std::string>& text) {
    if (!text) return VoiceprintQuality::object();
    VoiceprintQuality parsed = VoiceprintQuality::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return VoiceprintQuality::object();
    return parsed;
}

core::VoiceprintQuality quality_of(const core::TranscriptionResult& result) {
    if (result.voiceprint_quality && result.voiceprint_quality->is_object())
        return *result.voiceprint_quality;
    return VoiceprintQuality::object();
}

std::string result_quality_json(const core::TranscriptionResult& result) {
    const VoiceprintQuality quality = quality_of(result);
    if (!quality.empty()) return quality_to_json(quality);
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
    if (!result.voiceprint_quality || !result.voiceprint_quality->is_object()) return true;
    const auto found = result.voiceprint_quality->find(CONFIDENT_VOICEPRINT_KEY);
    if (found == result.voiceprint_quality->end() || found->is_null()) return true;
    return !core::is_blank_value(*found);
}

std::optional<long long> quality_integer(const VoiceprintQuality& quality, const char* key) {
    if (!quality.is_object()) return std::nullopt;
    const auto found = quality.find(key);
    if (found == quality.end()) return std::nullopt;
    if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
    if (found->is_number_integer()) return found->get<long long>();
    if (found->is_number_unsigned()) {
        const auto value = found->get<unsigned long long>();
        if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return std::nullopt;
        return static_cast<long long>(value);
    }
    if (found->is_number_float()) {
        const double value = std::trunc(found->get<double>());
        if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
        return static_cast<long long>(value);
    }
    if (found->is_string()) return core::parse_whole_number(found->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> quality_number(const VoiceprintQuality& quality, const char* key) {
    if (!quality.is_object()) return std::nullopt;
    const auto found = quality.find(key);
    if (found == quality.end()) return std::nullopt;
    if (found->is_boolean()) return found->get<bool>() ? 1.0 : 0.0;
    if (found->is_number()) return found->get<double>();
    if (found->is_string()) {
        const std::string text(core::strip_blanks(found->get_ref<const std::string&>()));
        if (text.empty()) return std::nullopt;
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace tindrel::store::internal
