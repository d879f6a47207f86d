#pragma once

// The settings file's top-level object as the program holds it between a read and a write.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tindrel::settings {

// Values nested deeper than this are held as the text the file had (see SettingsDocument).
inline constexpr std::size_t MAX_SETTINGS_VALUE_DEPTH = 64;

// Each top-level key of the settings file with its value, keys in sorted order. A value that a
// JSON value holds without loss is held parsed and written in the file's form (keys sorted,
// two-space indentation, non-ASCII characters as they are). Any other valid value — nested
// deeper than MAX_SETTINGS_VALUE_DEPTH, a number that neither a 64-bit integer nor a double
// holds, a text with a lone surrogate escape — is held as the exact text the file had and
// written back byte for byte; so a save of one record never loses or changes another key, and no
// value is ever walked recursively beyond that depth.
class SettingsDocument {
public:
    SettingsDocument() = default;
    // The object's members (an object nested no deeper than MAX_SETTINGS_VALUE_DEPTH); anything
    // but an object gives an empty document.
    explicit SettingsDocument(const nlohmann::ordered_json& object);

    // The document a file's text holds: absent when the text is not UTF-8 or not exactly one JSON
    // object (a byte-order mark first is allowed). A key given twice keeps its last value.
    static std::optional<SettingsDocument> parse(std::string_view text);

    // The parsed value of `key`; null when the key is missing or its value is held as text.
    const nlohmann::ordered_json* find(std::string_view key) const;
    nlohmann::ordered_json* find(std::string_view key);
    // True when the key is present and its value is held as the text the file had.
    bool held_as_text(std::string_view key) const;
    // Replaces (or adds) the key's value.
    void set(const std::string& key, nlohmann::ordered_json value);

    // The file's text: the keys in sorted order, two-space indentation, no newline at the end.
    std::string text() const;

private:
    struct Entry {
        std::optional<nlohmann::ordered_json> value;  // absent: held as text
        std::string value_text;                       // the value as written, when held as text
        std::string key_token;                        // the key as written when it is no Unicode text
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tindrel::settings
