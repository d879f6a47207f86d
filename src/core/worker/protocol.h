#pragma once

// The frames between a parent and its worker process (the frame layout is in channel.h). Each
// line is a frame header; "+ payload" marks the frames whose raw payload carries the job's bytes.
//
//   parent -> worker   {"type": "limits", "header_bytes": H, "payload_bytes": P}   (first frame)
//                      {"type": "job", "id": N, "job": NAME, "args": {...}}         + payload
//                      {"type": "input", "id": N, "value": ...}                     + payload
//                      {"type": "input_end", "id": N}
//                      {"type": "cancel", "id": N}
//                      {"type": "shutdown"}   (no more jobs; the running one finishes, and
//                                             still takes its inputs; the end of the channel
//                                             cancels it instead)
//   worker -> parent   {"type": "hello", "protocol": 2, "pid": P, "kind": KIND, "version": V}
//                      {"type": "refused", "message": TEXT}   (instead of the hello; then it ends)
//                      {"type": "event", "id": N, "event": ...}                     + payload
//                      {"type": "result", "id": N, "value": ...}                    + payload
//                      {"type": "error", "id": N, "kind": TAG, "message": TEXT}
//
// The limits frame tells the worker the frame limits of its parent, so it refuses a result or an
// event that its parent would not accept (failing that job alone) instead of sending it. Inputs
// reach the job with that id, queued or running; input_end tells it that no more will come.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/worker/channel.h"

namespace tindrel::core::worker {

inline constexpr int PROTOCOL_VERSION = 2;

// The marker on a worker's command line: PROGRAM --worker KIND --channel-fd N.
inline constexpr std::string_view WORKER_FLAG = "--worker";
inline constexpr std::string_view CHANNEL_FD_FLAG = "--channel-fd";
// The descriptor number the channel has in a worker process.
inline constexpr int WORKER_CHANNEL_FD = 3;

namespace frame {
inline constexpr std::string_view LIMITS = "limits";
inline constexpr std::string_view HELLO = "hello";
inline constexpr std::string_view REFUSED = "refused";
inline constexpr std::string_view JOB = "job";
inline constexpr std::string_view INPUT = "input";
inline constexpr std::string_view INPUT_END = "input_end";
inline constexpr std::string_view CANCEL = "cancel";
inline constexpr std::string_view SHUTDOWN = "shutdown";
inline constexpr std::string_view EVENT = "event";
inline constexpr std::string_view RESULT = "result";
inline constexpr std::string_view ERROR = "error";
}  // namespace frame

Message make_limits_frame(const FrameLimits& limits);
Message make_hello_frame(std::int64_t pid, std::string_view kind, std::string_view version);
Message make_refused_frame(std::string_view message);
Message make_job_frame(std::uint64_t id, std::string_view job, Message args);
Message make_input_frame(std::uint64_t id, Message value);
Message make_input_end_frame(std::uint64_t id);
Message make_cancel_frame(std::uint64_t id);
Message make_shutdown_frame();
Message make_event_frame(std::uint64_t id, Message event);
Message make_result_frame(std::uint64_t id, Message value);
Message make_error_frame(std::uint64_t id, const ClassifiedError& error);

// The "type" of a frame; empty when it has none.
std::string frame_type(const Message& frame);
// The "id" of a frame; 0 when it has none.
std::uint64_t frame_id(const Message& frame);
// The text field `name` of a frame; empty when it has none.
std::string frame_text(const Message& frame, const char* name);
// The frame's field `name`, moved out of it; null when it has none.
Message take_field(Message& frame, const char* name);
// The limits a limits frame names; absent when it names none that make sense.
std::optional<FrameLimits> frame_limits(const Message& frame);

// True when `frame` is a greeting of this protocol from the process `pid`.
bool is_greeting_from(const Message& frame, std::int64_t pid);

// Throws the exception that an error frame stands for (an unknown tag is a runtime error).
[[noreturn]] void rethrow_error_frame(const Message& frame);

// A worker kind names the worker's process and log file: lower-case letters, digits, "_" and "-".
bool is_valid_worker_kind(std::string_view kind);

}  // namespace tindrel::core::worker
