// The body of a download worker: the download in this fresh process, its records and its end
// sent to the service as plain messages.

#include <exception>
#include <string>

#include "acquisition/download_engine.h"
#include "acquisition/download_service.h"
#include "acquisition/internal/worker_messages.h"
#include "core/errors.h"
#include "core/logging.h"

namespace tindrel::acquisition {

namespace {

using core::worker::JobContext;

// A parent that has gone cannot be told; the closed channel cancels the download meanwhile.
void send(JobContext& context, internal::Message event) {
    // The handlers in run_download call this too, and an exception from there would leave the job,
    // so a failed emit is logged and dropped.
    try {
        context.emit(std::move(event));
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::warn,
                          std::string("download worker could not report: ") + error.what());
    }
}

ModelDownloadRequest request_argument(const internal::Message& args) {
    const auto found = args.find("request");
    if (found == args.end()) throw internal::WorkerMessageError("the download job needs its request");
    return internal::record_from_message<ModelDownloadRequest>(*found);
}

// An absent or non-boolean value counts as false, so the text "true" does not force HTTP.
bool force_http_argument(const internal::Message& args) {
    const auto found = args.find("force_http");
    return found != args.end() && found->is_boolean() && found->get<bool>();
}

// The arguments are read inside the try, so a malformed request is reported as an error event,
// just like a failed download.
void run_download(const internal::Message& args, JobContext& context, const DownloadFunction& download) {
    try {
        const ModelDownloadRequest request = request_argument(args);
        // Both callbacks hold the context by reference, so the download may use them only until it
        // returns.
        const ProgressCallback progress = [&context](const ModelDownloadProgress& record) {
            send(context, internal::progress_event(record));
        };
        const CancelEvent cancel_event = [&context] { return context.cancelled(); };
        const ModelDownloadResult result =
            download(request, progress, cancel_event, force_http_argument(args));
        send(context, internal::result_event(result));
    } catch (const core::CancelledError& cancelled) {
        // Caught ahead of the general handler, which would report a cancellation as an error.
        send(context, internal::cancelled_event(cancelled.what()));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        send(context,
             internal::error_event(core::classify_exception(error).message, core::exception_trace(error)));
    }
}

}  // namespace

// The function is moved into the returned job, which therefore does not depend on the caller's
// copy.
core::worker::JobFunction download_job(DownloadFunction download) {
    return [download = std::move(download)](const core::worker::Message& args, JobContext& context) {
        run_download(args, context, download);
        // The outcome was already handed to send() as an event, so the return value is an empty
        // object even after a failure or a cancellation.
        return core::worker::Parcel(core::worker::Message::object());
    };
}

void register_download_jobs(core::worker::JobRegistry& registry) {
    registry.add(DOWNLOAD_JOB, download_job(download_model_request));
}

}  // namespace tindrel::acquisition
