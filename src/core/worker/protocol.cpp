/*
 * Builds the header objects of the worker protocol and reads their fields back. The builders only
 * fill in a Message; sending it, with any payload bytes, is the caller's work. The readers take
 * headers as they arrive: a missing field or one of the wrong type turns into an empty text, 0,
 * null or an absent value instead of an exception, and the caller decides what that means.
 */
#include "core/worker/protocol.h"

#include <optional>

namespace tindrel::core::worker {

namespace {

// {"type": TYPE, "id": ID} and, when given, one more field.
Message frame_of(std::string_view type, std::uint64_t id, const char* field = nullptr, Message value = {}) {
    Message frame = Message::object();
    frame["type"] = type;
    frame["id"] = id;
    // Tests the field's name, not its value, so a job that returns null still sends "value": null.
    if (field != nullptr) frame[field] = std::move(value);
    return frame;
}

}  // namespace

Message make_limits_frame(const FrameLimits& limits) {
    Message frame = Message::object();
    frame["type"] = frame::LIMITS;
    // Both sizes are stored as unsigned numbers, the only kind frame_limits accepts.
    frame["header_bytes"] = limits.header_bytes;
    frame["payload_bytes"] = limits.payload_bytes;
    return frame;
}

Message make_hello_frame(std::int64_t pid, std::string_view kind, std::string_view version) {
    Message frame = Message::object();
    frame["type"] = frame::HELLO;
    // The protocol number and the pid are what is_greeting_from compares; kind and version are not
    // checked there.
    frame["protocol"] = PROTOCOL_VERSION;
    frame["pid"] = pid;
    frame["kind"] = kind;
    frame["version"] = version;
    return frame;
}

Message make_refused_frame(std::string_view message) {
    Message frame = Message::object();
    frame["type"] = frame::REFUSED;
    frame["message"] = message;
    return frame;
}

Message make_job_frame(std::uint64_t id, std::string_view job, Message args) {
    Message frame = frame_of(frame::JOB, id);
    frame["job"] = job;
    frame["args"] = std::move(args);
    return frame;
}

Message make_input_frame(std::uint64_t id, Message value) {
    return frame_of(frame::INPUT, id, "value", std::move(value));
}

Message make_input_end_frame(std::uint64_t id) {
    return frame_of(frame::INPUT_END, id);
}

Message make_cancel_frame(std::uint64_t id) {
    return frame_of(frame::CANCEL, id);
}

Message make_shutdown_frame() {
    Message frame = Message::object();
    frame["type"] = frame::SHUTDOWN;
    return frame;
}

Message make_event_frame(std::uint64_t id, Message event) {
    return frame_of(frame::EVENT, id, "event", std::move(event));
}

Message make_result_frame(std::uint64_t id, Message value) {
    return frame_of(frame::RESULT, id, "value", std::move(value));
}

Message make_error_frame(std::uint64_t id, const ClassifiedError& error) {
    Message frame = frame_of(frame::ERROR, id);
    // The tag lets rethrow_error_frame pick the exception type again on the other side.
    frame["kind"] = error_kind_tag(error.kind);
    frame["message"] = error.message;
    return frame;
}

std::string frame_text(const Message& frame, const char* name) {
    if (!frame.is_object()) return {};
    auto it = frame.find(name);
    return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string frame_type(const Message& frame) {
    return frame_text(frame, "type");
}

std::uint64_t frame_id(const Message& frame) {
    if (!frame.is_object()) return 0;
    auto it = frame.find("id");
    // A negative number, a fraction or a text such as "7" counts as no id and gives 0.
    return it != frame.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

Message take_field(Message& frame, const char* name) {
    if (!frame.is_object()) return nullptr;
    auto it = frame.find(name);
    // The key stays in the frame with a null value, so taking the same field twice gives null the
    // second time. An explicit null looks the same as a missing field.
    return it == frame.end() ? Message() : std::move(*it);
}

std::optional<FrameLimits> frame_limits(const Message& frame) {
    auto size = [&](const char* name) -> std::size_t {
        auto it = frame.find(name);
        return it != frame.end() && it->is_number_unsigned() ? it->get<std::size_t>() : 0;
    };
    if (!frame.is_object()) return std::nullopt;
    // A missing or unusable size reads as 0, which for header_bytes falls below the minimum: 1023
    // is refused, 1024 accepted.
    FrameLimits limits{size("header_bytes"), size("payload_bytes")};
    // A header must at least hold a job's name and an error's text.
    if (limits.header_bytes < 1024) return std::nullopt;
    return limits;
}

bool is_greeting_from(const Message& frame, std::int64_t pid) {
    auto number_is = [&](const char* name, std::int64_t expected) {
        auto it = frame.find(name);
        return it != frame.end() && it->is_number() && it->get<std::int64_t>() == expected;
    };
    // The type is tested first, and a frame that is no object has an empty type, so the number
    // lookups run only on objects.
    return frame_type(frame) == frame::HELLO && number_is("protocol", PROTOCOL_VERSION) && number_is("pid", pid);
}

void rethrow_error_frame(const Message& frame) {
    const std::string message = frame_text(frame, "message");
    // A missing, non-string or empty message is replaced, so the exception still carries some
    // text.
    throw_error(error_kind_from_tag(frame_text(frame, "kind")).value_or(ErrorKind::runtime),
                message.empty() ? std::string("worker error") : message);
}

bool is_valid_worker_kind(std::string_view kind) {
    if (kind.empty() || kind.size() > 64) return false;
    for (char c : kind) {
        // Plain ranges keep the result independent of the locale: "gpu-1" passes, "GPU" and "a/b"
        // fail. Without "/" and "." the kind cannot change the folder of a file named after it.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace tindrel::core::worker
