#pragma once

// Small records the window keeps in its state: keys of jobs and models, the open in-place edit,
// a chat search hit, the counters of one media job and the follow-ups of a model load.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "recognition/model_loading.h"
#include "recognition/runtime.h"

namespace tindrel::ui {

// (job id, turn index): one unit of recognition work of a job.
using TurnKey = std::pair<std::string, std::int64_t>;

// (model id, device, compute type, device index): one loaded recognition model.
using ModelKey = recognition::WhisperModelKey;

struct ModelKeyOrder {
    bool operator()(const ModelKey& left, const ModelKey& right) const {
        return std::tie(left.model_size, left.device, left.compute_type, left.device_index) <
               std::tie(right.model_size, right.device, right.compute_type, right.device_index);
    }
};

inline constexpr const char* EDIT_KIND_UTTERANCE = "utterance";
inline constexpr const char* EDIT_KIND_SUMMARY = "summary";

// The one open in-place edit of an utterance or a summary version.
struct EditSession {
    std::string kind;  // "summary" or "utterance"
    std::int64_t entity_id = 0;
    std::int64_t dialog_id = 0;
    std::int64_t revision = 0;  // the revision the next save expects
    std::string original_text;  // as stored; the dirty test compares against it
};

// One occurrence of the chat search: code point offsets into the utterance's text.
struct ChatSearchMatch {
    std::int64_t utterance_id = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const ChatSearchMatch&) const = default;
};

// The counters of one media job, logged when its file completes.
struct MediaImportTelemetry {
    std::int64_t planned_turns = 0;
    std::int64_t completed_turns = 0;
    std::int64_t empty_turns = 0;
    std::int64_t failed_turns = 0;
    std::int64_t saved_turns = 0;
    std::int64_t oom_events = 0;
    std::int64_t max_reached_workers = 1;
    std::int64_t stable_workers = 1;
};

// A model download after which the model is preloaded.
struct PendingSttDownload {
    std::string model;
    recognition::WhisperRuntime runtime;
    ModelKey key;
};

// Audio waiting for the local model that a failed cloud call falls back to.
struct LocalFallbackWaiter {
    std::function<void()> submit;
    std::function<void(const std::string& message)> reject;
};

// The local model load a cloud fallback waits for: the model and whether it is for live mode.
struct LocalFallbackTarget {
    ModelKey key;
    bool live_mode = false;
};

// A cloud call's failure as the window's signals carry it: the error's code and message, the HTTP
// status when there was one, and what the window may offer ("none", "authenticate", "use_local",
// "retry_remote_or_use_local").
struct CloudFailure {
    std::string code;
    std::string message;
    std::optional<int> status_code;
    std::string fallback = "none";
};

}  // namespace tindrel::ui
