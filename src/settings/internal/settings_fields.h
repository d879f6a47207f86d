#pragma once

// One table per settings record: each row names a file key and how the key is read into the
// record and written from it, so loads and saves walk the same list.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/lenient.h"
#include "settings/internal/settings_read.h"
#include "settings/settings_document.h"

namespace tindrel::settings::internal {

template <typename Record>
struct SettingsField {
    const char* key;
    // `value` is null when the key is missing; a value that does not fit leaves the default.
    void (*read)(const nlohmann::ordered_json& value, Record& record);
    nlohmann::ordered_json (*write)(const Record& record);
};

// The lenient readers of each kind of field.
inline void read_value(const nlohmann::ordered_json& value, std::string& field) {
    if (auto text = core::text_or_none(value)) field = std::move(*text);
}
inline void read_value(const nlohmann::ordered_json& value, std::optional<std::string>& field) {
    field = core::text_or_none(value);
}
inline void read_value(const nlohmann::ordered_json& value, std::optional<int>& field) {
    const auto number = core::int_or_none(value);
    field = number ? std::optional<int>(core::saturate_int(*number)) : std::nullopt;
}
inline void read_value(const nlohmann::ordered_json& value, int& field) {
    if (const auto number = core::int_or_none(value)) field = core::saturate_int(*number);
}
// A list with every entry as text; a value that is not a list gives absent.
inline void read_value(const nlohmann::ordered_json& value, std::optional<std::vector<std::string>>& field) {
    if (!value.is_array()) {
        field.reset();
        return;
    }
    std::vector<std::string> list;
    for (const auto& entry : value) list.push_back(core::text_or_none(entry).value_or(std::string()));
    field = std::move(list);
}

template <typename T>
nlohmann::ordered_json write_value(const T& field) {
    return nlohmann::ordered_json(field);
}
// Absent is written as null.
template <typename T>
nlohmann::ordered_json write_value(const std::optional<T>& field) {
    return field ? nlohmann::ordered_json(*field) : nlohmann::ordered_json(nullptr);
}

template <typename MemberPointer>
struct member_pointer_traits;
template <typename Record, typename Value>
struct member_pointer_traits<Value Record::*> {
    using record = Record;
};

// The row of a field read and written by the kind's own reader and writer:
//   field<&UiSettings::theme_mode>("theme_mode")
template <auto Member>
constexpr SettingsField<typename member_pointer_traits<decltype(Member)>::record> field(const char* key) {
    using Record = typename member_pointer_traits<decltype(Member)>::record;
    return {key, [](const nlohmann::ordered_json& value, Record& record) { read_value(value, record.*Member); },
            [](const Record& record) { return write_value(record.*Member); }};
}

// A record with the table's keys read from the document, each missing or unfit one at its
// default (not yet normalised).
template <typename Record>
Record read_fields(const SettingsDocument& document, std::span<const SettingsField<Record>> fields) {
    Record record;
    for (const auto& row : fields) row.read(value_of(document, row.key), record);
    return record;
}

// Sets the table's keys from the record, and only those.
template <typename Record>
void write_fields(SettingsDocument& document, const Record& record, std::span<const SettingsField<Record>> fields) {
    for (const auto& row : fields) document.set(row.key, row.write(record));
}

}  // namespace tindrel::settings::internal
