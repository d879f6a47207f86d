#include "exports/export_rows.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/local_time.h"
#include "core/text.h"

namespace tindrel::exports {

namespace {

constexpr std::string_view SELF_NAME = "Я";
constexpr std::string_view OTHER_NAME = "Собеседник";

// The seconds rounded half to even at the third decimal of their exact binary value (printf's
// "%.3f" rounds that way; round(x * 1000) / 1000 does not), written in the shortest form that
// reads back as the same double, with ".0" for a whole second.
std::string unix_seconds_text(double seconds) {
    if (std::isnan(seconds)) return "nan";
    if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
    // Enough room for the integer digits of any double (up to 309) and the three decimals.
    char text[400];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    const double rounded = std::strtod(text, nullptr);
    // The JSON library writes the shortest round-trip form, with ".0" after a whole number.
    return nlohmann::json(rounded).dump();
}

std::string display_name(const core::Utterance& utterance) {
    if (utterance.source == core::Source::self) return std::string(SELF_NAME);
    if (!utterance.speaker_display_name || utterance.speaker_display_name->empty())
        return std::string(OTHER_NAME);
    return *utterance.speaker_display_name;
}

}  // namespace

std::string ExportRow::line() const {
    std::string out;
    for (const std::string* part : {&timestamp, &speaker, &text}) {
        if (part->empty()) continue;
        if (!out.empty()) out += " / ";
        out += *part;
    }
    return out;
}

std::string format_timestamp(double started_at, std::string_view time_format) {
    if (time_format == "none") return {};
    if (time_format == "unix") return unix_seconds_text(started_at);
    if (time_format == "ru") return core::local_time_text(started_at, "%d.%m.%Y %H:%M");
    return core::local_time_text(started_at, "%Y-%m-%d %H:%M:%S");
}

std::string format_speaker(const core::Utterance& utterance, std::string_view speaker_mode) {
    if (speaker_mode == "none") return {};
    if (speaker_mode == "source") {
        return std::string(utterance.source == core::Source::self ? SELF_NAME : OTHER_NAME);
    }
    if (speaker_mode == "name_source") {
        return display_name(utterance) + " (" + std::string(core::to_text(utterance.source)) + ")";
    }
    return display_name(utterance);
}

std::string normalize_text(std::string_view text) {
    return core::collapse_blanks(text);
}

ExportRow format_export_row(const core::Utterance& utterance, const settings::ChatExportSettings& settings) {
    return ExportRow{
        .timestamp = format_timestamp(utterance.started_at, settings.time_format),
        .speaker = core::repair_utf8(format_speaker(utterance, settings.speaker_mode)),
        .text = core::repair_utf8(normalize_text(utterance.text)),
    };
}

}  // namespace tindrel::exports
