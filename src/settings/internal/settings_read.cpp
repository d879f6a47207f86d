#include "settings/internal/settings_read.h"

#include "core/lenient.h"
#include "core/logging.h"

namespace tindrel::settings::internal {

using namespace tindrel::core;

namespace {

const nlohmann::ordered_json NULL_VALUE;

void log_quietly(spdlog::level::level_enum level, const std::string& message) {
    try {
        get_logger()->log(level, message);
    } catch (...) {
    }
}

}  // namespace

const nlohmann::ordered_json& value_of(const nlohmann::ordered_json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? NULL_VALUE : *it;
}

std::string read_text(const nlohmann::ordered_json& object, const char* key, std::string_view fallback) {
    return read_optional_text(object, key).value_or(std::string(fallback));
}

std::optional<std::string> read_optional_text(const nlohmann::ordered_json& object, const char* key) {
    return text_or_none(value_of(object, key));
}

std::optional<int> read_int(const nlohmann::ordered_json& object, const char* key) {
    const auto number = int_or_none(value_of(object, key));
    if (!number) return std::nullopt;
    return saturate_int(*number);
}

std::optional<std::vector<std::string>> read_text_list(const nlohmann::ordered_json& object,
                                                       const char* key) {
    const auto& value = value_of(object, key);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& entry : value) list.push_back(text_or_none(entry).value_or(std::string()));
    return list;
}

void log_warning(const std::string& message) {
    log_quietly(spdlog::level::warn, message);
}

void log_info(const std::string& message) {
    log_quietly(spdlog::level::info, message);
}

}  // namespace tindrel::settings::internal
