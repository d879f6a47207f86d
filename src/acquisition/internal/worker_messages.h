#pragma once

// The messages a download worker sends its service, and the request it is sent, as plain
// objects: every field of a record under its own name, absent values as null. The token travels
// only inside the request; no record carries it.
//
//   {"type": "progress", "payload": {every field of a ModelDownloadProgress}}   per record
//   {"type": "result", "payload": {every field of a ModelDownloadResult}}       once, last
//   {"type": "cancelled", "message": TEXT}                                      once, last
//   {"type": "error", "message": TEXT, "traceback": TEXT}                       once, last

#include <stdexcept>
#include <string_view>

#include "acquisition/download_records.h"
#include "core/worker/channel.h"

namespace tindrel::acquisition::internal {

using core::worker::Message;

namespace message_type {
inline constexpr std::string_view PROGRESS = "progress";
inline constexpr std::string_view RESULT = "result";
inline constexpr std::string_view CANCELLED = "cancelled";
inline constexpr std::string_view ERROR = "error";
}  // namespace message_type

// A message that does not describe its record: a missing field, a value of the wrong type.
class WorkerMessageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

Message to_message(const ModelDownloadRequest& request);
Message to_message(const ModelDownloadProgress& progress);
Message to_message(const ModelDownloadResult& result);
// Each raises WorkerMessageError for an object that does not describe the record.
void from_message(const Message& message, ModelDownloadRequest& request);
void from_message(const Message& message, ModelDownloadProgress& progress);
void from_message(const Message& message, ModelDownloadResult& result);

template <typename Record>
Record record_from_message(const Message& message) {
    Record record;
    from_message(message, record);
    return record;
}

// The worker's messages.
Message progress_event(const ModelDownloadProgress& progress);
Message result_event(const ModelDownloadResult& result);
Message cancelled_event(std::string_view message);
Message error_event(std::string_view message, std::string_view traceback);

}  // namespace tindrel::acquisition::internal
