// Diarization evaluation: runs the speaker turn analyzer over a 16 kHz mono WAV file (integer or
// floating-point samples, read as 16-bit PCM) the way media import does (remote source, the media
// speech-region calibration) and scores its turns against a reference RTTM. Prints one JSON line per progress
// report of the analyzer (with the seconds since the analysis began), then one line with the error rate and
// its parts, the speaker counts, the scored reference time, audio length, wall and processor time, real-time
// factor and peak memory. Asserts nothing.
//
//   tindrel_diarization_eval WAV RTTM [--voiceprint handmade|neural] [--collar SECONDS]
//                            [--rttm-out PATH] [--name NAME] [--reference-name NAME]
//
// The names are what messages and the figures call the two files (paths such as /dev/fd/3 say
// little); the WAV file's stem names the recording in the written RTTM. "handmade" points the
// neural model path at a file that does not exist, so every window takes the hand-made
// voiceprint; "neural" uses the model TINDREL_SPEAKER_MODEL_PATH names.

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "core/logging.h"
#include "core/records.h"
#include "diarization_error.h"
#include "sound_samples.h"
#include "speakers/speaker_turn_analyzer.h"
#include "speakers/speech_regions.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tindrel::bench::SpeakerSegment;

constexpr const char* USAGE =
    "usage: tools/eval-diarization WAV RTTM [--voiceprint handmade|neural] [--collar 0.25] [--rttm-out PATH]";
constexpr int SAMPLE_RATE = 16000;
constexpr const char* MODEL_PATH_VARIABLE = "TINDREL_SPEAKER_MODEL_PATH";

using tindrel::bench::UsageError;

struct Arguments {
    std::string wav;
    std::string rttm;
    std::string name;
    std::string reference_name;
    std::string voiceprint = "handmade";
    double collar = 0.25;
    std::optional<std::string> rttm_out;
};

double parse_collar(const std::string& text) {
    std::size_t used = 0;
    double value = -1.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || !std::isfinite(value) || value < 0.0) {
        throw UsageError("--collar takes a number of seconds, 0 or more, not \"" + text + "\"");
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
        if (argument == "--voiceprint") {
            arguments.voiceprint = value();
            if (arguments.voiceprint != "handmade" && arguments.voiceprint != "neural") {
                throw UsageError("unknown voiceprint: " + arguments.voiceprint);
            }
        } else if (argument == "--collar") {
            arguments.collar = parse_collar(value());
        } else if (argument == "--rttm-out") {
            arguments.rttm_out = value();
        } else if (argument == "--name") {
            arguments.name = value();
        } else if (argument == "--reference-name") {
            arguments.reference_name = value();
        } else if (!argument.starts_with("--") && files.size() < 2) {
            files.emplace_back(argument);
        } else {
            throw UsageError("unexpected argument: " + std::string(argument));
        }
    }
    if (files.size() < 2) throw UsageError("a WAV file and its reference RTTM are needed");
    arguments.wav = files[0];
    arguments.rttm = files[1];
    if (arguments.name.empty()) arguments.name = arguments.wav;
    if (arguments.reference_name.empty()) arguments.reference_name = arguments.rttm;
    return arguments;
}

// The recording's samples; samples that 16 bits cannot hold are said on standard error.
tindrel::core::PcmBytes read_pcm(const std::string& path, const std::string& name) {
    tindrel::bench::SoundSamples samples = tindrel::bench::read_sound_samples(path, name, SAMPLE_RATE);
    if (samples.clipped > 0) {
        std::cerr << "eval-diarization: " << name << ": " << samples.clipped
                  << " samples beyond the 16-bit range were clipped\n";
    }
    return std::move(samples.pcm);
}

// The reference's speaker segments; it must hold some, all of one recording.
std::vector<SpeakerSegment> read_reference(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(name + ": cannot be opened");
    auto segments = tindrel::bench::parse_rttm(in, name);
    std::set<std::string> recordings;
    for (const auto& segment : segments) recordings.insert(segment.recording);
    if (recordings.empty()) throw std::runtime_error(name + ": holds no SPEAKER lines");
    if (recordings.size() > 1) {
        throw std::runtime_error(name + ": holds segments of " + std::to_string(recordings.size()) +
                                 " recordings (" + *recordings.begin() + ", " +
                                 *std::next(recordings.begin()) +
                                 ", ...); give the RTTM of this recording alone");
    }
    return segments;
}

