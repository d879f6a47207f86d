#pragma once

// A fact of the summary that the transcript bears out, with the quotes that back it.

#include <optional>
#include <string>
#include <vector>

namespace tindrel::summaries {

// One quote of one input record.
struct SummaryEvidence {
    std::string utterance_id{};  // a record id such as "u000012"
    std::string quote{};         // a cleaned piece of that record's text

    bool operator==(const SummaryEvidence&) const = default;
};

struct GroundedSummaryFact {
    std::string fact_type{};                  // "topic", "decision", "task", "question" or "risk"
    std::string text{};                       // 3 to 180 characters
    std::vector<SummaryEvidence> evidence{};  // one or two items
    std::optional<std::string> owner{};       // tasks only
    std::optional<std::string> deadline{};    // tasks only
    // "open" or "done" for a task, "confirmed" for a decision, "open" for a question, "blocked"
    // for a risk, absent for a topic.
    std::optional<std::string> status{};

    bool operator==(const GroundedSummaryFact&) const = default;
};

}  // namespace tindrel::summaries
