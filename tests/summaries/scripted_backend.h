#pragma once

// A summary backend that answers from a script: the peer of the backend contract for the
// engine's tests and benchmark. It keeps the contract (the cancelled flag, the context-fit check
// before answering, optional operations when asked for) and records every call.
//
// The script is a JSON object:
//   "answers": [ {"contains": [texts], "attempt": "first" | "second", "text": ..., "finish_reason": ...}
//                | {..., "error": text} | {..., "block": true} ]
//     The first entry whose texts all occur in the prompt (and whose attempt matches, when
//     given; a second attempt carries the validation feedback) answers: with its text and finish
//     reason, by failing with its error text, or by waiting until the backend is closed.
//   "facts_by_record": {record id: [raw facts]}, "invented_by_record": {record id: [raw facts]}
//     When no entry matches, the facts of the records the prompt holds, in prompt order, make the
//     answer {"facts": [...]}; "facts_per_answer": {"grounded": G, "invented": I} takes the first
//     G and I of them.
//   "faults": {"malformed_first_attempts_every": N, "cut_off_first_attempts_every": M}
//     Every Nth first attempt answers malformed JSON, every Mth (counted apart, from M/2) is cut
//     off ("length").
// A prompt nothing answers fails naming its first record id.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/summary_catalog.h"
#include "summaries/summary_backend.h"

namespace tindrel::summaries::testing {

struct ScriptedCall {
    std::string operation;  // "ensure_model", "generate", "count_prompt_tokens", "close", ...
    std::string model_name{};
    std::string prompt{};
    GenerationOptions options{};
    int context_tokens = 0;
};

struct ScriptedBackendSettings {
    // Offers count_prompt_tokens_with_context at one token per three characters of the wrapped
    // prompt (as a model with a chat template counts it); else every count is the conservative one.
    bool offers_context_count = false;
    // Offers summary_model_spec with this entry.
    std::optional<settings::SummaryModelSpec> model_spec{};
    std::optional<std::string> model_spec_error{};
    // Counts a prompt itself when this gives a number.
    std::function<std::optional<long long>(const std::string& prompt)> count_override{};
    std::optional<std::string> ensure_model_error{};
    std::optional<std::string> count_error{};
    std::optional<std::string> close_error{};
    std::vector<SummaryProgress> ensure_model_reports{};
    std::vector<SummaryProgress> generate_reports{};
};

class ScriptedBackend : public SummaryBackend {
public:
    explicit ScriptedBackend(nlohmann::ordered_json script, ScriptedBackendSettings settings = {});

    void ensure_model(const std::string& model_name, const SummaryProgressCallback& progress) override;
    SummaryGenerationResult generate(const std::string& model_name, const std::string& prompt,
                                     const SummaryProgressCallback& progress,
                                     const GenerationOptions& options) override;
    long long count_prompt_tokens(const std::string& model_name, const std::string& prompt) override;
    void close() override;
    void reset_cancellation() override;
    bool offers(SummaryBackendOperation operation) const override;
    long long count_prompt_tokens_with_context(const std::string& model_name, const std::string& prompt,
                                               int context_tokens) override;
    settings::SummaryModelSpec summary_model_spec(const std::optional<std::string>& model_name) override;

    std::vector<ScriptedCall> calls() const;
    std::vector<ScriptedCall> calls_of(const std::string& operation) const;
    // Seconds spent inside the backend's operations.
    double busy_seconds() const;
    // Waits until a generate call waits to be closed.
    void wait_until_blocked();

    // The record ids of a prompt's transcript block, in order.
    static std::vector<std::string> record_ids(const std::string& prompt);

private:
    void record(ScriptedCall call);
    long long count(const std::string& prompt);
    SummaryGenerationResult answer(const std::string& prompt);
    void add_busy(std::chrono::steady_clock::duration spent);

    nlohmann::ordered_json script_;
    ScriptedBackendSettings settings_;
    std::unordered_map<std::string, const nlohmann::ordered_json*> facts_by_record_;
    std::unordered_map<std::string, const nlohmann::ordered_json*> invented_by_record_;
    mutable std::mutex mutex_;
    std::condition_variable blocked_changed_;
    bool blocked_ = false;
    std::vector<ScriptedCall> calls_;
    std::chrono::steady_clock::duration busy_{};
    long long first_attempts_ = 0;
};

}  // namespace tindrel::summaries::testing
