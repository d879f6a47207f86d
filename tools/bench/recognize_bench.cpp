// Recognition benchmark: one input of at most 30 s (a single decoding window) recognised by the
// program's Whisper engine as a turn job does it (the model loaded into the process's slot,
// wrapped in the ffmpeg decoder, the turn's decoding options), and by whisper-cli on the same
// model with the same threads and beam size. Neither side falls back to higher temperatures, so
// both decode the same tokens even with random weights. Each side runs in a fresh process per
// run, measured by a small process of its own, so the peak memory figures are each side's alone.
//
//   tindrel_recognize_bench WAV MODEL [--threads N] [--beam N] [--runs N] [--name NAME]
//                           [--model-name NAME] [--whisper-cli PATH]
//   tindrel_recognize_bench WAV MODEL --workers N [--runs N] [--threads N] [--name NAME]
//                           [--model-name NAME]
//
// With --workers, N turn jobs of the WAV go at once through a transcription service of N workers
// (the program is the worker of its own service), each worker decoding with its share of the
// cores; --threads then gives every worker that many threads instead (how it was before the
// cores were shared). A first round warms the workers' models; each measured round prints the
// wall time from the submits to the last answer, and the last line the best one with the
// workers, their decoding threads, the wall time per second of the jobs' audio (and its inverse)
// and the words of the last job's text (a model that writes on to the token limit shows there).
// SIGINT, SIGTERM or SIGHUP stop it cleanly (workers stopped, their folders and the benchmark's
// own removed) with the status 128 + the signal.
//
// Prints one JSON line per side and run, then a last line with the best wall time of each side,
// their ratio (engine over whisper-cli), the peak memory of each and the worker start-up (spawn of
// a fresh process to the start of its first decode, model load included).

#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "core/child_process.h"
#include "core/environment.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/worker/worker_main.h"
#include "recognition/model_loading.h"
#include "recognition/timed_words.h"
#include "recognition/transcription_service.h"
#include "recognition/turn_recognition.h"
#include "recognition/whisper_engine.h"
#include "recognition_workers.h"
#include "stop_signals.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tindrel::bench::UsageError;

constexpr const char* USAGE =
    "usage: tools/bench-recognize WAV MODEL.bin [--threads N] [--beam N] [--runs N] [--workers N]";
constexpr double MOST_SECONDS = 30.0;

struct Arguments {
    std::string wav;
    std::string model;
    std::string name;
    std::string model_name;
    std::string whisper_cli = "whisper-cli";
    int threads = 4;
    int beam = static_cast<int>(tindrel::recognition::TRANSCRIPTION_BEAM_SIZE);
    int runs = 3;
    std::optional<int> workers{};
    bool threads_given = false;
};

int read_count(std::string_view option, const std::string& text, int most) {
    int value = 0;
    try {
        std::size_t used = 0;
        value = std::stoi(text, &used);
        if (used != text.size()) throw std::invalid_argument(text);
    } catch (const std::exception&) {
        throw UsageError(std::string(option) + " needs a whole number, not " + text);
    }
    if (value < 1 || value > most) {
        throw UsageError(std::string(option) + " must lie between 1 and " + std::to_string(most));
    }
    return value;
}

Arguments parse_arguments(int argc, char** argv) {
    Arguments arguments;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(std::string(argument) + " needs a value");
            return argv[++i];
        };
        if (argument == "--threads") {
            arguments.threads = read_count(argument, value(), 256);
            arguments.threads_given = true;
        } else if (argument == "--workers") {
            arguments.workers = read_count(argument, value(), 64);
        } else if (argument == "--beam") {
            arguments.beam = read_count(argument, value(), 8);
        } else if (argument == "--runs") {
            arguments.runs = read_count(argument, value(), 100);
        } else if (argument == "--name") {
            arguments.name = value();
        } else if (argument == "--model-name") {
            arguments.model_name = value();
        } else if (argument == "--whisper-cli") {
            arguments.whisper_cli = value();
        } else if (!argument.starts_with("--")) {
            files.emplace_back(argument);
        } else {
            throw UsageError("unexpected argument: " + std::string(argument));
        }
    }
    if (files.size() != 2) throw UsageError("give one WAV file and one model file");
    arguments.wav = files[0];
    arguments.model = files[1];
    if (arguments.name.empty()) arguments.name = arguments.wav;
    if (arguments.model_name.empty()) arguments.model_name = arguments.model;
    return arguments;
}

