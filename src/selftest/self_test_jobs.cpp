#include "selftest/self_test_jobs.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <QtLogging>

#include "core/logging.h"
#include "selftest/internal/engine_probes.h"
#include "selftest/internal/probes.h"
#include "selftest/qt_messages.h"

namespace tindrel::selftest {

namespace {

std::string text_argument(const core::worker::Message& args, const char* name) {
    auto value = args.find(name);
    if (value == args.end() || !value->is_string()) throw std::invalid_argument(std::string(name) + " must be a text");
    return value->get<std::string>();
}

// While the Qt probe runs, Qt's messages (all but debug ones) reach the parent as events and the
// worker's log. Qt ends the process after a fatal message; the worker then ends itself with
// status 1 instead of aborting, once the parent has the message.
class QtMessageTap {
public:
    explicit QtMessageTap(core::worker::JobContext& context) {
        context_ = &context;
        previous_ = qInstallMessageHandler(&QtMessageTap::handle);
    }
    ~QtMessageTap() {
        qInstallMessageHandler(previous_);
        context_ = nullptr;
    }
    QtMessageTap(const QtMessageTap&) = delete;
    QtMessageTap& operator=(const QtMessageTap&) = delete;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (type == QtDebugMsg) return;
        const std::string text = qt_message_line(context, message);
        // Without a log the parent still gets the message.
        core::log_quietly(qt_message_level(type), (type == QtFatalMsg ? "qt probe ends: " : "qt message: ") + text);
        try {
            if (context_ != nullptr) context_->emit(core::worker::Message{{QT_MESSAGE_EVENT, text}});
        } catch (...) {
            // The parent is gone; nobody waits for the text.
        }
        if (type == QtFatalMsg) std::_Exit(EXIT_FAILURE);
    }

    static inline core::worker::JobContext* context_ = nullptr;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace

void register_self_test_jobs(core::worker::JobRegistry& registry) {
    registry.add(SPAWN_PROBE_JOB, [](const core::worker::Message& args, core::worker::JobContext&) {
        return core::worker::Message("spawn:" + text_argument(args, "argument"));
    });
    registry.add(CUDA_PROBE_JOB, [](const core::worker::Message& args, core::worker::JobContext&) {
        return core::worker::Message(internal::cuda_runtime_probe(internal::cublas_load_from_json(args)));
    });
    registry.add(LLAMA_PROBE_JOB, [](const core::worker::Message& args, core::worker::JobContext&) {
        internal::LlamaProbeInputs inputs;
        inputs.declared_accelerator = text_argument(args, "declared_accelerator");
        inputs.frozen = args.value("frozen", false);
        inputs.platform = text_argument(args, "platform");
        if (args.contains("library_folder")) inputs.library_folder = text_argument(args, "library_folder");
        return core::worker::Message(internal::llama_probe(inputs));
    });
    registry.add(QT_PROBE_JOB, [](const core::worker::Message& args, core::worker::JobContext& context) {
        const std::string icon = text_argument(args, "icon");
        const QtMessageTap tap(context);
        return core::worker::Message(internal::qt_probe(icon));
    });
}

}  // namespace tindrel::selftest
