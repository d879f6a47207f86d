// Media import benchmark: analyses one media file with the media import service as the window
// does (a fresh service, its one worker process, the default plan, or with "--plans all" every
// plan of every audio stream), drains the service's events as the window's timer does and
// prints one JSON line per progress event, then one line with the figures: audio_s, wall_s,
// realtime_factor, turns, clusters, peak_rss_mb_main, peak_rss_mb_worker (the worker's peak
// resident memory, read before it ends) and cpu_s_worker (its processor time and ffmpeg's). A file that
// cannot be imported still ends with that line (without turns) and the failure's words, and the benchmark
// then ends with 1. Asserts nothing. This program is also the worker program of its own service.
//
//   tindrel_import_bench MEDIA [--plans default|all] [--name NAME] [--workers N --model MODEL.bin]
//                        [--threads N]
//
// With --workers, every turn of the analysis is then recognised by its own turn job (the road of
// every Whisper file over 300 s) through a transcription service of N workers with the GGML model
// MODEL.bin, each worker decoding with its share of the cores (or with --threads threads each, as
// before the cores were shared); the figures add workers, decode_threads_per_worker and
// recognize_s, the wall time from the first submit to the last answer, with turn_audio_s and
// recognize_s_per_audio_s. SIGINT, SIGTERM or SIGHUP stop it cleanly (workers stopped, their
// folders and the extracted audio removed) with the status 128 + the signal.
//
// NAME is what the events and the figures call the file (the relative path the analysis is given).

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "core/child_process.h"
#include "core/worker/worker_main.h"
#include "process_memory.h"
#include "recognition/media/audio_streams.h"
#include "recognition/media/media_import_service.h"
#include "recognition/transcription_service.h"
#include "recognition_workers.h"
#include "stop_signals.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace recognition = tindrel::recognition;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
using tindrel::bench::UsageError;

constexpr const char* USAGE =
    "usage: tools/bench-import MEDIA [--plans all] [--workers N --model MODEL.bin [--threads N]]";
constexpr auto DRAIN_INTERVAL = std::chrono::milliseconds(150);

struct Arguments {
    fs::path media;
    std::string name;
    bool all_plans = false;
    std::optional<int> workers{};
    fs::path model{};
    std::optional<int> threads{};
};

int count_of(std::string_view option, const std::string& text) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 1 || value > 64)
        throw UsageError(std::string(option) + " takes 1 to 64, not " + text);
    return value;
}

Arguments parse_arguments(int argc, char** argv) {
    Arguments arguments;
    tindrel::bench::CommandLine line(argc, argv);
    while (line.more()) {
        const std::string_view argument = line.next();
        if (argument == "--plans") {
            const std::string plans = line.value_of(argument);
            if (plans != "all" && plans != "default") throw UsageError("--plans takes all or default, not " + plans);
            arguments.all_plans = plans == "all";
        } else if (argument == "--name") {
            arguments.name = line.value_of(argument);
        } else if (argument == "--workers") {
            arguments.workers = count_of(argument, line.value_of(argument));
        } else if (argument == "--threads") {
            arguments.threads = count_of(argument, line.value_of(argument));
        } else if (argument == "--model") {
            arguments.model = line.value_of(argument);
        } else if (!argument.starts_with("--") && arguments.media.empty()) {
            arguments.media = argument;
        } else {
            throw UsageError("unexpected argument: " + std::string(argument));
        }
    }
    if (arguments.media.empty()) throw UsageError("a media file is needed");
    if (arguments.name.empty()) arguments.name = arguments.media.filename().string();
    if (arguments.workers.has_value() != !arguments.model.empty())
        throw UsageError("--workers and --model go together");
    return arguments;
}

double rounded(double value, double places) {
    const double scale = std::pow(10.0, places);
    return std::round(value * scale) / scale;
}

