#pragma once

// The frames between a parent and its worker process.
//
//   parent -> worker   {"type": "job", "id": N, "job": NAME, "args": {...}}
//                      {"type": "cancel", "id": N}
//                      {"type": "shutdown"}           (or the end of the channel)
//   worker -> parent   {"type": "hello", "protocol": 1, "pid": P, "kind": KIND, "version": V}
//                      {"type": "event", "id": N, "event": {...}}   (progress of a running job)
//                      {"type": "result", "id": N, "value": ...}
//                      {"type": "error", "id": N, "kind": TAG, "message": TEXT}

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/worker/channel.h"

namespace tindrel::core::worker {

inline constexpr int PROTOCOL_VERSION = 1;

// The marker on a worker's command line: PROGRAM --worker KIND --channel-fd N.
inline constexpr std::string_view WORKER_FLAG = "--worker";
inline constexpr std::string_view CHANNEL_FD_FLAG = "--channel-fd";
// The descriptor number the channel has in a worker process.
inline constexpr int WORKER_CHANNEL_FD = 3;

namespace frame {
inline constexpr std::string_view HELLO = "hello";
inline constexpr std::string_view JOB = "job";
inline constexpr std::string_view CANCEL = "cancel";
inline constexpr std::string_view SHUTDOWN = "shutdown";
inline constexpr std::string_view EVENT = "event";
inline constexpr std::string_view RESULT = "result";
inline constexpr std::string_view ERROR = "error";
}  // namespace frame

Message make_job_frame(std::uint64_t id, std::string_view job, Message args);
Message make_cancel_frame(std::uint64_t id);
Message make_shutdown_frame();
Message make_event_frame(std::uint64_t id, Message event);
Message make_result_frame(std::uint64_t id, Message value);
Message make_error_frame(std::uint64_t id, const ClassifiedError& error);

// The "type" of a frame; empty when it has none.
std::string frame_type(const Message& frame);
// The "id" of a frame; 0 when it has none.
std::uint64_t frame_id(const Message& frame);

// Throws the exception that an error frame stands for (an unknown tag is a runtime error).
[[noreturn]] void rethrow_error_frame(const Message& frame);

// A worker kind names the worker's process and log file: lower-case letters, digits, "_" and "-".
bool is_valid_worker_kind(std::string_view kind);

}  // namespace tindrel::core::worker
