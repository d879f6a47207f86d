/*
 * Turns a progress report into a whole percentage and completes model answers with their origin.
 * Both overloads give the same record, from a ready result or from bare text.
 */
#include "summaries/summary_records.h"

#include <algorithm>

#include "core/numbers.h"

namespace tindrel::summaries {

int SummaryProgress::progress_percent() const {
    if (percent) return static_cast<int>(std::clamp<long long>(*percent, 0, 100));
    // An absent total and a zero total both give 0, which also keeps the division below from
    // dividing by zero.
    if (!total_units || *total_units == 0) return 0;
    const double ratio = static_cast<double>(completed_units) / static_cast<double>(*total_units) * 100.0;
    // 1 of 8 units is 12.5 and gives 12, while 3 of 8 is 37.5 and gives 38.
    const auto rounded = core::try_round_half_even(ratio);
    if (!rounded) return ratio > 0 ? 100 : 0;
    return static_cast<int>(std::clamp<long long>(*rounded, 0, 100));
}

namespace {

void fill_empty(std::optional<std::string>& field, const std::optional<std::string>& value) {
    // An empty string counts as missing, so it is replaced even when the value is absent.
    if (!field || field->empty()) field = value;
}

}  // namespace

SummaryGenerationResult _as_generation_result(SummaryGenerationResult result,
                                              const std::optional<std::string>& backend,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& stage) {
    fill_empty(result.backend, backend);
    fill_empty(result.model, model);
    fill_empty(result.stage, stage);
    return result;
}

SummaryGenerationResult _as_generation_result(const std::string& text,
                                              const std::optional<std::string>& backend,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& stage) {
    return SummaryGenerationResult{.text = text, .backend = backend, .model = model, .stage = stage};
}

}  // namespace tindrel::summaries
