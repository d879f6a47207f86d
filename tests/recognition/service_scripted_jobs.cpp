/*
 * Lets a test steer a worker's job through its job id, which is split at the first colon into a
 * verb and an argument. Each job function first runs that script, which may report progress,
 * block, emit events or throw, and then answers with a JSON record of the arguments and context it
 * received. The tests read that record back with seen() and find the worker's process through
 * reported_pid(). Because the script runs before the record is built, a job that throws or is
 * killed gives no answer.
 */
#include "service_scripted_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/errors.h"
#include "recognition/internal/owned_temporary_file.h"
#include "recognition/temp_wav.h"
#include "recognition/turn_pool.h"
#include "recognition_jobs_fixtures.h"

namespace tindrel::recognition::testing {

namespace {

using nlohmann::json;

// Where the SIGTERM handler leaves its mark (a worker runs one job at a time).
char term_marker[4096];

// Runs in signal context, so it uses only open and close, which are async-signal-safe, and a path
// prepared beforehand. Creating the empty file is the whole message. It returns normally, so the
// interrupted job carries on.
extern "C" void mark_sigterm(int) {
    const int fd = ::open(term_marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// "wait:/tmp/go" gives "wait". Without a colon find returns npos and substr keeps the whole text.
// A missing job id becomes "answer", which matches no branch of follow_script, so the job goes
// straight to its answer.
std::string verb_of(const RecognitionJobContext& context) {
    const std::string script = context.job_id.value_or("answer");
    return script.substr(0, script.find(':'));
}

// Only the first colon splits, so "fail:disk: full" gives "disk: full". No colon or no job id
// gives an empty argument.
std::string argument_of(const RecognitionJobContext& context) {
    const std::string script = context.job_id.value_or("");
    const auto colon = script.find(':');
    return colon == std::string::npos ? std::string() : script.substr(colon + 1);
}

// The "pid=" prefix is a contract with reported_pid, which parses the digits after it; change both
// together.
void report_running(const RecognitionJobContext& context) {
    context.events(core::ProcessingProgress{.job_id = context.job_id.value_or(""),
                                            .stage = core::ProcessingStage::transcribing,
                                            .detail = "pid=" + std::to_string(::getpid())});
}

// Returning lets the job answer, and a throw ends it with that error. A verb that matches no
// branch returns at once, without an error.
void follow_script(const RecognitionJobContext& context) {
    const std::string verb = verb_of(context);
    const std::string argument = argument_of(context);
    if (verb == "wait") {
        report_running(context);
        while (!std::filesystem::exists(argument)) {
            // The check may be unset, so it is tested before it is called. The loop condition
            // comes first: if the file already exists, the job answers even when a cancel was
            // requested.
            if (context.cancelled && context.cancelled()) throw core::CancelledError("stopped by its cancel event");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else if (verb == "hold-audio") {
        // The files a recognition job holds while it decodes: its turn's WAV and a window cut.
        const TemporaryWav wav =
            write_temp_wav(core::AudioBatch{.sample_rate = 16000, .pcm_bytes = core::PcmBytes(3200, 1)});
        // Both files belong to locals of this branch, so they live through the waiting loop and
        // their owners are destroyed on a normal return and on CancelledError alike. A killed
        // worker runs no destructors.
        core::UniqueFd descriptor;
        const internal::OwnedTemporaryFile window =
            internal::create_temporary_wav("tindrel-window-", descriptor);
        // Reported only after both files are made, so a test that has seen the process id can
        // count on finding them.
        report_running(context);
        while (!std::filesystem::exists(argument)) {
            if (context.cancelled && context.cancelled())
                throw core::CancelledError("stopped by its cancel event");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else if (verb == "nested-hold") {
        // Two turns held in a nested pool's workers until this worker is killed.
        report_running(context);
        // 3200 bytes are 1600 two-byte samples, which at 16000 Hz last 0.1 s and agree with
        // ended_at. The progress report above goes out first because the pool call below blocks.
        core::SpeakerTurn turn{.source = core::Source::remote,
                               .ended_at = 0.1,
                               .sample_rate = 16000,
                               .pcm_bytes = core::PcmBytes(3200, 1),
                               .device_name = HOLDING_WORKER_DEVICE};
        parallel_transcribe_turns({turn, turn}, context);
    } else if (verb == "ignore-term") {
        // The path is copied before the handler is installed, so a signal can't meet a
        // half-written one. At most 4095 bytes are copied; the static buffer starts zeroed, so the
        // last byte stays the terminator.
        std::strncpy(term_marker, argument.c_str(), sizeof term_marker - 1);
        // Installed before the progress report: a test that waits for the process id can then send
        // SIGTERM without hitting the default action, which would end the worker.
        std::signal(SIGTERM, mark_sigterm);
        report_running(context);
        while (true) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "events") {
        for (const RecognitionEvent& event : scripted_events(context.job_id.value_or(""))) context.events(event);
    } else if (verb == "fail") {
        throw std::runtime_error(argument);
    }
}

// An empty optional becomes JSON null, so the key stays in the record and a test can tell "not
// given" from zero or an empty text.
json optional_json(const auto& value) {
    return value ? json(*value) : json();
}

// "cancellable" records whether a check was passed, not what it returns. "pcm" starts as an empty
// array, so a job given no audio still has the key.
json seen_by(const char* job, const RecognitionJobContext& context) {
    return json{{"job", job},
                {"model_size", context.model.model_size},
                {"device", context.model.device},
                {"compute_type", context.model.compute_type},
                {"device_index", context.model.device_index},
                {"job_id", optional_json(context.job_id)},
                {"dialog_id", optional_json(context.dialog_id)},
                {"model_path", context.model_path ? json(context.model_path->string()) : json()},
                {"cancellable", static_cast<bool>(context.cancelled)},
                {"decode_threads", optional_json(context.decode_threads)},
                {"pcm", json::array()}};
}

// Appends the record as one nested entry, so the boundaries between audio records survive.
void add_pcm(json& seen, const core::PcmBytes& pcm) {
    seen["pcm"].push_back(json(pcm));
}

core::TranscriptionResult answer(const json& seen) {
    return core::TranscriptionResult{.source = core::Source::remote, .text = seen.dump()};
}

}  // namespace

// The functions capture nothing and keep no state between jobs; what they answer comes from their
// arguments and the script alone.
RecognitionJobFunctions scripted_job_functions() {
    namespace job = recognition_job;
    return RecognitionJobFunctions{
        .transcribe_batch =
            [](const core::AudioBatch& batch, const RecognitionJobContext& context) -> BatchTranscription {
            follow_script(context);
            json seen = seen_by(job::TRANSCRIBE_BATCH, context);
            add_pcm(seen, batch.pcm_bytes);
            // Covers both alternatives of BatchTranscription: a batch from self gives a single
            // result, another source gives a list of two equal ones.
            if (batch.source == core::Source::self) return answer(seen);
            return std::vector<core::TranscriptionResult>{answer(seen), answer(seen)};
        },
        .analyze_batch =
            [](const core::AudioBatch& batch, const RecognitionJobContext& context) {
                follow_script(context);
                // The batch comes back as two turns that split its PCM, each naming what the job saw.
                json seen_json = seen_by(job::ANALYZE_BATCH, context);
                add_pcm(seen_json, batch.pcm_bytes);
                const std::string seen = seen_json.dump();
                // Splits by bytes with the odd one going to the second turn: 5 bytes become 2 and
                // 3. An empty batch gives two empty turns.
                const auto middle = batch.pcm_bytes.begin() + static_cast<std::ptrdiff_t>(batch.pcm_bytes.size() / 2);
                std::vector<core::SpeakerTurn> turns(2);
                turns[0].pcm_bytes.assign(batch.pcm_bytes.begin(), middle);
                turns[1].pcm_bytes.assign(middle, batch.pcm_bytes.end());
                for (core::SpeakerTurn& turn : turns) {
                    turn.source = batch.source;
                    turn.sample_rate = batch.sample_rate;
                    // Both turns carry the same record, which holds the whole batch's PCM rather
                    // than the turn's own half.
                    turn.device_name = seen;
                }
                return turns;
            },
        .transcribe_turn =
            [](const core::SpeakerTurn& turn, const TurnJobPlace& place, const RecognitionJobContext& context) {
                follow_script(context);
                json seen = seen_by(job::TRANSCRIBE_TURN, context);
                add_pcm(seen, turn.pcm_bytes);
                seen["label"] = place.label;
                seen["place"] = {{"kind", std::string(core::to_text(place.kind))},
                                 {"file_index", optional_json(place.file_index)},
                                 {"turn_index", place.turn_index},
                                 {"total_turns", place.total_turns}};
                return answer(seen);
            },
        .transcribe_live_attributed =
            [](const core::AudioBatch& batch, const std::vector<core::SpeakerTurn>& turns, const std::string& label,
               const RecognitionJobContext& context) {
                follow_script(context);
                json seen = seen_by(job::TRANSCRIBE_LIVE_ATTRIBUTED, context);
                add_pcm(seen, batch.pcm_bytes);
                // The batch's PCM is entry 0 here, so turn i is found at entry i + 1.
                for (const core::SpeakerTurn& turn : turns) add_pcm(seen, turn.pcm_bytes);
                seen["label"] = label;
                return std::vector<core::TranscriptionResult>{answer(seen)};
            },
        .transcribe_attributed_media =
            [](const std::vector<core::SpeakerTurn>& turns, const std::string& label,
               std::optional<double> duration_seconds, const RecognitionJobContext& context) {
                follow_script(context);
                json seen = seen_by(job::TRANSCRIBE_ATTRIBUTED_MEDIA, context);
                // No batch is passed to this job, so turn i is entry i.
                for (const core::SpeakerTurn& turn : turns) add_pcm(seen, turn.pcm_bytes);
                seen["label"] = label;
                seen["duration_seconds"] = optional_json(duration_seconds);
                return std::vector<core::TranscriptionResult>{answer(seen)};
            },
        .transcribe_attributed_chunks =
            [](const std::vector<core::SpeakerTurn>& turns, const std::string& label,
               std::optional<double> duration_seconds, double core_seconds, double context_seconds,
               const RecognitionJobContext& context) {
                follow_script(context);
                json seen = seen_by(job::TRANSCRIBE_ATTRIBUTED_CHUNKS, context);
                for (const core::SpeakerTurn& turn : turns) add_pcm(seen, turn.pcm_bytes);
                seen["label"] = label;
                seen["duration_seconds"] = optional_json(duration_seconds);
                // The two neighbouring doubles get a key each, so a swap on the way to the worker
                // would show.
                seen["core_seconds"] = core_seconds;
                seen["context_seconds"] = context_seconds;
                return std::vector<core::TranscriptionResult>{answer(seen)};
            },
        .preload_model =
            [](const std::string& download_route, const std::string& download_profile,
               const RecognitionJobContext& context) {
                follow_script(context);
                json seen = seen_by(job::PRELOAD_MODEL, context);
                seen["download_route"] = download_route;
                seen["download_profile"] = download_profile;
                // The model is handed back as received in the context, next to its copy inside the
                // JSON label.
                return WhisperRuntime{.model = context.model, .label = seen.dump(), .reason = "scripted"};
            },
    };
}

// Depends on the job id alone, so a test can call it again and compare the result with what came
// through the queue. The four events have four different types.
std::vector<RecognitionEvent> scripted_events(const std::string& job_id) {
    // The values put the encoding to the test: Cyrillic text needs intact UTF-8, and -1/3 has no
    // exact binary form, so a rounded decimal would not compare equal.
    const core::TranscriptionResult voiced{.source = core::Source::remote,
                                           .started_at = 10.5,
                                           .ended_at = 12.25,
                                           .text = "привет",
                                           .speaker_voiceprint = core::Voiceprint{0.25, -1.0 / 3.0},
                                           .local_cluster_id = 2};
    return {
        core::ProcessingProgress{.job_id = job_id,
                                 .kind = core::ProcessingKind::live_batch,
                                 .stage = core::ProcessingStage::speech_scan,
                                 .total_units = 1,
                                 .percent = 0,
                                 .label = "remote: call",
                                 .updated_at = 1700000000.125},
        core::SpeakerAssignmentPlan{.job_id = job_id, .dialog_id = 7, .cluster_results = {voiced}},
        core::TranscribedTurnResult{.job_id = job_id, .dialog_id = 7, .result = voiced, .turn_index = 1,
                                    .total_turns = 1},
        core::ModelLoadProgress{.model_size = "tiny", .stage = "downloading", .downloaded_bytes = 5,
                                .total_bytes = 10, .speed_bps = 2.5},
    };
}

// Throws json::parse_error when the text is not JSON, for instance a result that no scripted job
// made.
json seen(const std::string& text) {
    return json::parse(text);
}

// "pid=4321" gives 4321. Another event type, a missing detail or a detail that doesn't start with
// the prefix gives 0, which getpid never returns for a worker. A prefix without digits after it
// makes stoi throw.
int reported_pid(const RecognitionEvent& event) {
    const auto* progress = std::get_if<core::ProcessingProgress>(&event);
    if (!progress || !progress->detail || progress->detail->rfind("pid=", 0) != 0) return 0;
    return std::stoi(progress->detail->substr(4));
}

}  // namespace tindrel::recognition::testing
