// This test program doubles as the worker program of its download service tests: started with
// the worker marker, it serves the real download job and the scripted one, and ends before any
// test runs.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "acquisition/download_service.h"
#include "acquisition/internal/worker_messages.h"
#include "scripted_download.h"
#include "support/worker_entry.h"

namespace {

namespace fs = std::filesystem;
using tindrel::acquisition::CancelEvent;
using tindrel::acquisition::ModelDownloadProgress;
using tindrel::acquisition::ModelDownloadRequest;
using tindrel::acquisition::ModelDownloadResult;
using tindrel::acquisition::ProgressCallback;
using tindrel::core::worker::JobContext;
using tindrel::core::worker::Message;
namespace internal = tindrel::acquisition::internal;

// A folder without a script stops the run with an error that names the path, so a badly set up
// test is easy to tell from a failed download.
Message read_json(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("no download script at " + path.string());
    return Message::parse(in);
}

// Appends one JSON line to the runs file in the destination folder. Append mode keeps the lines of
// earlier runs, also those of another process, and the pid shows whether two runs shared one. An
// absent route hint or token is written as an empty Message, so the keys are there either way.
void note_run(const ModelDownloadRequest& request, bool force_http) {
    const auto optional = [](const std::optional<std::string>& value) {
        return value ? Message(*value) : Message();
    };
    const Message run{{"pid", ::getpid()},
                      {"force_http", force_http},
                      {"route_hint", optional(request.route_hint)},
                      {"token", optional(request.token)}};
    std::ofstream(fs::path(request.destination) / tindrel::testing::DOWNLOAD_RUNS_FILE, std::ios::app)
        << run.dump() << std::endl;
}

// A record of the request's job with the step's fields over it.
template <typename Record>
Record scripted_record(Record base, const Message& fields) {
    // The step's fields replace those of the same name and the others keep the job's values, so a
    // script states just what differs.
    Message merged = internal::to_message(base);
    merged.update(fields);
    return internal::record_from_message<Record>(merged);
}

// The check follows the wait, so a cancel that arrives meanwhile stops the script before its next
// action. It also runs when the time is 0.
void cancellable_wait(JobContext& context, const CancelEvent& cancel_event, std::chrono::milliseconds time) {
    context.wait_for_cancel(time);
    tindrel::acquisition::check_cancelled(cancel_event);
}

// Plays the steps in order. The first key that matches in the chain decides what a step does, so
// one with both "progress" and "result" just reports progress. A result ends the script at once;
// running out of steps returns the default result.
ModelDownloadResult run_script(const ModelDownloadRequest& request, const ProgressCallback& progress,
                               const CancelEvent& cancel_event, bool force_http, JobContext& context) {
    // Noted before the script is read, so a run that fails on a missing script still leaves its
    // line.
    note_run(request, force_http);
    const fs::path folder = request.destination;
    const Message script = read_json(folder / tindrel::testing::DOWNLOAD_SCRIPT_FILE);
    // Without a "forced" list, a forced HTTP run plays the plain steps again.
    const Message& steps = force_http && script.contains("forced") ? script["forced"] : script["plain"];
    const ModelDownloadResult default_result{
        request.job_id, (folder / "model.bin").string(), "direct", "http", false, std::nullopt};
    for (const Message& step : steps) {
        if (step.contains("progress")) {
            ModelDownloadProgress base;
            base.job_id = request.job_id;
            base.model_kind = request.model_kind;
            base.stage = "downloading";
            ModelDownloadProgress record = scripted_record(base, step["progress"]);
            const std::chrono::milliseconds every(step.value("every_ms", 0));
            for (int sent = 0, repeat = step.value("repeat", 1); sent < repeat; ++sent) {
                // The pause falls between records: a repeat of 3 waits twice, and a repeat of 0
                // sends nothing.
                if (sent > 0) cancellable_wait(context, cancel_event, every);
                progress(record);
                // Raised after sending, so the first record carries the scripted number: 100 bytes
                // with a step of 50 and a repeat of 3 sends 100, 150 and 200.
                if (record.downloaded_bytes) *record.downloaded_bytes += step.value("bytes_step", 0);
            }
        } else if (step.contains("message")) {
            context.emit(step["message"]);
        } else if (step.contains("wait_for_file")) {
            // Has no time limit of its own: it ends when the file appears or the job is cancelled.
            while (!fs::exists(folder / step["wait_for_file"].get<std::string>()))
                cancellable_wait(context, cancel_event, std::chrono::milliseconds(10));
        } else if (step.contains("sleep_ms")) {
            const std::chrono::milliseconds time(step["sleep_ms"].get<int>());
            // With ignore_cancel the sleep runs its full time, imitating a download that is slow
            // to react to a cancel.
            if (step.value("ignore_cancel", false))
                std::this_thread::sleep_for(time);
            else
                cancellable_wait(context, cancel_event, time);
        } else if (step.contains("exit")) {
            // Ends the process on the spot, without destructors or exit handlers, so the job
            // returns no result and throws nothing, as in a crash.
            std::_Exit(step["exit"].get<int>());
        } else if (step.contains("fail")) {
            throw std::runtime_error(step["fail"].get<std::string>());
        } else if (step.contains("cancelled")) {
            throw tindrel::acquisition::DownloadCancelled(step["cancelled"].get<std::string>());
        } else if (step.contains("result")) {
            return scripted_record(default_result, step["result"]);
        }
    }
    return default_result;
}

// Initializing this constant at start-up is what gets the worker check in ahead of the test
// runner's main.
const bool served_as_worker = tindrel::testing::serve_if_started_as_worker([](auto& kinds) {
    auto& jobs = kinds.kind(tindrel::acquisition::DOWNLOAD_WORKER_KIND);
    tindrel::acquisition::register_download_jobs(jobs);
    jobs.add(tindrel::testing::SCRIPTED_DOWNLOAD_JOB, [](const Message& args, JobContext& context) {
        // Built anew for each call because run_script needs this call's context, which the
        // download callback's parameters don't include. The captured reference stays valid, as the
        // job is run before the handler returns.
        const auto job = tindrel::acquisition::download_job(
            [&context](const ModelDownloadRequest& request, const ProgressCallback& progress,
                       const CancelEvent& cancel_event, bool force_http) {
                return run_script(request, progress, cancel_event, force_http, context);
            });
        return job(args, context);
    });
});

}  // namespace
