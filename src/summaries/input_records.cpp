/*
 * Turns a dialog's utterances into numbered, cleaned input records and halves a record when a
 * caller finds it too long. Text is repaired to valid UTF-8 before its blanks are collapsed, and
 * the split depends on both steps: it walks code points, and it looks for the plain blank alone.
 * The two public steps share no state, so a half can be split again in the same way.
 */
#include "summaries/input_records.h"

#include <algorithm>
#include <cstdio>

#include "core/local_time.h"
#include "core/text.h"

namespace tindrel::summaries {

namespace {

constexpr const char* RECORD_TIME_FORMAT = "%Y-%m-%d %H:%M:%S";
constexpr std::string_view SELF_SPEAKER = "Я";
constexpr std::string_view UNNAMED_SPEAKER = "Собеседник";

// Byte offsets of the code points of a well-formed text, and its size at the end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
    // One entry more than there are code points: "Я b" gives 0, 2, 3, 4. The closing entry lets a
    // caller take the count as size minus one.
    std::vector<std::size_t> offsets;
    for (std::size_t pos = 0; pos < text.size();) {
        offsets.push_back(pos);
        std::size_t length = 0;
        core::decode_code_point(text, pos, length);
        pos += length;
    }
    offsets.push_back(text.size());
    return offsets;
}

}  // namespace

std::string summary_record_id(long long number) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "u%06lld", number);
    return digits;
}

std::vector<SummaryInputRecord> _input_records_for_summary(const std::vector<core::Utterance>& utterances) {
    std::vector<SummaryInputRecord> records;
    long long number = 0;
    for (const core::Utterance& utterance : utterances) {
        // Counted before the blank check, so a blank second utterance leaves the ids u000001 and
        // u000003.
        ++number;
        std::string text = core::collapse_blanks(core::repair_utf8(utterance.text));
        if (text.empty()) continue;
        std::string speaker(SELF_SPEAKER);
        if (utterance.source == core::Source::remote) {
            speaker = core::collapse_blanks(core::repair_utf8(utterance.speaker_display_name.value_or("")));
            if (speaker.empty()) speaker = UNNAMED_SPEAKER;
        }
        records.push_back({.utterance_id = summary_record_id(number),
                           .timestamp = core::local_time_text(utterance.started_at, RECORD_TIME_FORMAT),
                           .speaker = std::move(speaker),
                           .text = std::move(text)});
    }
    return records;
}

std::pair<SummaryInputRecord, std::optional<SummaryInputRecord>> _split_summary_input_record(
    const SummaryInputRecord& record) {
    const std::string& text = record.text;
    const std::vector<std::size_t> offsets = code_point_offsets(text);
    const std::size_t length = offsets.size() - 1;
    if (length <= 1) return {record, std::nullopt};
    const auto is_space = [&](std::size_t index) { return text[offsets[index]] == ' '; };
    const std::size_t middle = length / 2;
    // The last space among positions 1..middle, unless it lies too close to the start.
    std::optional<std::size_t> split;
    // The index is unsigned, so the loop has to end at 1; going on below 0 would wrap round.
    for (std::size_t index = std::min(middle, length - 1); index >= 1; --index) {
        if (is_space(index)) {
            split = index;
            break;
        }
    }
    // With 40 code points the middle is 20, so a space at 8 is below 10 and refused, and the
    // search goes forward from 20 instead.
    if (!split || *split < std::max<std::size_t>(1, middle / 2)) {
        split.reset();
        for (std::size_t index = middle; index < length; ++index) {
            if (is_space(index)) {
                split = index;
                break;
            }
        }
    }
    // With no usable space the cut goes through a word. A space in the last position counts as
    // none, since the right half would be blank.
    if (!split || *split == 0 || *split >= length - 1) split = middle;
    const std::string_view left = core::strip_blanks(std::string_view(text).substr(0, offsets[*split]));
    const std::string_view right = core::strip_blanks(std::string_view(text).substr(offsets[*split]));
    if (left.empty() || right.empty()) return {record, std::nullopt};
    SummaryInputRecord first = record;
    first.text = std::string(left);
    SummaryInputRecord second = record;
    second.text = std::string(right);
    return {std::move(first), std::move(second)};
}

}  // namespace tindrel::summaries
