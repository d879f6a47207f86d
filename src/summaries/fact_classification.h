#pragma once

// The type, status, owner and deadline of a fact, derived from the evidence that backs it by
// Russian marker words; the model's own label and fields are not trusted.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tindrel::summaries {

// The type the evidence shows (questions and hedges, agreements, finished or promised work,
// problems), or absent when the model called it a decision or a risk that the evidence does not
// bear out.
std::optional<std::string> _normalized_grounded_fact_type(std::string_view fact_type,
                                                          std::string_view evidence_text);

// "done" or "open" for a task, "confirmed" for a decision, "open" for a question, "blocked" for a
// risk, absent for a topic.
std::optional<std::string> _grounded_fact_status(std::string_view fact_type, std::string_view evidence_text);

// Who does a task: a name the evidence gives as the actor, the model's owner when the evidence
// names it or its speaker promises the work, or the speaker who promises it in the first person.
std::optional<std::string> _task_owner_from_evidence(const nlohmann::ordered_json& raw_owner,
                                                     std::string_view focused_evidence,
                                                     const std::optional<std::string>& focused_speaker);

// The leftmost deadline the text names ("до 18:00", "к пятнице", "завтра"), as written, or absent.
std::optional<std::string> _deadline_from_evidence(std::string_view evidence_text);

// "Иван должен …", "Мария до пятницы обновила …": the capitalised name, or absent.
std::optional<std::string> _explicit_task_actor(std::string_view value);
bool _first_person_action_marker(std::string_view value);
bool _completed_action_marker(std::string_view value);
bool _task_commitment_marker(std::string_view value);

}  // namespace tindrel::summaries
