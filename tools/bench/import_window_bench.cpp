// The window's media import benchmark (tools/bench-import-window): the real program on the X
// server of $DISPLAY imports MEDIA (a file, or a folder with a dialog per file or, with
// --one-dialog, one for it) through the Recognize button, driven by its benchmark aid
// TINDREL_BENCH_IMPORT_MEDIA (src/ui/processing/media_import_benchmark.h), which ends the program
// after the import's finish. MODEL.bin is the cached file of the file model "base" in DATA_DIR;
// with --plans all every audio stream of a container becomes its own dialog, else the automatic
// plan is taken. While the program runs, its peak resident memory and the largest total of its
// workers' (every process below it) at one moment are sampled. Afterwards the rows of the dialogs
// it made are counted in the database, and whisper-cli decodes each unit the import recognised,
// cut from the same extracted audio as the unit's job cuts it, one process each, with the same
// model and decoding options and as many threads as this process may use cores; then, with no
// goal, each file's whole extraction once.
//
//   tindrel_import_window_bench PROGRAM MEDIA MODEL.bin DATA_DIR [--plans all] [--one-dialog]
//
// One JSON line per analysis (the aid's) and per unit decoded by whisper-cli, then the figures:
//   import_s (Recognize to the finish), whisper_cli_s (the units), ratio ((import_s - analysis_s) /
//   whisper_cli_s), audio_s, files, dialogs, turns, utterances, warnings, final_status,
//   target_workers, oom_events, peak_rss_mb_main, peak_rss_mb_workers, analysis_s,
//   whisper_cli_file_s, threads; and "failure" (its words) for an import that failed (stopped, a
//   file or turn failed, or the program ended without its figures), which then ends with 1.
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_data_dir.h"
#include "bench_main.h"
#include "core/child_process.h"
#include "core/paths.h"
#include "core/records.h"
#include "process_memory.h"
#include "recognition/temp_wav.h"
#include "store/transcript_repository.h"
#include "support/temp_dir.h"
#include "whisper_cli.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;
using tindrel::bench::UsageError;

constexpr const char* USAGE =
    "usage: tindrel_import_window_bench PROGRAM MEDIA MODEL.bin DATA_DIR [--plans all] [--one-dialog]";
constexpr const char* MODEL = "base";
// Random-weight models decode slowly: a long file takes hours on a busy machine.
constexpr double WAIT_SECONDS = 8 * 3600.0;
constexpr int SAMPLE_MS = 100;

struct Arguments {
    fs::path program;
    fs::path media;
    fs::path model;
    fs::path data;
    bool all_plans = false;
    bool one_dialog = false;
};

Arguments parse(int argc, char** argv) {
    tindrel::bench::CommandLine line(argc, argv);
    Arguments arguments;
    std::vector<fs::path> paths;
    while (line.more()) {
        const std::string argument(line.next());
        if (argument == "--plans") {
            const std::string plans = line.value_of(argument);
            if (plans != "all" && plans != "auto") throw UsageError("--plans takes all or auto, not " + plans);
            arguments.all_plans = plans == "all";
        } else if (argument == "--one-dialog") {
            arguments.one_dialog = true;
        } else if (argument.starts_with("--")) {
            throw UsageError("unknown option " + argument);
        } else {
            paths.emplace_back(argument);
        }
    }
    if (paths.size() != 4) throw UsageError("four paths are needed");
    arguments.program = paths[0];
    arguments.media = fs::absolute(paths[1]);
    arguments.model = fs::absolute(paths[2]);
    arguments.data = fs::absolute(paths[3]);
    return arguments;
}

double rounded(double value) {
    return std::round(value * 1000.0) / 1000.0;
}

// The cores this process may run on: whisper-cli's threads, as many as the import could use.
int usable_cores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof(cores), &cores) != 0) return 1;
    return std::max(1, CPU_COUNT(&cores));
}

// What the program reported, and how much memory it and its workers held.
struct ProgramRun {
    std::vector<json> analyses;
    // The last submission of each unit, by its job and turn.
    std::map<std::pair<std::string, std::int64_t>, json> units;
    std::optional<json> figures;
    double peak_rss_mb_main = 0.0;
    double peak_rss_mb_workers = 0.0;
    std::string ended;  // how the program ended, when not as it should
};

