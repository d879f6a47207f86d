#pragma once

// The summary text: Russian Markdown under six fixed headings, one line per fact.

#include <string>
#include <string_view>
#include <vector>

#include "summaries/grounded_fact.h"

namespace tindrel::summaries {

// "## Кратко" with the brief, then "## Основные темы", "## Решения", "## Задачи", "## Открытые
// вопросы" and "## Риски/важные замечания", sections apart by an empty line; an empty section
// says "нет данных". No final line break.
std::string render_grounded_summary(const std::vector<GroundedSummaryFact>& facts);

// The lines of one section: "- " and each fact's text with a sentence end, a task with its
// status, owner and deadline in brackets; "нет данных" without facts.
std::vector<std::string> _render_grounded_fact_section(const std::vector<GroundedSummaryFact>& facts);

// The text trimmed and ending in ".", "!" or "?" (trailing commas, semicolons and colons give way
// to a "."); "нет данных" when empty.
std::string _ensure_sentence_end(std::string_view text);

}  // namespace tindrel::summaries
