// Live capture benchmark: a private sound server plays a recorded call in real time into one
// two-channel sink (channel 1 the remote side, channel 2 the microphone), the real Linux backend
// captures both sides through their own sources, and every batch takes the path the window gives
// it: live session (holding microphone batches for the echo guard), drained groups ordered remote
// first, one echo guard (tests/support/live_call.h).
//
// Prints one JSON object per batch: {"source","start_s","end_s","expected_start_s",
// "segmenter_start_s","segmenter_end_s","echo"}, seconds from the start of playback:
// "expected_start_s" is when the batch's first sample was played (found by its sound in the file),
// the segmenter's times are those it gives the same audio read from the file; plus the guard's
// measurements of a microphone batch when it made any. The last line holds the number of
// microphone batches marked echo, the largest difference between a batch's start and when it was
// played, what the last batch of each side lacks of the segmenter's last one (words lost to
// Stop), and the capture side's CPU time (this process
// plus its parec children) per second of audio. Asserts nothing.
//
//   tindrel_live_bench REMOTE.wav [MIC.wav] [--idle-seconds N] [--stop-after-seconds N]
//                      [--suspend-after-seconds N]
//
// --idle-seconds: start playback N seconds after capture, without waiting for either side's
// first audio (the sinks sit idle meanwhile). --stop-after-seconds: seconds between the end of
// playback and Stop (4 by default; 0 stops right after the last sample). --suspend-after-seconds:
// load module-suspend-on-idle with that time-out.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/live_call.h"

namespace {

using tindrel::core::Source;

struct Arguments {
    std::string remote;
    std::optional<std::string> mic;
    tindrel::testing::LiveCallOptions options;
};

double number_argument(const std::string& name, const char* value) {
    if (!value) throw std::invalid_argument(name + " needs a number");
    std::size_t used = 0;
    const double number = std::stod(value, &used);
    if (used != std::string(value).size() || !(number >= 0))
        throw std::invalid_argument(name + " needs a number of at least 0");
    return number;
}

Arguments parse(int argc, char** argv) {
    Arguments arguments;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--idle-seconds") {
            arguments.options.idle_seconds = number_argument(arg, value);
            ++i;
        } else if (arg == "--stop-after-seconds") {
            arguments.options.stop_after_seconds = number_argument(arg, value);
            ++i;
        } else if (arg == "--suspend-after-seconds") {
            arguments.options.suspend_after_seconds = static_cast<int>(number_argument(arg, value));
            ++i;
        } else if (arg.starts_with("--")) {
            throw std::invalid_argument("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty() || files.size() > 2) throw std::invalid_argument("one or two WAV files are needed");
    arguments.remote = files[0];
    if (files.size() == 2) arguments.mic = files[1];
    return arguments;
}

int run(Arguments arguments) {
    auto& options = arguments.options;
    options.remote = tindrel::testing::mono_16k_samples(arguments.remote);
    options.mic = arguments.mic ? tindrel::testing::mono_16k_samples(*arguments.mic)
                                : std::vector<std::int16_t>(options.remote.size(), 0);
    options.on_status = [](const std::string& text) { std::fprintf(stderr, "status: %s\n", text.c_str()); };
    const auto run = tindrel::testing::run_live_call(options);

    int echo_batches = 0;
    double max_start_error = 0.0;
    // The last batch of each side and the last one expected of it.
    std::optional<tindrel::testing::LiveCallBatch> last[2];
    for (const auto& entry : run.batches) {
        const auto& batch = entry.batch;
        nlohmann::ordered_json line{{"source", std::string(tindrel::core::to_text(batch.source))},
                                    {"start_s", run.relative(batch.started_at)},
                                    {"end_s", run.relative(batch.ended_at)}};
        if (entry.played_at) {
            line["expected_start_s"] = *entry.played_at;
            max_start_error =
                std::max(max_start_error, std::abs(run.relative(batch.started_at) - *entry.played_at));
        }
        if (entry.expected_start) {
            line["segmenter_start_s"] = *entry.expected_start;
            line["segmenter_end_s"] = *entry.expected_end;
        }
        line["echo"] = entry.decision.should_drop();
        auto add = [&line](const char* name, const std::optional<double>& value) {
            if (value) line[name] = *value;
        };
        add("correlation", entry.decision.correlation);
        add("residual_ratio", entry.decision.residual_ratio);
        add("coverage_ratio", entry.decision.coverage_ratio);
        add("lag_s", entry.decision.lag_seconds);
        std::printf("%s\n", line.dump().c_str());
        if (batch.source == Source::self && entry.decision.should_drop()) ++echo_batches;
        auto& kept = last[batch.source == Source::remote ? 1 : 0];
        if (!kept || kept->batch.started_at < batch.started_at) kept = entry;
    }
    // Of the last expected batch of a side, what the last batch delivered lacks (0 when it is whole).
    auto lost_at_stop = [&](int side) {
        const auto& entry = last[side];
        if (!entry || !entry->expected_end) return 0.0;
        return std::max(0.0, *entry->expected_end - run.relative(entry->batch.ended_at));
    };
    const double audio_cpu = run.process_cpu_seconds + run.parec_cpu_seconds;
    nlohmann::ordered_json summary{
        {"batches", run.batches.size()},          {"echo_batches", echo_batches},
        {"audio_s", run.audio_seconds},           {"stop_s", run.relative(run.stopped_at)},
        {"max_start_error_s", max_start_error},   {"remote_lost_at_stop_s", lost_at_stop(1)},
        {"self_lost_at_stop_s", lost_at_stop(0)}, {"process_cpu_s", run.process_cpu_seconds},
        {"parec_cpu_s", run.parec_cpu_seconds},   {"cpu_s_per_audio_s", audio_cpu / run.audio_seconds}};
    std::printf("%s\n", summary.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    try {
        arguments = parse(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr,
                     "%s\nusage: %s REMOTE.wav [MIC.wav] [--idle-seconds N] [--stop-after-seconds N] "
                     "[--suspend-after-seconds N]\n",
                     error.what(), argv[0]);
        return 2;
    }
    try {
        return run(std::move(arguments));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tindrel_live_bench: %s\n", error.what());
        return 1;
    }
}
