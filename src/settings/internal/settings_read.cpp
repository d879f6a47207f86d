/*
 * Gives a record's reader the parsed value of one document key, or a shared null whenever the
 * document has none to give.
 */
#include "settings/internal/settings_read.h"

#include "core/logging.h"

namespace tindrel::settings::internal {

using namespace tindrel::core;

namespace {

// Has static storage because value_of returns a reference to it that outlives the call.
const nlohmann::ordered_json NULL_VALUE;

}  // namespace

const nlohmann::ordered_json& value_of(const SettingsDocument& document, const char* key) {
    if (const auto* value = document.find(key)) return *value;
    if (document.held_as_text(key)) {
        core::log_quietly(spdlog::level::warn,
                          std::string("The settings key ") + key +
                              " holds a value nested too deep or a number or text out of range;"
                              " its default is used");
    }
    return NULL_VALUE;
}

}  // namespace tindrel::settings::internal
