#pragma once

// The small records every summary component shares: a progress report of a job, one model
// answer, and the map of generation options a call carries.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tindrel::summaries {

// One progress report of a summary job or of a summary-model download.
struct SummaryProgress {
    std::string stage{};  // what is being done, in Russian, shown to the user
    long long completed_units = 0;
    std::optional<long long> total_units{};
    std::optional<long long> percent{};
    std::string label{};  // the model's display label
    std::optional<std::string> detail{};

    // `percent` clamped to 0..100 when set; else completed over total as a rounded percentage
    // (halves to even, clamped), 0 without a total.
    int progress_percent() const;

    bool operator==(const SummaryProgress&) const = default;
};

// Called with each report, on the job's thread. May be empty.
using SummaryProgressCallback = std::function<void(const SummaryProgress&)>;

// One answer of a model.
struct SummaryGenerationResult {
    std::string text{};
    std::optional<std::string> finish_reason{};  // "stop", "length" and the like
    std::optional<long long> generated_tokens{};
    std::optional<long long> prompt_tokens{};
    std::optional<std::string> backend{};  // "builtin_gguf", "ollama" or "api"
    std::optional<std::string> model{};
    std::optional<std::string> stage{};  // the engine step that asked ("extract-grounded")

    bool operator==(const SummaryGenerationResult&) const = default;
};

// Generation options of one call, a JSON object: "max_tokens", "context_tokens",
// "safety_tokens", "temperature", "top_p", "top_k", "repeat_penalty", "seed", "stop" and
// "response_schema" are read by the summary components; any other key passes through to the
// backend untouched. Ordered, so that a response schema keeps its key order.
using GenerationOptions = nlohmann::ordered_json;

// An answer with its empty backend, model and stage filled in from the arguments (one with all
// three set comes back as it is).
SummaryGenerationResult _as_generation_result(SummaryGenerationResult result,
                                              const std::optional<std::string>& backend = std::nullopt,
                                              const std::optional<std::string>& model = std::nullopt,
                                              const std::optional<std::string>& stage = std::nullopt);
// A plain answer text as a result of the given backend, model and stage.
SummaryGenerationResult _as_generation_result(const std::string& text,
                                              const std::optional<std::string>& backend = std::nullopt,
                                              const std::optional<std::string>& model = std::nullopt,
                                              const std::optional<std::string>& stage = std::nullopt);

}  // namespace tindrel::summaries
