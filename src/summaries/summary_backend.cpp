/*
 * Supplies the behaviour that summary backends inherit, and the helpers that pick a backend and
 * describe an API model. Stopping rests on one shared flag: closing sets it, checkpoints in
 * running operations then throw, and this lasts until the cancellation is reset. Optional
 * operations are refused by default.
 */
#include "summaries/summary_backend.h"

#include <stdexcept>

#include "core/text.h"
#include "summaries/context_budget.h"
#include "summaries/summary_constants.h"
#include "summaries/summary_errors.h"

namespace tindrel::summaries {

void CancelledFlag::set() {
    {
        // Changing the value under the lock means a waiter cannot miss it between testing the flag
        // and going to sleep. Notifying after the release lets the woken thread take the mutex at
        // once.
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void CancelledFlag::clear() {
    // Nobody is notified, as waiters only wait for a set flag. A waiter that has not yet rechecked
    // the flag when it is cleared goes back to sleep.
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool CancelledFlag::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

void CancelledFlag::wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return set_; });
}

long long SummaryBackend::count_prompt_tokens(const std::string& /*model_name*/, const std::string& prompt) {
    throw_if_cancelled();
    return conservative_summary_prompt_tokens(prompt);
}

void SummaryBackend::close() {
    cancelled_.set();
}

void SummaryBackend::reset_cancellation() {
    cancelled_.clear();
}

// A backend that overrides an optional operation must override this too, since callers ask here
// first; the throwing defaults below expose a call made without asking.
bool SummaryBackend::offers(SummaryBackendOperation /*operation*/) const {
    return false;
}

long long SummaryBackend::count_prompt_tokens_with_context(const std::string& /*model_name*/,
                                                           const std::string& /*prompt*/,
                                                           int /*context_tokens*/) {
    throw std::logic_error("this summary backend cannot count a prompt at a context size");
}

settings::SummaryModelSpec SummaryBackend::summary_model_spec(
    const std::optional<std::string>& /*model_name*/) {
    throw std::logic_error("this summary backend has no model entry of its own");
}

void SummaryBackend::cancel_download() {}

void SummaryBackend::throw_if_cancelled() const {
    if (cancelled_.is_set()) throw SummaryCancelledError();
}

std::string resolve_summary_backend(const std::optional<std::string_view>& backend) {
    // An absent setting becomes "auto", which is not among the ids compared below and so ends at
    // the built-in model, like an unknown value.
    const std::string value = core::unicode_lower(core::strip_blanks(backend.value_or(SUMMARY_BACKEND_AUTO)));
    for (const std::string_view id :
         {SUMMARY_BACKEND_API, SUMMARY_BACKEND_OLLAMA, SUMMARY_BACKEND_BUILTIN_GGUF}) {
        if (value == id) return std::string(id);
    }
    return std::string(SUMMARY_BACKEND_BUILTIN_GGUF);
}

bool summary_model_is_selected(std::string_view name) {
    return !name.empty() && name != SUMMARY_MODEL_AUTO && name != "none";
}

settings::SummaryModelSpec summary_api_model_spec(const settings::SummaryApiProfile& profile) {
    // Every profile value below is read from the normalised copy, so the name, label and budget
    // agree with each other.
    const settings::SummaryApiProfile normalized = profile.normalized();
    settings::SummaryModelSpec spec;
    spec.name = normalized.storage_model_name();
    spec.label = normalized.display_label();
    spec.parameters = "API";
    spec.complexity = 0;
    spec.estimated_memory_mb = 0;
    spec.recommended_vram_mb = 0;
    spec.input_budget_chars = normalized.context_budget_chars;
    spec.ollama_name = "";
    spec.gguf_repos = {};
    return spec;
}

}  // namespace tindrel::summaries
