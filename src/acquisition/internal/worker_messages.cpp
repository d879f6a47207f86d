/*
 * Converts download records to JSON objects and back, and wraps them in the typed events a worker
 * reports. Each record has one fields() list, run with a Writer to fill an object or with a Reader
 * to fill the record, so both directions share the same names. The to_message() and from_message()
 * overloads select the list by record type, and the event builders set a record or plain text
 * beside the type.
 */
#include "acquisition/internal/worker_messages.h"

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>

namespace tindrel::acquisition::internal {

namespace {

// Every field, absent ones as null, so the receiver sees each name.
struct Writer {
    Message& out;

    template <typename T>
    void operator()(const char* name, const T& value) {
        out[name] = value;
    }
    // More specialised than the overload above, so it is picked for optional fields; an empty one
    // is written as null.
    template <typename T>
    void operator()(const char* name, const std::optional<T>& value) {
        out[name] = value ? Message(*value) : Message();
    }
};

// A missing or null optional field is absent; every other field must be there, of its kind.
struct Reader {
    const Message& in;

    template <typename T>
    void operator()(const char* name, T& value) {
        const auto found = in.find(name);
        if (found == in.end())
            throw WorkerMessageError(std::string("download message field '") + name + "' is missing");
        read(name, *found, value);
    }
    template <typename T>
    void operator()(const char* name, std::optional<T>& value) {
        const auto found = in.find(name);
        // The reset matters when the record already holds a value, which would otherwise survive a
        // message that leaves the field out.
        if (found == in.end() || found->is_null()) {
            value.reset();
            return;
        }
        // emplace() makes a default value for the conversion to fill. If that throws, the record
        // is left partly filled and should be discarded.
        read(name, *found, value.emplace());
    }

    template <typename T>
    static void read(const char* name, const Message& field, T& value) {
        // Adds the field's name to the library's error and turns it into the error type callers
        // are told to expect.
        try {
            field.get_to(value);
        } catch (const nlohmann::json::exception& error) {
            throw WorkerMessageError(std::string("download message field '") + name + "': " + error.what());
        }
    }
};

// Dropping const lets one field list accept both the const record being written and the mutable
// one being read.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// A field added here is written and read at once; unless it is optional, a message without it is
// refused. Names in a message that the list lacks are ignored.
template <typename V, RecordOf<ModelDownloadRequest> R>
void fields(V&& v, R& r) {
    v("job_id", r.job_id);
    v("model_kind", r.model_kind);
    v("repo_id", r.repo_id);
    v("destination", r.destination);
    v("filenames", r.filenames);
    v("allow_patterns", r.allow_patterns);
    v("required_files", r.required_files);
    v("revision", r.revision);
    v("route_policy", r.route_policy);
    v("profile", r.profile);
    v("token", r.token);
    v("endpoint", r.endpoint);
    v("expected_sha256", r.expected_sha256);
    v("expected_size_bytes", r.expected_size_bytes);
    v("probe_filename", r.probe_filename);
    v("repo_candidates", r.repo_candidates);
    v("filename_regexes", r.filename_regexes);
    v("route_hint", r.route_hint);
}

template <typename V, RecordOf<ModelDownloadProgress> R>
void fields(V&& v, R& r) {
    v("job_id", r.job_id);
    v("model_kind", r.model_kind);
    v("stage", r.stage);
    v("downloaded_bytes", r.downloaded_bytes);
    v("total_bytes", r.total_bytes);
    v("speed_bps", r.speed_bps);
    v("eta_seconds", r.eta_seconds);
    v("route", r.route);
    v("engine", r.engine);
    v("retry_count", r.retry_count);
    v("resumed_bytes", r.resumed_bytes);
    v("detail", r.detail);
    v("updated_at", r.updated_at);
}

template <typename V, RecordOf<ModelDownloadResult> R>
void fields(V&& v, R& r) {
    v("job_id", r.job_id);
    v("path", r.path);
    v("route", r.route);
    v("engine", r.engine);
    v("resumed", r.resumed);
    v("sha256", r.sha256);
}

template <typename Record>
Message write(const Record& record) {
    Message out = Message::object();
    fields(Writer{out}, record);
    return out;
}

template <typename Record>
void read(const Message& in, Record& record, const char* name) {
    // find() on a non-object finds nothing, so without this test the wrong kind of message would
    // be reported as a missing field.
    if (!in.is_object()) throw WorkerMessageError(std::string("a download ") + name + " must be an object");
    fields(Reader{in}, record);
}

Message typed(std::string_view type) {
    // A pair that starts with a string becomes an object, not an array: {"type": "progress"} for a
    // progress event.
    return Message{{"type", type}};
}

}  // namespace

Message to_message(const ModelDownloadRequest& request) {
    return write(request);
}
Message to_message(const ModelDownloadProgress& progress) {
    return write(progress);
}
Message to_message(const ModelDownloadResult& result) {
    return write(result);
}

void from_message(const Message& message, ModelDownloadRequest& request) {
    read(message, request, "request");
}
void from_message(const Message& message, ModelDownloadProgress& progress) {
    read(message, progress, "progress");
}
void from_message(const Message& message, ModelDownloadResult& result) {
    read(message, result, "result");
}

Message progress_event(const ModelDownloadProgress& progress) {
    Message event = typed(message_type::PROGRESS);
    // Nested under its own key, so the record's fields cannot clash with the event's type.
    event["payload"] = to_message(progress);
    return event;
}

Message result_event(const ModelDownloadResult& result) {
    Message event = typed(message_type::RESULT);
    event["payload"] = to_message(result);
    return event;
}

Message cancelled_event(std::string_view message) {
    Message event = typed(message_type::CANCELLED);
    event["message"] = message;
    return event;
}

Message error_event(std::string_view message, std::string_view traceback) {
    Message event = typed(message_type::ERROR);
    event["message"] = message;
    event["traceback"] = traceback;
    return event;
}

}  // namespace tindrel::acquisition::internal
