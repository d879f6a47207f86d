/*
 * Plays a model from a script: operations record their call first and then take failures, progress
 * reports and counts from the settings. A generate call passes the cancellation and context-fit
 * checks before it looks for an answer, first among the scripted entries and then in the facts of
 * the records found in the prompt. One mutex guards the recorded calls, the busy time and the
 * blocked flag, because a test may watch from one thread while another sits in generate. The fact
 * indexes point into the stored script, which must therefore stay unchanged.
 */
#include "scripted_backend.h"

#include <stdexcept>
#include <unordered_map>

#include "core/lenient.h"
#include "core/text.h"
#include "summaries/context_budget.h"
#include "summaries/summary_errors.h"

namespace tindrel::summaries::testing {

namespace {

using Json = nlohmann::ordered_json;

// Finding this tag in a prompt is what makes it a second attempt.
constexpr std::string_view FEEDBACK_TAG = "<validation_feedback>";
constexpr std::string_view TRANSCRIPT_OPEN = "<transcript_json>\n";
constexpr std::string_view TRANSCRIPT_CLOSE = "\n</transcript_json>";
constexpr long long CHARACTERS_PER_TOKEN = 3;
// Breaks off where a value is due, so no JSON parser accepts it.
constexpr std::string_view MALFORMED_ANSWER = "{\"facts\": [{\"type\": \"task\", \"text\": ";

// Reports the time from its construction to its destruction, so an operation that leaves by an
// exception is counted too. The callback takes the backend's mutex, which is not recursive, so the
// timer must not end while its thread holds that mutex.
class BusyTimer {
public:
    explicit BusyTimer(std::function<void(std::chrono::steady_clock::duration)> done)
        : done_(std::move(done)), start_(std::chrono::steady_clock::now()) {}
    ~BusyTimer() { done_(std::chrono::steady_clock::now() - start_); }
    // A copy would report the same span a second time.
    BusyTimer(const BusyTimer&) = delete;
    BusyTimer& operator=(const BusyTimer&) = delete;

private:
    std::function<void(std::chrono::steady_clock::duration)> done_;
    std::chrono::steady_clock::time_point start_;
};

bool entry_matches(const Json& entry, const std::string& prompt, bool second_attempt) {
    if (entry.contains("attempt")) {
        const std::string attempt = entry.at("attempt").get<std::string>();
        // A value other than "second" is treated as "first".
        if ((attempt == "second") != second_attempt) return false;
    }
    // An entry without texts fits whatever prompt comes, so entries listed after it are reached
    // only when its "attempt" rules it out.
    if (!entry.contains("contains")) return true;
    for (const Json& part : entry.at("contains")) {
        if (prompt.find(part.get<std::string>()) == std::string::npos) return false;
    }
    return true;
}

// The facts of the records, in record order, at most `limit` when given.
Json facts_of(const std::unordered_map<std::string, const Json*>& by_record,
              const std::vector<std::string>& ids, std::optional<long long> limit) {
    Json facts = Json::array();
    for (const std::string& id : ids) {
        const auto found = by_record.find(id);
        // A record without facts in this map is skipped, not an error.
        if (found == by_record.end()) continue;
        for (const Json& fact : *found->second) {
            // The limit covers all the records together, not each one. It is tested before adding,
            // so a limit of 0 gives an empty list.
            if (limit && static_cast<long long>(facts.size()) >= *limit) return facts;
            facts.push_back(fact);
        }
    }
    return facts;
}

// Record id -> its facts in a script's map (the script's own objects keep their keys in a list).
std::unordered_map<std::string, const Json*> index_of(const Json& script, const char* key) {
    std::unordered_map<std::string, const Json*> index;
    if (!script.contains(key) || !script.at(key).is_object()) return index;
    // Stores pointers to the script's own values, not copies; they hold as long as the script is
    // neither changed nor destroyed.
    for (const auto& [id, facts] : script.at(key).items()) index.emplace(id, &facts);
    return index;
}

// No number means no limit or no fault to the callers, and a null `object` is accepted for a
// script that lacks the section.
std::optional<long long> script_number(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return std::nullopt;
    return core::int_or_none(object.at(key));
}

}  // namespace

// The indexes are built from the member, not from the parameter, which has been moved from by
// then. This relies on `script_` being declared before them, since members are initialised in
// order of declaration.
ScriptedBackend::ScriptedBackend(Json script, ScriptedBackendSettings settings)
    : script_(std::move(script)),
      settings_(std::move(settings)),
      facts_by_record_(index_of(script_, "facts_by_record")),
      invented_by_record_(index_of(script_, "invented_by_record")) {}

void ScriptedBackend::record(ScriptedCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// Operations that overlap on several threads each add their full time, so the sum can exceed the
// time that passed.
void ScriptedBackend::add_busy(std::chrono::steady_clock::duration spent) {
    std::lock_guard lock(mutex_);
    busy_ += spent;
}

std::vector<ScriptedCall> ScriptedBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<ScriptedCall> ScriptedBackend::calls_of(const std::string& operation) const {
    std::vector<ScriptedCall> selected;
    // `calls()` returns a copy, so moving elements out of it leaves the record intact.
    for (ScriptedCall& call : calls()) {
        if (call.operation == operation) selected.push_back(std::move(call));
    }
    return selected;
}

double ScriptedBackend::busy_seconds() const {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(busy_).count();
}

void ScriptedBackend::wait_until_blocked() {
    std::unique_lock lock(mutex_);
    // The predicate covers a generate call that blocked before this wait began. The flag is not
    // cleared afterwards, so once a call has blocked, later waits return at once.
    blocked_changed_.wait(lock, [this] { return blocked_; });
}

std::vector<std::string> ScriptedBackend::record_ids(const std::string& prompt) {
    const std::size_t open = prompt.find(TRANSCRIPT_OPEN);
    const std::size_t close = prompt.find(TRANSCRIPT_CLOSE);
    std::vector<std::string> ids;
    if (open == std::string::npos || close == std::string::npos || close < open) return ids;
    const std::size_t begin = open + TRANSCRIPT_OPEN.size();
    // The last argument turns parse exceptions off; a broken block comes back as discarded and
    // yields no ids.
    const Json block = Json::parse(prompt.substr(begin, close - begin), nullptr, false);
    if (block.is_discarded() || !block.contains("utterances")) return ids;
    for (const Json& utterance : block.at("utterances")) ids.push_back(utterance.at("id").get<std::string>());
    return ids;
}

void ScriptedBackend::ensure_model(const std::string& model_name, const SummaryProgressCallback& progress) {
    const BusyTimer timer([this](auto spent) { add_busy(spent); });
    record({.operation = "ensure_model", .model_name = model_name});
    throw_if_cancelled();
    if (settings_.ensure_model_error) throw std::runtime_error(*settings_.ensure_model_error);
    for (const SummaryProgress& report : settings_.ensure_model_reports) {
        if (progress) progress(report);
    }
}

long long ScriptedBackend::count(const std::string& prompt) {
    throw_if_cancelled();
    if (settings_.count_error) throw std::runtime_error(*settings_.count_error);
    if (settings_.count_override) {
        // An override that returns nothing leaves the prompt to the ordinary count below.
        if (const auto forced = settings_.count_override(prompt)) return *forced;
    }
    if (settings_.offers_context_count) {
        // Counts code points, not bytes, so a Cyrillic letter weighs the same as a Latin one. The
        // division rounds up: 10 characters make (10 + 2) / 3 = 4 tokens.
        const auto characters =
            static_cast<long long>(core::code_point_count(_raw_instruction_prompt(prompt)));
        return (characters + CHARACTERS_PER_TOKEN - 1) / CHARACTERS_PER_TOKEN;
    }
    return conservative_summary_prompt_tokens(prompt);
}

long long ScriptedBackend::count_prompt_tokens(const std::string& model_name, const std::string& prompt) {
    const BusyTimer timer([this](auto spent) { add_busy(spent); });
    record({.operation = "count_prompt_tokens", .model_name = model_name, .prompt = prompt});
    return count(prompt);
}

long long ScriptedBackend::count_prompt_tokens_with_context(const std::string& model_name,
                                                            const std::string& prompt, int context_tokens) {
    // Without the offer the base class answers, and no call under this operation's name is
    // recorded here.
    if (!settings_.offers_context_count)
        return SummaryBackend::count_prompt_tokens_with_context(model_name, prompt, context_tokens);
    const BusyTimer timer([this](auto spent) { add_busy(spent); });
    record({.operation = "count_prompt_tokens_with_context",
            .model_name = model_name,
            .prompt = prompt,
            .context_tokens = context_tokens});
    return count(prompt);
}

settings::SummaryModelSpec ScriptedBackend::summary_model_spec(const std::optional<std::string>& model_name) {
    // The scripted error below is reached only if an entry is set as well.
    if (!settings_.model_spec) return SummaryBackend::summary_model_spec(model_name);
    record({.operation = "summary_model_spec", .model_name = model_name.value_or("")});
    if (settings_.model_spec_error) throw std::runtime_error(*settings_.model_spec_error);
    return *settings_.model_spec;
}

bool ScriptedBackend::offers(SummaryBackendOperation operation) const {
    // Answers from the same settings that the overrides test before falling back to the base
    // class; the two must stay in step.
    switch (operation) {
        case SummaryBackendOperation::count_prompt_tokens_with_context:
            return settings_.offers_context_count;
        case SummaryBackendOperation::summary_model_spec:
            return settings_.model_spec.has_value();
        case SummaryBackendOperation::cancel_download:
            return false;
    }
    return false;
}

void ScriptedBackend::close() {
    // The base class closes first, so a scripted close error is thrown with that work done and the
    // call recorded.
    SummaryBackend::close();
    record({.operation = "close"});
    if (settings_.close_error) throw std::runtime_error(*settings_.close_error);
}

void ScriptedBackend::reset_cancellation() {
    SummaryBackend::reset_cancellation();
    record({.operation = "reset_cancellation"});
}

SummaryGenerationResult ScriptedBackend::generate(const std::string& model_name, const std::string& prompt,
                                                  const SummaryProgressCallback& progress,
                                                  const GenerationOptions& options) {
    const BusyTimer timer([this](auto spent) { add_busy(spent); });
    record({.operation = "generate", .model_name = model_name, .prompt = prompt, .options = options});
    throw_if_cancelled();
    // The context-fit check every backend makes before it generates.
    const SummaryContextPolicy policy = _summary_context_policy_from_options(options);
    // A "safety_tokens" option that is no integer falls back to the policy's value, as an absent
    // one does.
    const long long safety =
        options.is_object() && options.contains("safety_tokens")
            ? core::int_or_none(options.at("safety_tokens")).value_or(policy.safety_tokens)
            : policy.safety_tokens;
    // Uses `count` directly, so the fit check adds no counting call to the record.
    _validate_summary_context(count(prompt), _summary_max_tokens(options, policy.extract.max_output_tokens),
                              policy.context_tokens, safety);
    for (const SummaryProgress& report : settings_.generate_reports) {
        if (progress) progress(report);
    }
    SummaryGenerationResult result = answer(prompt);
    result.backend = "scripted";
    result.model = model_name;
    return result;
}

SummaryGenerationResult ScriptedBackend::answer(const std::string& prompt) {
    const bool second_attempt = prompt.find(FEEDBACK_TAG) != std::string::npos;
    // Both branches yield a temporary, a copy of the list if there is one, and the const reference
    // keeps it alive until the method returns.
    const Json& entries = script_.contains("answers") ? script_.at("answers") : Json::array();
    for (const Json& entry : entries) {
        if (!entry_matches(entry, prompt, second_attempt)) continue;
        if (entry.value("block", false)) {
            {
                // The lock ends with this scope. Held during the wait below, it would keep
                // `wait_until_blocked` and the recording of other calls from going on.
                std::lock_guard lock(mutex_);
                blocked_ = true;
            }
            blocked_changed_.notify_all();
            cancelled_flag().wait();
            throw_if_cancelled();
        }
        if (entry.contains("error")) throw std::runtime_error(entry.at("error").get<std::string>());
        SummaryGenerationResult result{.text = entry.value("text", "")};
        // A null finish reason in the script leaves the result's own unset.
        if (entry.contains("finish_reason") && entry.at("finish_reason").is_string()) {
            result.finish_reason = entry.at("finish_reason").get<std::string>();
        }
        return result;
    }
    const std::vector<std::string> ids = record_ids(prompt);
    const Json& per_answer = script_.contains("facts_per_answer") ? script_.at("facts_per_answer") : Json();
    // Grounded facts come before invented ones, whatever the order of their records, and each kind
    // has its own limit.
    Json facts = facts_of(facts_by_record_, ids, script_number(per_answer, "grounded"));
    for (Json& invented : facts_of(invented_by_record_, ids, script_number(per_answer, "invented"))) {
        facts.push_back(std::move(invented));
    }
    const bool scripted_records =
        script_.contains("facts_by_record") || script_.contains("invented_by_record");
    // A prompt whose records have no facts still gets {"facts": []} if the script has either map;
    // the failure is for scripts with neither and for prompts without ids.
    if (!scripted_records || ids.empty()) {
        throw std::runtime_error("scripted backend has no answer for " +
                                 (ids.empty() ? std::string("(no record)") : ids.front()));
    }
    SummaryGenerationResult result{.text = Json{{"facts", facts}}.dump(), .finish_reason = "stop"};
    // Second attempts are spared, so a retry after a fault gets a whole answer. First attempts
    // answered by an entry returned earlier and are not counted.
    if (!second_attempt && script_.contains("faults")) {
        const Json& faults = script_.at("faults");
        const long long attempt = ++first_attempts_;
        const auto malformed = script_number(faults, "malformed_first_attempts_every");
        const auto cut_off = script_number(faults, "cut_off_first_attempts_every");
        // With N = 3 and M = 4, attempts 3, 6 and 9 are malformed, while 2, 6 and 10 are due to be
        // cut off; on attempt 6 malformed wins. The tests for a positive number also prevent a
        // division by zero.
        if (malformed && *malformed > 0 && attempt % *malformed == 0) {
            result.text = std::string(MALFORMED_ANSWER);
        } else if (cut_off && *cut_off > 0 && attempt % *cut_off == *cut_off / 2) {
            // The text stays complete, so the finish reason alone tells of the cut.
            result.finish_reason = "length";
        }
    }
    return result;
}

}  // namespace tindrel::summaries::testing
