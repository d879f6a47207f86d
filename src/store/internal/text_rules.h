#pragma once

// Rules for the texts and times the store writes: default speaker names, edit times, and the
// checks and repairs of texts on their way in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tindrel::store::internal {

// Wall-clock seconds since the epoch.
double now();

// The next edit time of a record last written at `stored`: strictly later even when the clock
// goes back.
double next_updated_at(double stored);

// "Собеседник_" followed by the id; a speaker is default-named when its name equals exactly this.
std::string default_speaker_name(std::int64_t speaker_id);
bool is_default_speaker_name(std::int64_t speaker_id, std::string_view name);

// A text as the store keeps it: valid UTF-8, each ill-formed part replaced by U+FFFD, so limits
// count what is stored and every reader gets text it can show.
std::string stored_text(std::string_view text);
std::optional<std::string> stored_optional_text(const std::optional<std::string>& text);

// Repaired, stripped text that must not be empty: throws std::invalid_argument `empty_message`.
std::string required_text(std::string_view text, const char* empty_message);

// Repaired, stripped, checked editable text (the empty, NUL and length checks with the field's name).
std::string normalize_editable_text(std::string_view text, std::string_view field_name, long long max_length);

void check_expected_revision(const std::optional<std::int64_t>& expected_revision);

}  // namespace tindrel::store::internal
