#pragma once

// A dialog's utterances as the model sees them: numbered input records, and the cut of one record
// that is too long for a prompt.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"

namespace tindrel::summaries {

// One utterance as the model sees it. The id comes from the utterance's position in the dialog
// (never from the database), so evidence can be checked against the transcript.
struct SummaryInputRecord {
    std::string utterance_id{};  // "u" and the position from 1, at least six digits: "u000042"
    std::string timestamp{};     // local "%Y-%m-%d %H:%M:%S", the fraction of a second dropped
    std::string speaker{};  // "Я" for the user's own lines, else the display name or "Собеседник"
    std::string text{};     // white space runs made one blank, trimmed

    bool operator==(const SummaryInputRecord&) const = default;
};

using SummaryChunk = std::vector<SummaryInputRecord>;

// "u" and the number written with at least six digits.
std::string summary_record_id(long long number);

// The records of the utterances in the order given; blank ones are skipped, their numbers not
// reused. Texts and names that are not UTF-8 are repaired.
std::vector<SummaryInputRecord> _input_records_for_summary(const std::vector<core::Utterance>& utterances);

// The record cut in two near its middle, at a space where one lies close enough (both halves keep
// the id, time and speaker); the record and absent when it cannot be cut.
std::pair<SummaryInputRecord, std::optional<SummaryInputRecord>> _split_summary_input_record(
    const SummaryInputRecord& record);

}  // namespace tindrel::summaries
