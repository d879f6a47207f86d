/*
 * Registers jobs that exercise a worker's paths: returning data, streaming events, producing
 * buffers of chosen sizes, raising errors, waiting for cancellation and never ending. Each is a
 * lambda given the call's arguments and a JobContext, through which it can take inputs, emit
 * events and learn of cancellation; what it returns is the job's result. The lambdas capture
 * nothing, but two of them can change how the whole process treats SIGTERM.
 */
#include "core/worker/diagnostic_jobs.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <system_error>

#include "core/errors.h"

namespace tindrel::core::worker {

namespace {

namespace fs = std::filesystem;

// A file the job holds while it runs, as a recognition job holds its audio; removed when the job
// ends, however it ends, as long as the process lives to unwind it.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) { std::ofstream(path_) << "audio"; }
    ~TemporaryFile() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

private:
    fs::path path_;
};

// A missing argument counts as 0. Only an unsigned JSON number passes: CBOR decoding gives that
// type to non-negative integers, while a negative number or 5.0 is refused.
std::size_t size_argument(const Message& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end()) return 0;
    if (!it->is_number_unsigned()) throw std::invalid_argument(std::string(name) + " must be a byte count");
    return it->get<std::size_t>();
}

}  // namespace

void register_diagnostic_jobs(JobRegistry& registry) {
    registry.add("echo", [](const Message& args, JobContext& context) {
        return Parcel(args, std::move(context.payload()));
    });

    // Answers each input with an event until the inputs end; a 200 ms time-out merely asks again.
    // Two inputs with payloads of 3 and 5 bytes give events 0 and 1, then a result of 2 inputs and
    // 8 bytes.
    registry.add("echo_inputs", [](const Message&, JobContext& context) -> Parcel {
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
        while (true) {
            JobContext::Input input = context.next_input(std::chrono::milliseconds(200));
            if (input.status == JobContext::InputStatus::ended) break;
            if (input.status == JobContext::InputStatus::timed_out) continue;
            Message event = Message::object();
            event["index"] = count++;
            event["value"] = std::move(input.value);
            bytes += input.payload.size();
            context.emit(std::move(event), input.payload);
        }
        return Message{{"inputs", count}, {"bytes", bytes}};
    });

    registry.add("make_bytes", [](const Message& args, JobContext& context) -> Parcel {
        const std::size_t event_bytes = size_argument(args, "event_bytes");
        if (event_bytes > 0) context.emit(Message{{"event_bytes", event_bytes}}, Bytes(event_bytes, 0x5a));
        Message value = Message::object();
        if (const std::size_t filler = size_argument(args, "value_bytes"); filler > 0)
            value["filler"] = binary_value(Bytes(filler, 0x33));
        return Parcel(std::move(value), Payload(size_argument(args, "result_bytes"), 0xa5));
    });

    registry.add("raise", [](const Message& args, JobContext&) -> Parcel {
        const std::string tag = args.value("kind", std::string("runtime"));
        const std::string message = args.value("message", std::string("raised on request"));
        auto kind = error_kind_from_tag(tag);
        if (!kind) throw std::invalid_argument("unknown error kind: " + tag);
        // Thrown as the standard exception, so this kind takes the form a real failed allocation
        // has.
        if (*kind == ErrorKind::out_of_memory) throw std::bad_alloc();
        throw_error(*kind, message);
    });

    registry.add("wait_for_cancel", [](const Message& args, JobContext& context) -> Parcel {
        if (args.value("ignore_sigterm", false)) std::signal(SIGTERM, SIG_IGN);
        const fs::path folder = fs::temp_directory_path();
        // Lives in the lambda's scope, so both a return and an unwinding exception remove the
        // file.
        std::optional<TemporaryFile> file;
        if (args.contains("temporary_file"))
            file.emplace(folder / args.value("temporary_file", std::string("job")));
        context.emit(Message{{"waiting", true}, {"temporary_folder", folder.string()}});
        while (!context.wait_for_cancel(std::chrono::milliseconds(200))) {
        }
        context.check_cancelled();
        return Message(nullptr);
    });

    registry.add("hang", [](const Message&, JobContext& context) -> Parcel {
        // SIGTERM has no effect from here on, and pause() is repeated because it returns after a
        // handled signal; SIGKILL still ends the process.
        std::signal(SIGTERM, SIG_IGN);
        context.emit(Message{{"hanging", true}});
        while (true) ::pause();
    });
}

}  // namespace tindrel::core::worker