void take_line(ProgramRun& run, const std::string& text) {
    const json line = json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
        std::fprintf(stderr, "program: %s\n", text.c_str());
    } else if (line.contains("analysis")) {
        run.analyses.push_back(line["analysis"]);
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    } else if (line.contains("unit")) {
        const json& unit = line["unit"];
        run.units[{unit.value("job_id", ""), unit.value("turn_index", std::int64_t{0})}] = unit;
    } else if (line.contains("import_s")) {
        run.figures = line;
    }
}

ProgramRun run_program(const Arguments& arguments, const fs::path& audio_dir) {
    tindrel::core::SpawnOptions spawn;
    spawn.argv = {arguments.program.string()};
    spawn.stdout_mode = tindrel::core::StreamMode::pipe;
    spawn.set_environment = {{"TINDREL_BENCH_IMPORT_MEDIA", arguments.media.string()},
                             {"TINDREL_BENCH_IMPORT_AUDIO_DIR", audio_dir.string()}};
    if (arguments.all_plans) spawn.set_environment["TINDREL_BENCH_IMPORT_PLANS"] = "all";
    if (arguments.one_dialog) spawn.set_environment["TINDREL_BENCH_IMPORT_ONE_DIALOG"] = "1";
    tindrel::core::ChildProcess program(spawn);

    ProgramRun run;
    const int out = program.stdout_pipe().get();
    std::string pending;
    const auto until = Clock::now() + std::chrono::duration<double>(WAIT_SECONDS);
    // Until the pipe closes, or, since a worker left behind may hold it open, until the program
    // has ended and nothing more is waiting in it.
    for (bool open = true; open;) {
        pollfd wait{.fd = out, .events = POLLIN, .revents = 0};
        if (::poll(&wait, 1, SAMPLE_MS) > 0) {
            char buffer[65536];
            const ssize_t got = ::read(out, buffer, sizeof(buffer));
            if (got <= 0) {
                open = false;
            } else {
                pending.append(buffer, static_cast<std::size_t>(got));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                    take_line(run, pending.substr(0, end));
                }
            }
        } else if (program.poll()) {
            open = false;
        }
        double workers = 0.0;
        for (const pid_t pid : tindrel::bench::descendants_of(program.pid())) workers += tindrel::bench::rss_mb_of(pid);
        run.peak_rss_mb_workers = std::max(run.peak_rss_mb_workers, workers);
        run.peak_rss_mb_main = std::max(run.peak_rss_mb_main, tindrel::bench::peak_rss_mb_of(program.pid()));
        if (open && Clock::now() > until) {
            run.ended = "the import did not end within " + std::to_string(static_cast<int>(WAIT_SECONDS)) + " s";
            program.terminate(std::chrono::seconds(10));
            return run;
        }
    }
    const tindrel::core::ExitStatus status = program.wait();
    if (!status.success()) run.ended = "the program ended with " + status.describe();
    return run;
}

// The dialogs and their rows the run added to the database.
std::pair<std::size_t, std::size_t> count_rows(tindrel::store::TranscriptRepository& repository,
                                               const std::set<std::int64_t>& earlier) {
    std::size_t dialogs = 0;
    std::size_t utterances = 0;
    for (const tindrel::core::DialogSummary& dialog : repository.list_dialogs()) {
        if (earlier.contains(dialog.id)) continue;
        dialogs += 1;
        utterances += repository.list_utterances(dialog.id).size();
    }
    return {dialogs, utterances};
}

// whisper-cli on each unit's stretch, cut as its job cuts it; the total, with the failures counted.
double decode_units(const ProgramRun& run, const fs::path& model, int threads, std::vector<std::string>& failures) {
    double total = 0.0;
    for (const auto& [key, unit] : run.units) {
        if (!unit["audio_path"].is_string()) {
            failures.push_back("unit " + key.first + "/" + std::to_string(key.second) + " has no kept audio");
            continue;
        }
        tindrel::core::SpeakerTurn turn;
        turn.sample_rate = unit.value("sample_rate", 16000);
        turn.started_at = unit.value("start_s", 0.0);
        turn.ended_at = unit.value("end_s", 0.0);
        turn.audio_path = unit["audio_path"].get<std::string>();
        turn.audio_start_seconds = turn.started_at;
        turn.audio_end_seconds = turn.ended_at;
        const tindrel::recognition::TemporaryWav wav = tindrel::recognition::write_temp_wav(turn);
        const std::optional<double> took = tindrel::bench::whisper_cli_seconds(wav.path(), model, threads);
        if (!took) failures.push_back("whisper-cli failed on unit " + key.first + "/" + std::to_string(key.second));
        total += took.value_or(0.0);
        const json line{{"job_id", key.first},
                        {"turn_index", key.second},
                        {"mode", unit.value("mode", "")},
                        {"start_s", rounded(turn.started_at)},
                        {"end_s", rounded(turn.ended_at)},
                        {"whisper_cli_s", took ? json(rounded(*took)) : json(nullptr)}};
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    }
    return total;
}