// The input's length; only what both sides read alike (16 kHz mono 16-bit, one window) is taken.
double input_seconds(const Arguments& arguments) {
    SF_INFO info{};
    SNDFILE* file = sf_open(arguments.wav.c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error(arguments.name + ": not a readable sound file: " + sf_strerror(nullptr));
    sf_close(file);
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV || info.samplerate != 16000 || info.channels != 1 ||
        subtype != SF_FORMAT_PCM_16) {
        throw std::runtime_error(arguments.name + ": not a 16 kHz mono 16-bit WAV file");
    }
    const double seconds = static_cast<double>(info.frames) / info.samplerate;
    if (info.frames == 0) throw std::runtime_error(arguments.name + ": the file holds no audio");
    if (seconds > MOST_SECONDS) {
        throw std::runtime_error(arguments.name + ": " + std::to_string(seconds) +
                                 " s is longer than one decoding window (30 s)");
    }
    return seconds;
}

double since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

std::int64_t steady_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double rounded(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

// The engine's side, in a fresh process: load as the model slot does, then decode the file with
// the options of a turn. The clock is the system's monotonic one, shared by all processes, so the
// spawn time the measuring process passed in can be compared with this process's times.
int run_engine_child(const std::string& wav, const std::string& model, int threads, int beam,
                     std::int64_t spawned_at) {
    namespace recognition = tindrel::recognition;
    tindrel::core::get_logger()->set_level(spdlog::level::warn);
    const auto model_loaded = recognition::load_model({.model_size = "tiny"}, fs::path(model));
    recognition::WhisperOptions options = recognition::turn_decoding_options();
    options.beam_size = beam;
    options.threads = threads;
    options.temperature_increment = 0.0;
    const std::int64_t decode_started = steady_nanoseconds();
    const recognition::WhisperTranscription result = model_loaded->transcribe(fs::path(wav), options);
    const std::int64_t decode_ended = steady_nanoseconds();
    std::string text;
    for (const auto& segment : result.segments) text += " " + segment.text;
    std::cout << json{{"startup_s", static_cast<double>(decode_started - spawned_at) / 1e9},
                      {"decode_s", static_cast<double>(decode_ended - decode_started) / 1e9},
                      {"segments", result.segments.size()},
                      {"text", tindrel::core::collapse_blanks(text)}}
                     .dump(-1, ' ', false, json::error_handler_t::replace)
              << '\n';
    return 0;
}

tindrel::core::RunOptions stdout_only() {
    tindrel::core::RunOptions options;
    options.capture_stderr = false;
    return options;
}

// Runs one program and reports its wall time, its peak memory (the only child of this process,
// so the children's figure is its own) and its standard output.
int run_measured(const std::vector<std::string>& command) {
    const auto started = std::chrono::steady_clock::now();
    tindrel::core::SpawnOptions spawn;
    spawn.argv = command;
    spawn.stderr_mode = tindrel::core::StreamMode::null;
    const tindrel::core::RunResult run = tindrel::core::run_process(spawn, stdout_only());
    const auto ended = std::chrono::steady_clock::now();
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::cout << json{{"status", run.status.returncode()},
                      {"wall_s", since(started, ended)},
                      {"peak_rss_mb", static_cast<double>(usage.ru_maxrss) / 1024.0},
                      {"stdout", run.stdout_text}}
                     .dump(-1, ' ', false, json::error_handler_t::replace)
              << '\n';
    return 0;
}

struct SideRun {
    double wall_s = 0.0;
    double peak_rss_mb = 0.0;
    std::optional<double> startup_s;
    std::optional<double> decode_s;
    std::string text;
};

fs::path this_program() { return fs::read_symlink("/proc/self/exe"); }

json measured(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {this_program().string(), "--measure"};
    argv.insert(argv.end(), command.begin(), command.end());
    tindrel::core::SpawnOptions spawn;
    spawn.argv = argv;
    const tindrel::core::RunResult run = tindrel::core::run_process(spawn, stdout_only());
    if (!run.status.success()) throw std::runtime_error("the measuring process failed: " + run.status.describe());
    return json::parse(run.stdout_text);
}

// whisper-cli prints one "[from --> to]  text" line per segment; the texts alone are compared,
// joined by blanks on both sides.
std::string whisper_cli_text(const std::string& output) {
    std::string text;
    std::size_t position = 0;
    while (position < output.size()) {
        std::size_t end = output.find('\n', position);
        if (end == std::string::npos) end = output.size();
        const std::string_view line(output.data() + position, end - position);
        const std::size_t close = line.find("]");
        if (line.starts_with("[") && close != std::string_view::npos) text += " " + std::string(line.substr(close + 1));
        position = end + 1;
    }
    return tindrel::core::collapse_blanks(text);
}

SideRun run_engine(const Arguments& arguments) {
    const std::int64_t spawned_at = steady_nanoseconds();
    const json report = measured({this_program().string(), "--engine-child", arguments.wav, arguments.model,
                                  std::to_string(arguments.threads), std::to_string(arguments.beam),
                                  std::to_string(spawned_at)});
    if (report.at("status").get<int>() != 0) {
        throw std::runtime_error("the engine could not recognise " + arguments.name + " with " + arguments.model_name);
    }
    const json child = json::parse(report.at("stdout").get<std::string>());
    return {.wall_s = report.at("wall_s").get<double>(),
            .peak_rss_mb = report.at("peak_rss_mb").get<double>(),
            .startup_s = child.at("startup_s").get<double>(),
            .decode_s = child.at("decode_s").get<double>(),
            .text = child.at("text").get<std::string>()};
}

SideRun run_whisper_cli(const Arguments& arguments) {
    const json report = measured({arguments.whisper_cli, "-m", arguments.model, "-f", arguments.wav, "-t",
                                  std::to_string(arguments.threads), "-bs", std::to_string(arguments.beam), "-nf",
                                  "-l", "auto", "-np"});
    if (report.at("status").get<int>() != 0) {
        throw std::runtime_error(arguments.whisper_cli + " could not recognise " + arguments.name + " with " +
                                 arguments.model_name + " (status " +
                                 std::to_string(report.at("status").get<int>()) + ")");
    }
    SideRun side;
    side.wall_s = report.at("wall_s").get<double>();
    side.peak_rss_mb = report.at("peak_rss_mb").get<double>();
    side.text = whisper_cli_text(report.at("stdout").get<std::string>());
    return side;
}

json side_line(int run, const char* side, const SideRun& result) {
    json line = {{"run", run},
                 {"side", side},
                 {"wall_s", rounded(result.wall_s, 3)},
                 {"peak_rss_mb", rounded(result.peak_rss_mb, 1)}};
    if (result.startup_s) line["startup_s"] = rounded(*result.startup_s, 3);
    if (result.decode_s) line["decode_s"] = rounded(*result.decode_s, 3);
    return line;
}

int run_benchmark(const Arguments& arguments) {
    if (!tindrel::core::find_program(arguments.whisper_cli, tindrel::core::process_environment().get("PATH").value_or(""))) {
        throw std::runtime_error(arguments.whisper_cli + " was not found");
    }
    const double audio_s = input_seconds(arguments);
    SideRun best_engine;
    SideRun best_cli;
    best_engine.wall_s = best_cli.wall_s = std::numeric_limits<double>::infinity();
    double engine_rss = 0.0;
    double cli_rss = 0.0;
    double startup = std::numeric_limits<double>::infinity();
    bool same_text = true;
    // The sides alternate, so a change in the machine's load falls on both alike.
    for (int run = 1; run <= arguments.runs; ++run) {
        const SideRun engine = run_engine(arguments);
        std::cout << side_line(run, "engine", engine).dump() << std::endl;
        const SideRun cli = run_whisper_cli(arguments);
        std::cout << side_line(run, "whisper-cli", cli).dump() << std::endl;
        if (engine.wall_s < best_engine.wall_s) best_engine = engine;
        if (cli.wall_s < best_cli.wall_s) best_cli = cli;
        engine_rss = std::max(engine_rss, engine.peak_rss_mb);
        cli_rss = std::max(cli_rss, cli.peak_rss_mb);
        startup = std::min(startup, engine.startup_s.value_or(startup));
        same_text = same_text && engine.text == cli.text;
    }
    std::cout << json{{"file", arguments.name},
                      {"model", arguments.model_name},
                      {"audio_s", rounded(audio_s, 3)},
                      {"threads", arguments.threads},
                      {"beam_size", arguments.beam},
                      {"runs", arguments.runs},
                      {"same_text", same_text},
                      {"engine_s", rounded(best_engine.wall_s, 3)},
                      {"whisper_cli_s", rounded(best_cli.wall_s, 3)},
                      {"ratio", rounded(best_engine.wall_s / best_cli.wall_s, 3)},
                      {"engine_peak_rss_mb", rounded(engine_rss, 1)},
                      {"whisper_cli_peak_rss_mb", rounded(cli_rss, 1)},
                      {"worker_startup_s", rounded(startup, 3)}}
                     .dump()
              << '\n';
    return 0;
}

// N turn jobs of the WAV at once through a service of N workers, as many rounds as asked.
int run_workers(const Arguments& arguments) {
    namespace recognition = tindrel::recognition;
    // Before any thread starts: a stop from outside still stops the workers and removes the files.
    tindrel::bench::StopSignals stop_signals;
    const double audio_s = input_seconds(arguments);
    const int workers = *arguments.workers;
    // The service's workers log into a folder of their own; a forced thread count reaches them
    // through their environment.
    const fs::path scratch = fs::temp_directory_path() / ("tindrel-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    setenv("TINDREL_DATA_DIR", scratch.c_str(), 1);
    if (arguments.threads_given) {
        setenv(tindrel::bench::DECODE_THREADS_OVERRIDE_ENV, std::to_string(arguments.threads).c_str(), 1);
    }
    recognition::TranscriptionService service(
        {.model = {.model_size = "tiny"}, .max_workers = workers, .model_path = fs::path(arguments.model)});
    stop_signals.on_stop([&service] { service.stop(false, true); });
    // The workers are stopped and reaped, so their folders are gone, before the scratch goes.
    const auto finish = [&] {
        stop_signals.clear();
        service.stop(!stop_signals.stopped(), stop_signals.stopped());
        tindrel::core::wait_for_background_stops(std::chrono::seconds(30));
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    };
    const tindrel::core::SpeakerTurn turn{.source = tindrel::core::Source::remote,
                                          .ended_at = audio_s,
                                          .sample_rate = 16000,
                                          .audio_path = arguments.wav,
                                          .audio_start_seconds = 0.0,
                                          .audio_end_seconds = audio_s};
    std::size_t words = 0;  // in the last job's text
    const auto round = [&](int number) {
        const auto started = std::chrono::steady_clock::now();
        std::vector<recognition::TranscriptionFuture<tindrel::core::TranscriptionResult>> jobs;
        for (int job = 1; job <= workers; ++job) {
            // A job submitted after the stop would start the service afresh.
            if (stop_signals.stopped()) throw std::runtime_error("stopped");
            jobs.push_back(service.submit_turn(turn, 1,
                                               "bench-" + std::to_string(number) + "-" + std::to_string(job),
                                               {.turn_index = job, .total_turns = workers}));
        }
        for (auto& job : jobs) {
            const std::string text = job.get().text;
            words = 0;  // a model that writes on to the token limit shows here
            for (std::size_t at = 0; (at = text.find_first_not_of(' ', at)) != std::string::npos;
                 at = text.find(' ', at))
                ++words;
        }
        return since(started, std::chrono::steady_clock::now());
    };
    double best = std::numeric_limits<double>::infinity();
    try {
        round(0);  // every worker loads its model
        for (int run = 1; run <= arguments.runs; ++run) {
            const double wall = round(run);
            best = std::min(best, wall);
            std::cout << json{{"run", run}, {"workers", workers}, {"wall_s", rounded(wall, 3)}}.dump()
                      << std::endl;
        }
    } catch (const std::exception&) {
        finish();
        if (!stop_signals.stopped()) throw;
        std::cerr << "bench-recognize: stopped; the workers and their files are gone\n";
        return stop_signals.stopped_status();
    }
    const int threads = arguments.threads_given ? arguments.threads : service.decode_threads();
    finish();
    std::cout << json{{"file", arguments.name},
                      {"model", arguments.model_name},
                      {"audio_s", rounded(audio_s, 3)},
                      {"workers", workers},
                      {"jobs", workers},
                      {"decode_threads_per_worker", threads},
                      {"threads_forced", arguments.threads_given},
                      {"runs", arguments.runs},
                      {"wall_s", rounded(best, 3)},
                      {"wall_s_per_audio_s", rounded(best / (audio_s * workers), 3)},
                      {"audio_s_per_wall_s", rounded(audio_s * workers / best, 2)},
                      {"words_per_job", words}}
                     .dump()
              << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (tindrel::core::worker::is_worker_invocation(argc, argv)) {
        tindrel::core::worker::WorkerKindRegistry kinds;
        tindrel::bench::register_bench_recognition_jobs(
            kinds.kind(tindrel::recognition::RECOGNITION_WORKER_KIND));
        return tindrel::core::worker::run_worker(argc, argv, kinds);
    }
    return tindrel::bench::bench_main("bench-recognize", USAGE, [&]() -> int {
        const std::string_view mode = argc > 1 ? argv[1] : "";
        if (mode == "--measure") return run_measured(std::vector<std::string>(argv + 2, argv + argc));
        if (mode == "--engine-child" && argc == 7) {
            return run_engine_child(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]), std::stoll(argv[6]));
        }
        const Arguments arguments = parse_arguments(argc, argv);
        if (arguments.workers) return run_workers(arguments);
        return run_benchmark(arguments);
    });
}
