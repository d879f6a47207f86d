#pragma once

// One exported line of a chat, "time / speaker / text", and the pieces it is built from.

#include <string>
#include <string_view>

#include "core/records.h"
#include "settings/settings_records.h"

namespace tindrel::exports {

struct ExportRow {
    std::string timestamp{};  // empty when the time is left out
    std::string speaker{};    // empty when the speaker is left out
    std::string text{};

    // The non-empty parts joined by " / ".
    std::string line() const;
    bool operator==(const ExportRow&) const = default;
};

// The start time of a line by the time format: "iso" local "%Y-%m-%d %H:%M:%S", "ru" local
// "%d.%m.%Y %H:%M", "unix" the epoch seconds rounded half to even to 3 decimals in their
// shortest form ("1700000000.0", "1700000000.25"), "none" empty. Any other value counts as "iso".
std::string format_timestamp(double started_at, std::string_view time_format);

// The speaker of a line by the speaker mode: "name" ("Я" for the user's own lines, else the
// stored name or "Собеседник"), "source" ("Я" or "Собеседник"), "name_source" (the name and the
// source in parentheses), "none" empty. Any other value counts as "name".
std::string format_speaker(const core::Utterance& utterance, std::string_view speaker_mode);

// Every run of white space one blank, none at either end, so that a line stays one line.
std::string normalize_text(std::string_view text);

// The row of one utterance; ill-formed UTF-8 in the name or text reads as U+FFFD.
ExportRow format_export_row(const core::Utterance& utterance, const settings::ChatExportSettings& settings);

}  // namespace tindrel::exports
