#pragma once

// The interface of a summary backend (the built-in model, Ollama, an OpenAI-compatible API), and
// the small functions that choose one.
//
// One job calls, on the summary thread: ensure_model once, any number of token counts and
// generate calls, and close last, whatever the outcome. The window calls reset_cancellation on its
// own thread before a job, and close from its thread to stop one.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "settings/summary_catalog.h"
#include "summaries/summary_records.h"

namespace tindrel::summaries {

// A thread-safe event: set from any thread without waiting for anyone, seen at once by every
// waiter.
class CancelledFlag {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits until the flag is set or the time has passed; true when set.
    template <typename Duration>
    bool wait_for(Duration timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return set_; });
    }
    void wait() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

// Operations that only some backends offer; a caller asks before it calls one.
enum class SummaryBackendOperation {
    count_prompt_tokens_with_context,  // the built-in model: the exact count at a context size
    summary_model_spec,                // the API: the profile's label and character budget
    cancel_download,                   // the built-in model and Ollama: stop a model download
};

class SummaryBackend {
public:
    SummaryBackend() = default;
    virtual ~SummaryBackend() = default;
    SummaryBackend(const SummaryBackend&) = delete;
    SummaryBackend& operator=(const SummaryBackend&) = delete;

    // Makes the model usable (finds, downloads or pulls it), reporting through `progress`.
    virtual void ensure_model(const std::string& model_name, const SummaryProgressCallback& progress) = 0;

    // One answer. Checks first that the prompt, the output limit and the safety margin fit the
    // context (_validate_summary_context).
    virtual SummaryGenerationResult generate(const std::string& model_name, const std::string& prompt,
                                             const SummaryProgressCallback& progress,
                                             const GenerationOptions& options) = 0;

    // The prompt's tokens as the backend counts them. This default is the conservative count,
    // for a backend that cannot count: the UTF-8 bytes of the wrapped prompt plus 128.
    virtual long long count_prompt_tokens(const std::string& model_name, const std::string& prompt);

    // Callable from any thread while another operation runs, and never waits for it: sets the
    // cancelled flag (then every operation fails with "Саммери остановлено.") and releases
    // what is active. A backend's override calls this one first.
    virtual void close();

    // Clears the cancelled flag; the backend works again. A backend's override calls this one.
    virtual void reset_cancellation();

    // Whether the backend offers one of the optional operations below.
    virtual bool offers(SummaryBackendOperation operation) const;

    // The exact count of a prompt in a model of that context size. Throws std::logic_error
    // unless offered.
    virtual long long count_prompt_tokens_with_context(const std::string& model_name,
                                                       const std::string& prompt, int context_tokens);
    // The catalogue-shaped entry of the model. Throws std::logic_error unless offered.
    virtual settings::SummaryModelSpec summary_model_spec(const std::optional<std::string>& model_name);
    // Stops a running model download (sets the cancelled flag too). Does nothing unless offered.
    virtual void cancel_download();

    bool cancelled() const { return cancelled_.is_set(); }

protected:
    // A checkpoint: throws SummaryCancelledError once the backend is closed.
    void throw_if_cancelled() const;
    // The flag itself, for operations that wait on it.
    const CancelledFlag& cancelled_flag() const { return cancelled_; }

private:
    CancelledFlag cancelled_;
};

// The running backend of a setting: "api", "ollama" and "builtin_gguf" (trimmed, any case) stand;
// "auto", absent and every other value give "builtin_gguf".
std::string resolve_summary_backend(const std::optional<std::string_view>& backend);

// True for a non-empty model name other than "auto" and "none" (compared as written).
bool summary_model_is_selected(std::string_view name);

// The catalogue-shaped entry of an API profile: its storage name, display label, parameters
// "API", no memory figures and the profile's character budget.
settings::SummaryModelSpec summary_api_model_spec(const settings::SummaryApiProfile& profile);

}  // namespace tindrel::summaries