// Processor seconds of a process and of the children it has waited for (ffmpeg), 0 when they
// cannot be read. On a busy machine they tell the import's own cost where the wall time does not.
double cpu_seconds_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold anything.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // utime, stime, cutime and cstime are fields 14 to 17; the state (field 3) comes first here.
    if (values.size() < 15) return 0.0;
    double ticks = 0.0;
    for (std::size_t i = 11; i <= 14; ++i) ticks += std::stod(values[i]);
    return rounded(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)), 3);
}

ordered_json optional_json(const auto& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

void print_event(const recognition::RecognitionEvent& event, Clock::time_point started) {
    const auto* progress = std::get_if<tindrel::core::ProcessingProgress>(&event);
    if (!progress) return;
    ordered_json line;
    line["job_id"] = progress->job_id;
    line["stage"] = tindrel::core::to_text(progress->stage);
    line["completed"] = progress->completed_units;
    line["total"] = optional_json(progress->total_units);
    line["percent"] = optional_json(progress->percent);
    line["detail"] = optional_json(progress->detail);
    line["elapsed_s"] = rounded(std::chrono::duration<double>(Clock::now() - started).count(), 3);
    std::cout << line.dump() << std::endl;  // seen as it happens, also through a pipe
}

int run(const Arguments& arguments, tindrel::bench::StopSignals& stop_signals) {
    // The service's worker logs into a folder of its own.
    const tindrel::testing::TempDir scratch;
    setenv("TINDREL_DATA_DIR", scratch.path().c_str(), 1);

    std::vector<recognition::AudioExtractionPlan> plans{recognition::AudioExtractionPlan{}};
    if (arguments.all_plans) {
        plans = recognition::plan_audio_extractions(recognition::probe_media_audio_streams(arguments.media), true);
    }
    recognition::MediaImportService service;
    stop_signals.on_stop([&service] { service.stop(false, true); });
    const auto started = Clock::now();
    double audio = 0.0;
    std::size_t turns = 0;
    std::size_t clusters = 0;
    double worker_peak = 0.0;
    double worker_cpu = 0.0;
    std::vector<std::string> failures;
    std::vector<tindrel::core::SpeakerTurn> all_turns;
    std::vector<std::string> kept_audio;
    for (std::size_t index = 0; index < plans.size(); ++index) {
        const recognition::MediaAnalysisFuture future = service.submit_analysis({
            .media_path = arguments.media,
            .relative_path = arguments.name,
            .job_id = "bench-" + std::to_string(index + 1),
            .dialog_id = 1,
            .file_index = static_cast<std::int64_t>(index),
            .audio_plan = plans[index],
        });
        while (future.wait_for(DRAIN_INTERVAL) != std::future_status::ready) {
            for (const auto& event : service.drain_events()) print_event(event, started);
        }
        for (const auto& event : service.drain_events()) print_event(event, started);
        for (const pid_t pid : service.worker_pids()) {
            worker_peak = std::max(worker_peak, tindrel::bench::peak_rss_mb_of(pid));
            worker_cpu = cpu_seconds_of(pid);  // one worker serves every plan
        }
        recognition::MediaFileAnalysis analysis;
        try {
            analysis = future.get();
        } catch (const std::exception& error) {
            // The worker died or the job failed outside the file's own failures.
            failures.emplace_back(error.what());
            break;
        }
        audio += analysis.duration_seconds;
        turns += analysis.turns.size();
        std::set<std::int64_t> speakers;
        for (const auto& turn : analysis.turns) {
            if (turn.local_cluster_id) speakers.insert(*turn.local_cluster_id);
        }
        clusters += speakers.size();
        if (analysis.diarization_backend == recognition::FAILED_DIARIZATION_BACKEND) {
            failures.insert(failures.end(), analysis.warnings.begin(), analysis.warnings.end());
        }
        all_turns.insert(all_turns.end(), analysis.turns.begin(), analysis.turns.end());
        if (analysis.temporary_audio_path) kept_audio.push_back(*analysis.temporary_audio_path);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    stop_signals.clear();
    service.stop(!stop_signals.stopped(), stop_signals.stopped());

    std::optional<double> recognize_s;
    double turn_audio = 0.0;  // the turns' own audio
    int decode_threads = 0;
    if (arguments.workers && failures.empty() && !stop_signals.stopped()) {
        if (arguments.threads) {
            setenv(tindrel::bench::DECODE_THREADS_OVERRIDE_ENV, std::to_string(*arguments.threads).c_str(),
                   1);
        }
        recognition::TranscriptionService recognition_service({.model = {.model_size = "tiny"},
                                                               .max_workers = *arguments.workers,
                                                               .model_path = arguments.model});
        stop_signals.on_stop([&recognition_service] { recognition_service.stop(false, true); });
        decode_threads = arguments.threads.value_or(recognition_service.decode_threads());
        const auto submitted = Clock::now();
        std::vector<recognition::TranscriptionFuture<tindrel::core::TranscriptionResult>> jobs;
        const auto total = static_cast<std::int64_t>(all_turns.size());
        for (std::int64_t index = 0; index < total && !stop_signals.stopped(); ++index) {
            turn_audio += all_turns[static_cast<std::size_t>(index)].ended_at -
                          all_turns[static_cast<std::size_t>(index)].started_at;
            jobs.push_back(recognition_service.submit_turn(
                all_turns[static_cast<std::size_t>(index)], 1, "bench-turns",
                {.label = arguments.name, .file_index = 1, .turn_index = index + 1, .total_turns = total}));
        }
        try {
            for (const auto& job : jobs) job.get();
            recognize_s = std::chrono::duration<double>(Clock::now() - submitted).count();
        } catch (const std::exception& error) {
            failures.emplace_back(error.what());
        }
        stop_signals.clear();
        recognition_service.stop(!stop_signals.stopped(), stop_signals.stopped());
    }
    for (const std::string& audio_path : kept_audio) fs::remove(audio_path);
    if (stop_signals.stopped()) {
        // The workers are reaped, so their folders are gone, before the scratch folder goes.
        tindrel::core::wait_for_background_stops(std::chrono::seconds(30));
        std::cerr << "bench-import: stopped; the workers and their files are gone\n";
        return stop_signals.stopped_status();
    }

    ordered_json figures;
    figures["file"] = arguments.name;
    figures["plans"] = plans.size();
    figures["audio_s"] = rounded(audio, 3);
    figures["wall_s"] = rounded(wall, 3);
    figures["realtime_factor"] = wall > 0.0 ? rounded(audio / wall, 1) : 0.0;
    figures["turns"] = turns;
    figures["clusters"] = clusters;
    figures["peak_rss_mb_main"] = tindrel::bench::peak_rss_mb();
    figures["peak_rss_mb_worker"] = worker_peak;
    figures["cpu_s_worker"] = worker_cpu;
    if (arguments.workers) {
        figures["workers"] = *arguments.workers;
        figures["decode_threads_per_worker"] = decode_threads;
        figures["threads_forced"] = arguments.threads.has_value();
        figures["recognize_s"] = recognize_s ? ordered_json(rounded(*recognize_s, 3)) : ordered_json(nullptr);
        figures["turn_audio_s"] = rounded(turn_audio, 3);
        figures["recognize_s_per_audio_s"] = recognize_s && turn_audio > 0.0
                                                  ? ordered_json(rounded(*recognize_s / turn_audio, 3))
                                                  : ordered_json(nullptr);
    }
    if (!failures.empty()) figures["failure"] = failures;
    std::cout << figures.dump() << std::endl;
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (tindrel::core::worker::is_worker_invocation(argc, argv)) {
        tindrel::core::worker::WorkerKindRegistry kinds;
        recognition::register_media_import_jobs(kinds.kind(recognition::MEDIA_IMPORT_WORKER_KIND));
        tindrel::bench::register_bench_recognition_jobs(kinds.kind(recognition::RECOGNITION_WORKER_KIND));
        return tindrel::core::worker::run_worker(argc, argv, kinds);
    }
    // Before any thread starts: a stop from outside still stops the workers and removes the files.
    tindrel::bench::StopSignals stop_signals;
    return tindrel::bench::bench_main("bench-import", USAGE,
                                      [&] { return run(parse_arguments(argc, argv), stop_signals); });
}
