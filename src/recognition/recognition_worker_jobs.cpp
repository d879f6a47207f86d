#include "recognition/recognition_worker_jobs.h"

#include <utility>

#include "recognition/internal/service_job_codec.h"

namespace tindrel::recognition {

namespace {

using core::worker::JobContext;
using core::worker::JobFunction;
using core::worker::Message;
using core::worker::Parcel;
using internal::number_arg;
using internal::optional_number_arg;
using internal::required_arg;
using internal::text_arg;

// The context of the job in this worker: the service's values, events to the service's queue and,
// when the service made a cancel event for the job, the job's cancel flag as its check.
RecognitionJobContext context_of(const Message& args, JobContext& job) {
    bool cancellable = false;
    RecognitionJobContext context = internal::job_context_of(args, cancellable);
    context.events = [&job](const RecognitionEvent& event) { job.emit(internal::encode_event(event)); };
    if (cancellable) context.cancelled = [&job] { return job.cancelled(); };
    return context;
}

template <typename Run>
void add(core::worker::JobRegistry& registry, const char* name, bool present, Run run) {
    if (!present) return;
    registry.add(name, [run = std::move(run)](const Message& args, JobContext& job) -> Parcel {
        const RecognitionJobContext context = context_of(args, job);
        return run(args, job.payload(), context);
    });
}

}  // namespace

void register_recognition_jobs(core::worker::JobRegistry& registry, const RecognitionJobFunctions& functions) {
    namespace job = recognition_job;
    using Bytes = const core::worker::Payload&;
    add(registry, job::TRANSCRIBE_BATCH, bool(functions.transcribe_batch),
        [f = functions.transcribe_batch](const Message& args, Bytes payload, const RecognitionJobContext& context) {
            return internal::encode_result(f(internal::unpack_batch(required_arg(args, "batch"), payload), context));
        });
    add(registry, job::ANALYZE_BATCH, bool(functions.analyze_batch),
        [f = functions.analyze_batch](const Message& args, Bytes payload, const RecognitionJobContext& context) {
            return internal::encode_result(f(internal::unpack_batch(required_arg(args, "batch"), payload), context));
        });
    add(registry, job::TRANSCRIBE_TURN, bool(functions.transcribe_turn),
        [f = functions.transcribe_turn](const Message& args, Bytes payload, const RecognitionJobContext& context) {
            return internal::encode_result(
                f(internal::unpack_turn(required_arg(args, "turn"), payload), internal::place_of(args), context));
        });
    add(registry, job::TRANSCRIBE_LIVE_ATTRIBUTED, bool(functions.transcribe_live_attributed),
        [f = functions.transcribe_live_attributed](const Message& args, Bytes payload,
                                                   const RecognitionJobContext& context) {
            return internal::encode_result(f(internal::unpack_batch(required_arg(args, "batch"), payload),
                                             internal::unpack_turns(required_arg(args, "turns"), payload),
                                             text_arg(args, "label"), context));
        });
    add(registry, job::TRANSCRIBE_ATTRIBUTED_MEDIA, bool(functions.transcribe_attributed_media),
        [f = functions.transcribe_attributed_media](const Message& args, Bytes payload,
                                                    const RecognitionJobContext& context) {
            return internal::encode_result(f(internal::unpack_turns(required_arg(args, "turns"), payload),
                                             text_arg(args, "label"), optional_number_arg(args, "duration_seconds"),
                                             context));
        });
    add(registry, job::TRANSCRIBE_ATTRIBUTED_CHUNKS, bool(functions.transcribe_attributed_chunks),
        [f = functions.transcribe_attributed_chunks](const Message& args, Bytes payload,
                                                     const RecognitionJobContext& context) {
            return internal::encode_result(f(internal::unpack_turns(required_arg(args, "turns"), payload),
                                             text_arg(args, "label"), optional_number_arg(args, "duration_seconds"),
                                             number_arg(args, "core_seconds"), number_arg(args, "context_seconds"),
                                             context));
        });
    add(registry, job::PRELOAD_MODEL, bool(functions.preload_model),
        [f = functions.preload_model](const Message& args, Bytes, const RecognitionJobContext& context) {
            return internal::encode_result(
                f(text_arg(args, "download_route"), text_arg(args, "download_profile"), context));
        });
}

}  // namespace tindrel::recognition