double decode_whole_files(const ProgramRun& run, const fs::path& model, int threads) {
    double total = 0.0;
    for (const json& analysis : run.analyses) {
        if (!analysis["audio_path"].is_string()) continue;
        total += tindrel::bench::whisper_cli_seconds(analysis["audio_path"].get<std::string>(), model, threads)
                     .value_or(0.0);
    }
    return total;
}

int run(const Arguments& arguments) {
    fs::create_directories(arguments.data);
    ::setenv("TINDREL_DATA_DIR", arguments.data.c_str(), 1);
    ::setenv("HF_HOME", (arguments.data / "hf-home").c_str(), 1);
    tindrel::bench::update_settings(arguments.data, {{"model_size", MODEL}, {"device_mode", "cpu"}});
    tindrel::bench::place_cached_whisper_model(MODEL, arguments.model);
    std::set<std::int64_t> earlier;
    {
        tindrel::store::TranscriptRepository repository(tindrel::core::database_path());
        for (const tindrel::core::DialogSummary& dialog : repository.list_dialogs()) earlier.insert(dialog.id);
    }

    const tindrel::testing::TempDir audio_dir;
    std::fprintf(stderr, "importing %s in the window...\n", arguments.media.c_str());
    const ProgramRun run = run_program(arguments, audio_dir.path());
    tindrel::store::TranscriptRepository repository(tindrel::core::database_path());
    const auto [dialogs, utterances] = count_rows(repository, earlier);

    const int threads = usable_cores();
    std::vector<std::string> failures;
    std::fprintf(stderr, "whisper-cli on %zu units with %d threads...\n", run.units.size(), threads);
    const double whisper_cli = decode_units(run, arguments.model, threads, failures);
    std::fprintf(stderr, "whisper-cli on the whole files...\n");
    const double whisper_cli_file = decode_whole_files(run, arguments.model, threads);

    const json figures = run.figures.value_or(json::object());
    double audio = 0.0;
    for (const json& analysis : run.analyses) audio += analysis.value("audio_s", 0.0);
    const double import_s = figures.value("import_s", 0.0);
    const double analysis_s = figures.value("analysis_s", 0.0);
    if (!run.ended.empty()) failures.push_back(run.ended);
    if (!run.figures) failures.emplace_back("the program ended without its figures");
    if (figures.value("stopped", false)) failures.push_back("the import stopped: " + figures.value("final_status", ""));
    for (const json& failure : figures.value("failures", json::array())) failures.push_back(failure.get<std::string>());
    if (const auto failed_turns = figures.value("failed_turns", 0); failed_turns > 0) {
        failures.push_back(std::to_string(failed_turns) + " turns failed");
    }

    json summary{
        {"import_s", rounded(import_s)},
        {"whisper_cli_s", rounded(whisper_cli)},
        {"ratio", whisper_cli > 0.0 ? json(rounded((import_s - analysis_s) / whisper_cli)) : json(nullptr)},
        {"audio_s", rounded(audio)},
        {"files", figures.value("files", 0)},
        {"dialogs", dialogs},
        {"turns", figures.value("turns", 0)},
        {"utterances", utterances},
        {"warnings", figures.value("warnings", 0)},
        {"final_status", figures.value("final_status", "")},
        {"target_workers", figures.value("target_workers", 0)},
        {"oom_events", figures.value("oom_events", 0)},
        {"peak_rss_mb_main", run.peak_rss_mb_main},
        {"peak_rss_mb_workers", std::round(run.peak_rss_mb_workers * 10.0) / 10.0},
        {"analysis_s", rounded(analysis_s)},
        {"whisper_cli_file_s", rounded(whisper_cli_file)},
        {"threads", threads},
    };
    if (!failures.empty()) summary["failure"] = failures;
    std::printf("%s\n", summary.dump().c_str());
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return tindrel::bench::bench_main("tindrel_import_window_bench", USAGE, [&] { return run(parse(argc, argv)); });
}
