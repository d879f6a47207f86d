/*
 * Turns job messages into calls of the recognition functions and their results into reply parcels.
 * Registration wraps a function in a handler that decodes the shared arguments, builds a context
 * tied to the running job, unpacks the audio records and encodes what the function returns. Events
 * leave through the same job object while the function runs. A function left empty gets no
 * handler, so its name stays unknown to the registry.
 */
#include "recognition/recognition_worker_jobs.h"

#include <stdexcept>
#include <utility>

#include "recognition/internal/service_job_codec.h"

namespace tindrel::recognition {

namespace {

using core::RecognitionJobArguments;
using core::worker::JobContext;
using core::worker::Message;
using core::worker::Parcel;
using internal::required_arg;

// The context of the job in this worker: the service's values, events to the service's queue and,
// when the service made a cancel event for the job, the job's cancel flag as its check.
RecognitionJobContext context_of(const RecognitionJobArguments& arguments, JobContext& job) {
    // The decoded values come first; the two callbacks that need the live job are added on top.
    RecognitionJobContext context = internal::job_context_of(arguments);
    // Both callbacks refer to the job without owning it, so the context must not outlive the
    // handler call it was built for.
    context.events = [&job](const RecognitionEvent& event) { job.emit(internal::encode_event(event)); };
    // Without the flag the check stays an empty std::function, so code that uses the context must
    // test it before calling it.
    if (arguments.cancellable) context.cancelled = [&job] { return job.cancelled(); };
    return context;
}

// Run is called with the raw message, the decoded arguments, the payload and the context. Handlers
// take what they need and leave the other parameters unnamed.
template <typename Run>
void add(core::worker::JobRegistry& registry, const char* name, bool present, Run run) {
    if (!present) return;
    // The handler owns its copy of run, since the registry calls it long after registration has
    // returned.
    registry.add(name, [run = std::move(run)](const Message& args, JobContext& job) -> Parcel {
        // Arguments are decoded on each call, so nothing carries over from one job to the next.
        // Both locals live until run has returned, which is why run can take them by reference.
        const RecognitionJobArguments arguments = internal::job_arguments_of(args);
        const RecognitionJobContext context = context_of(arguments, job);
        return run(args, arguments, job.payload(), context);
    });
}

const TurnJobPlace& place_of(const RecognitionJobArguments& arguments) {
    // The place is optional because all jobs share one argument record. The turn job cannot number
    // its result without it, so a message lacking it fails before recognition starts.
    if (!arguments.place)
        throw std::invalid_argument("recognition job message: a turn job without its place");
    return *arguments.place;
}

}  // namespace

// Each wrapper copies its std::function out of functions, so the caller may destroy that record
// after this returns. The presence test is made here, before the copy is wrapped: the wrapping
// lambda itself can be called even when the function inside is empty.
void register_recognition_jobs(core::worker::JobRegistry& registry, const RecognitionJobFunctions& functions) {
    namespace job = recognition_job;
    using Bytes = const core::worker::Payload&;
    using Arguments = const RecognitionJobArguments&;
    using Context = const RecognitionJobContext&;
    add(registry, job::TRANSCRIBE_BATCH, bool(functions.transcribe_batch),
        [f = functions.transcribe_batch](const Message& args, Arguments, Bytes payload, Context context) {
            // The message holds the batch's description and the payload its audio, so both are
            // needed to rebuild the record.
            return internal::encode_result(f(internal::unpack_batch(required_arg(args, "batch"), payload), context));
        });
    add(registry, job::ANALYZE_BATCH, bool(functions.analyze_batch),
        [f = functions.analyze_batch](const Message& args, Arguments, Bytes payload, Context context) {
            return internal::encode_result(f(internal::unpack_batch(required_arg(args, "batch"), payload), context));
        });
    add(registry, job::TRANSCRIBE_TURN, bool(functions.transcribe_turn),
        [f = functions.transcribe_turn](const Message& args, Arguments arguments, Bytes payload,
                                        Context context) {
            // The place is checked as part of this call's arguments, so the function does not run
            // if it is absent.
            return internal::encode_result(
                f(internal::unpack_turn(required_arg(args, "turn"), payload), place_of(arguments), context));
        });
    add(registry, job::TRANSCRIBE_LIVE_ATTRIBUTED, bool(functions.transcribe_live_attributed),
        [f = functions.transcribe_live_attributed](const Message& args, Arguments arguments, Bytes payload,
                                                   Context context) {
            // The batch and its turns are unpacked from the same payload, so their audio
            // references must both be relative to that one buffer.
            return internal::encode_result(f(internal::unpack_batch(required_arg(args, "batch"), payload),
                                             internal::unpack_turns(required_arg(args, "turns"), payload),
                                             arguments.label, context));
        });
    add(registry, job::TRANSCRIBE_ATTRIBUTED_MEDIA, bool(functions.transcribe_attributed_media),
        [f = functions.transcribe_attributed_media](const Message& args, Arguments arguments, Bytes payload,
                                                    Context context) {
            return internal::encode_result(f(internal::unpack_turns(required_arg(args, "turns"), payload),
                                             arguments.label, arguments.duration_seconds, context));
        });
    add(registry, job::TRANSCRIBE_ATTRIBUTED_CHUNKS, bool(functions.transcribe_attributed_chunks),
        [f = functions.transcribe_attributed_chunks](const Message& args, Arguments arguments, Bytes payload,
                                                     Context context) {
            // Takes the same turns, label and duration as the whole-media job, plus the two window
            // lengths in seconds: core first, then context. Both are doubles, so swapping them
            // would still compile.
            return internal::encode_result(f(internal::unpack_turns(required_arg(args, "turns"), payload),
                                             arguments.label, arguments.duration_seconds,
                                             arguments.core_seconds, arguments.context_seconds, context));
        });
    add(registry, job::PRELOAD_MODEL, bool(functions.preload_model),
        [f = functions.preload_model](const Message&, Arguments arguments, Bytes, Context context) {
            // Preloading involves no audio, so the message and payload go unused and the route and
            // profile come from the decoded arguments.
            return internal::encode_result(f(arguments.download_route, arguments.download_profile, context));
        });
}

}  // namespace tindrel::recognition
