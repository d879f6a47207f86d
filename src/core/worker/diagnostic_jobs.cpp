#include "core/worker/diagnostic_jobs.h"

#include <csignal>
#include <new>

#include "core/errors.h"

namespace tindrel::core::worker {

void register_diagnostic_jobs(JobRegistry& registry) {
    registry.add("echo", [](const Message& args, JobContext&) { return args; });

    registry.add("raise", [](const Message& args, JobContext&) -> Message {
        const std::string tag = args.value("kind", std::string("runtime"));
        const std::string message = args.value("message", std::string("raised on request"));
        auto kind = error_kind_from_tag(tag);
        if (!kind) throw std::invalid_argument("unknown error kind: " + tag);
        if (*kind == ErrorKind::out_of_memory) throw std::bad_alloc();
        throw_error(*kind, message);
    });

    registry.add("wait_for_cancel", [](const Message& args, JobContext& context) -> Message {
        if (args.value("ignore_sigterm", false)) std::signal(SIGTERM, SIG_IGN);
        Message waiting = Message::object();
        waiting["waiting"] = true;
        context.emit(std::move(waiting));
        while (!context.wait_for_cancel(std::chrono::milliseconds(200))) {
        }
        context.check_cancelled();
        return nullptr;
    });
}

}  // namespace tindrel::core::worker
