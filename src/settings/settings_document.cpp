#include "settings/settings_document.h"

#include "core/text.h"
#include "settings/internal/json_members.h"

namespace tindrel::settings {

namespace {

using Json = nlohmann::ordered_json;

constexpr auto REPLACE_INVALID = nlohmann::json::error_handler_t::replace;

// The value's pretty form, its lines after the first indented one level further, so it stands
// as a member of the top-level object.
void append_member_value(std::string& out, const Json& value) {
    // nlohmann::json keeps the keys of every object sorted.
    const std::string text = nlohmann::json(value).dump(2, ' ', false, REPLACE_INVALID);
    for (const char c : text) {
        out.push_back(c);
        // Texts are dumped with their line breaks escaped, so every '\n' starts a line.
        if (c == '\n') out += "  ";
    }
}

}  // namespace

SettingsDocument::SettingsDocument(const Json& object) {
    if (!object.is_object()) return;
    for (const auto& [key, value] : object.items()) set(key, value);
}

std::optional<SettingsDocument> SettingsDocument::parse(std::string_view text) {
    // The scan accepts any bytes inside texts; the file as a whole must be UTF-8.
    if (!core::is_valid_utf8(text)) return std::nullopt;
    auto members = internal::scan_json_object(text, MAX_SETTINGS_VALUE_DEPTH);
    if (!members) return std::nullopt;
    SettingsDocument document;
    for (auto& member : *members) {
        Entry entry;
        if (!member.key_is_text) entry.key_token = std::string(member.key_token);
        if (member.value_is_plain) {
            Json value = Json::parse(member.value.begin(), member.value.end(), nullptr, false);
            if (!value.is_discarded()) entry.value = std::move(value);
        }
        if (!entry.value) entry.value_text = std::string(member.value);
        document.entries_.insert_or_assign(std::move(member.key), std::move(entry));
    }
    return document;
}

const Json* SettingsDocument::find(std::string_view key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() || !it->second.value ? nullptr : &*it->second.value;
}

Json* SettingsDocument::find(std::string_view key) {
    const auto it = entries_.find(key);
    return it == entries_.end() || !it->second.value ? nullptr : &*it->second.value;
}

bool SettingsDocument::held_as_text(std::string_view key) const {
    const auto it = entries_.find(key);
    return it != entries_.end() && !it->second.value;
}

void SettingsDocument::set(const std::string& key, Json value) {
    Entry entry;
    entry.value = std::move(value);
    entries_.insert_or_assign(key, std::move(entry));
}

std::string SettingsDocument::text() const {
    if (entries_.empty()) return "{}";
    std::string out = "{";
    bool first = true;
    for (const auto& [key, entry] : entries_) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += entry.key_token.empty() ? nlohmann::json(key).dump(-1, ' ', false, REPLACE_INVALID)
                                       : entry.key_token;
        out += ": ";
        if (entry.value) {
            append_member_value(out, *entry.value);
        } else {
            out += entry.value_text;
        }
    }
    out += "\n}";
    return out;
}

}  // namespace tindrel::settings
