/*
 * Cleans and checks texts before they are stored, and supplies the clock and default names used
 * with them. The text functions build on each other: stored_text repairs, required_text then
 * strips and refuses an empty result, and normalize_editable_text adds the NUL and length checks.
 * Bad input is reported as std::invalid_argument.
 */
#include "store/internal/text_rules.h"

#include <algorithm>
#include <stdexcept>

#include "core/text.h"
#include "core/wall_clock.h"
#include "store/internal/constants.h"

namespace tindrel::store::internal {

double now() { return core::wall_clock_seconds(); }

double next_updated_at(double stored) {
    // With 100.0 stored and a clock at 90.0 the result is 100.000001. At present-day epoch values
    // a double still resolves a microsecond, so the step is not lost in rounding.
    return std::max(now(), stored + 0.000001);
}

std::string default_speaker_name(std::int64_t speaker_id) {
    return std::string(DEFAULT_SPEAKER_NAME_PREFIX) + std::to_string(speaker_id);
}

bool is_default_speaker_name(std::int64_t speaker_id, std::string_view name) {
    return name == default_speaker_name(speaker_id);
}

std::string stored_text(std::string_view text) {
    return core::repair_utf8(text);
}

std::optional<std::string> stored_optional_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return stored_text(*text);
}

std::string required_text(std::string_view text, const char* empty_message) {
    const std::string repaired = stored_text(text);
    const std::string_view stripped = core::strip_blanks(repaired);
    if (stripped.empty()) throw std::invalid_argument(empty_message);
    // The view points into the local `repaired`, so the text must be copied out before returning.
    return std::string(stripped);
}

std::string normalize_editable_text(std::string_view text, std::string_view field_name,
                                    long long max_length) {
    const std::string name(field_name);
    std::string stripped = required_text(text, (name + " cannot be empty.").c_str());
    if (stripped.find('\0') != std::string::npos) {
        throw std::invalid_argument(name + " cannot contain NUL characters.");
    }
    // Length is counted in code points after repair and stripping, not in bytes: a two-byte
    // Cyrillic letter counts once.
    if (core::code_point_count(stripped) > static_cast<std::size_t>(max_length)) {
        throw std::invalid_argument(name + " is too long: maximum is " + std::to_string(max_length) +
                                    " characters.");
    }
    return stripped;
}

void check_expected_revision(const std::optional<std::int64_t>& expected_revision) {
    if (expected_revision && *expected_revision < 1) {
        throw std::invalid_argument("Expected revision must be at least 1.");
    }
}

}  // namespace tindrel::store::internal
