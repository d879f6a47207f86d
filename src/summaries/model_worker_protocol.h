#pragma once

// The records the built-in model's client and process exchange. The start-up record is the
// worker job's arguments; commands go to the job as its inputs, events come back as its events.
//
// Start-up: {"model_path", "n_ctx", "device_mode", "device_index", "n_gpu_layers",
//            "allow_cpu_fallback", "n_threads" (0: the process chooses)}
// Commands: {"type": "generate", "id", "prompt", "max_tokens", "temperature", "top_p",
//            "repeat_penalty", "top_k", "seed", "stop", "response_schema", "context_tokens",
//            "safety_tokens"}
//           {"type": "count_tokens", "id", "prompt"}
//           {"type": "stop"}
// Events:   {"type": "progress", "stage", "detail", "percent"?, "completed"?, "total"?}  (no id)
//           {"type": "token_count", "id", "prompt_tokens"}
//           {"type": "chunk", "id", "text"}        (whole UTF-8 characters, never empty)
//           {"type": "done", "id", "finish_reason", "generated_tokens", "prompt_tokens"}
//           {"type": "error", "id", "message", "stage"?}  ("worker_startup" for a failed start)
//           {"type": "oom", "id", "stage", "message"}     (the process ends after it)

#include <array>
#include <string_view>

namespace tindrel::summaries {

namespace model_event {
inline constexpr std::string_view PROGRESS = "progress";
inline constexpr std::string_view TOKEN_COUNT = "token_count";
inline constexpr std::string_view CHUNK = "chunk";
inline constexpr std::string_view DONE = "done";
inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view OOM = "oom";
}  // namespace model_event

namespace model_command {
inline constexpr std::string_view GENERATE = "generate";
inline constexpr std::string_view COUNT_TOKENS = "count_tokens";
inline constexpr std::string_view STOP = "stop";
}  // namespace model_command

inline constexpr std::string_view MODEL_STARTUP_STAGE = "worker_startup";

// The default stop texts of a generation: the ChatML end markers.
inline constexpr std::array<std::string_view, 2> SUMMARY_DEFAULT_STOP_TEXTS{"<|im_end|>", "<|endoftext|>"};

// Windows system error codes that mean a lack of memory: ERROR_NO_SYSTEM_RESOURCES,
// ERROR_COMMITMENT_LIMIT, ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY.
inline constexpr std::array<int, 4> SUMMARY_OUT_OF_MEMORY_WINDOWS_CODES{1450, 1455, 8, 14};

}  // namespace tindrel::summaries