// Where the neural model comes from; the analyzer reads the variable when it first embeds.
void choose_voiceprint(const std::string& voiceprint, const fs::path& scratch) {
    if (voiceprint == "handmade") {
        setenv(MODEL_PATH_VARIABLE, (scratch / "no-speaker-model.onnx").c_str(), 1);
        return;
    }
    const char* model = std::getenv(MODEL_PATH_VARIABLE);
    if (model == nullptr || std::string_view(model).empty()) {
        throw UsageError(
            "--voiceprint neural needs TINDREL_SPEAKER_MODEL_PATH set to the speaker model file");
    }
    if (!fs::is_regular_file(model)) {
        throw std::runtime_error(std::string("TINDREL_SPEAKER_MODEL_PATH names no file: ") + model);
    }
}

std::string speaker_of(const tindrel::core::SpeakerTurn& turn) {
    return turn.local_cluster_id ? "spk" + std::to_string(*turn.local_cluster_id) : "unclustered";
}

double rounded(double value, double places) {
    const double scale = std::pow(10.0, places);
    return std::round(value * scale) / scale;
}

// Processor seconds of this process so far, user and system; on a busy machine they tell the
// analysis' own cost where the wall time does not.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Prints each report with the seconds since `started`, which shows where the analysis spends them.
tindrel::speakers::SpeakerTurnProgress progress_printer(std::chrono::steady_clock::time_point started) {
    return [started](const std::string& stage, std::int64_t completed, std::optional<std::int64_t> total,
                     const std::optional<std::string>& detail) {
        nlohmann::ordered_json line;
        line["stage"] = stage;
        line["completed"] = completed;
        line["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
        line["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
        line["elapsed_s"] =
            rounded(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 3);
        std::cout << line.dump() << '\n';
    };
}

int run(const Arguments& arguments) {
    // The analysis logs into a folder of its own, and its warnings reach the terminal too.
    const tindrel::testing::TempDir scratch;
    setenv("TINDREL_DATA_DIR", scratch.path().c_str(), 1);
    choose_voiceprint(arguments.voiceprint, scratch.path());
    const auto reference = read_reference(arguments.rttm, arguments.reference_name);
    const auto pcm = read_pcm(arguments.wav, arguments.name);
    auto warnings = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    warnings->set_level(spdlog::level::warn);
    tindrel::core::get_logger()->sinks().push_back(warnings);

    // As media import: its turns refer to the audio file, so they come back without PCM.
    const tindrel::speakers::SpeakerTurnAnalyzer analyzer(
        {.speech_region_finder = tindrel::speakers::find_media_speech_regions, .keep_turn_audio = false});
    const auto started = std::chrono::steady_clock::now();
    const double cpu_before = cpu_seconds();
    const auto turns = analyzer.analyze(pcm, SAMPLE_RATE, tindrel::core::Source::remote, 0.0, std::nullopt,
                                        progress_printer(started));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const std::string recording = fs::path(arguments.name).stem().string();
    std::vector<SpeakerSegment> hypothesis;
    std::set<std::string> hypothesis_speakers;
    for (const auto& turn : turns) {
        hypothesis.push_back({recording, turn.started_at, turn.ended_at - turn.started_at, speaker_of(turn)});
        hypothesis_speakers.insert(hypothesis.back().speaker);
    }
    if (arguments.rttm_out) {
        std::ofstream out(*arguments.rttm_out);
        tindrel::bench::write_rttm(out, hypothesis);
        out.close();
        if (!out) throw std::runtime_error(*arguments.rttm_out + ": cannot be written");
    }

    const auto error = tindrel::bench::score_diarization(reference, hypothesis, arguments.collar);
    if (error.scored_seconds <= 0.0) {
        throw std::runtime_error(arguments.reference_name +
                                 ": no reference speech is left to score outside the collar");
    }
    std::set<std::string> reference_speakers;
    for (const auto& segment : reference) reference_speakers.insert(segment.speaker);
    const double audio = static_cast<double>(pcm.size()) / 2.0 / SAMPLE_RATE;

    nlohmann::ordered_json figures;
    figures["file"] = arguments.name;
    figures["voiceprint"] = arguments.voiceprint;
    figures["der"] = rounded(error.error_rate(), 4);
    figures["missed"] = rounded(error.missed(), 4);
    figures["false_alarm"] = rounded(error.false_alarm(), 4);
    figures["confusion"] = rounded(error.confusion(), 4);
    figures["reference_speakers"] = reference_speakers.size();
    figures["hypothesis_speakers"] = hypothesis_speakers.size();
    figures["scored_s"] = rounded(error.scored_seconds, 3);
    figures["audio_s"] = rounded(audio, 3);
    figures["wall_s"] = rounded(wall, 3);
    figures["realtime_factor"] = wall > 0.0 ? rounded(audio / wall, 1) : 0.0;
    figures["cpu_s"] = rounded(cpu, 3);
    figures["peak_rss_mb"] = tindrel::bench::peak_rss_mb();
    std::cout << figures.dump() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tindrel::bench::bench_main("eval-diarization", USAGE,
                                      [&] { return run(parse_arguments(argc, argv)); });
}
