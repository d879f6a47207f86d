#pragma once

// The Whisper engine: everything the program asks of Whisper recognition, behind one seam over
// whisper.cpp. Nothing outside this seam sees a whisper.cpp type. The engine recognises decoded
// mono 16 kHz samples only; files are decoded by the ffmpeg program first (bundled_ffmpeg_model.h).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records.h"

namespace tindrel::recognition {

// The name by which messages call the engine.
inline constexpr const char* WHISPER_ENGINE_NAME = "whisper.cpp";

// One recognised word: its text (with its leading blank where it has one) and its times in
// seconds from the start of the given audio, absent when the engine gave none.
struct WhisperWord {
    std::string word{};
    std::optional<double> start{};
    std::optional<double> end{};
    bool operator==(const WhisperWord&) const = default;
};

struct WhisperSegment {
    double start = 0.0;
    double end = 0.0;
    std::string text{};
    // Present only when word times were asked for.
    std::optional<std::vector<WhisperWord>> words{};
    bool operator==(const WhisperSegment&) const = default;
};

struct WhisperInfo {
    std::optional<std::string> language{};
    std::optional<double> language_probability{};
    double duration = 0.0;
    bool operator==(const WhisperInfo&) const = default;
};

struct WhisperTranscription {
    std::vector<WhisperSegment> segments{};
    WhisperInfo info{};
};

// The options of one transcription: a field left absent keeps the engine's default. Each option
// has a name (whisper_option_name), by which an engine's argument errors name it.
struct WhisperOptions {
    // The language code ("en", "de", ...); absent: the engine detects the language.
    std::optional<std::string> language{};
    // The engine has no voice-activity filter: only false is served.
    std::optional<bool> vad_filter{};
    std::optional<bool> condition_on_previous_text{};
    // 1: greedy decoding; more: beam search with that many beams.
    std::optional<std::int64_t> beam_size{};
    std::optional<bool> word_timestamps{};
    std::optional<double> temperature{};
    // Added to the temperature for each retry of a window that decoded badly; 0: no retry.
    std::optional<double> temperature_increment{};
    // Decoding threads; absent: the engine's default.
    std::optional<std::int64_t> threads{};

    bool operator==(const WhisperOptions&) const = default;
};

// The options by name, in the record's order.
enum class WhisperOption {
    language,
    vad_filter,
    condition_on_previous_text,
    beam_size,
    word_timestamps,
    temperature,
    temperature_increment,
    threads,
};
inline constexpr std::array<WhisperOption, 8> WHISPER_OPTIONS{WhisperOption::language,
                                                              WhisperOption::vad_filter,
                                                              WhisperOption::condition_on_previous_text,
                                                              WhisperOption::beam_size,
                                                              WhisperOption::word_timestamps,
                                                              WhisperOption::temperature,
                                                              WhisperOption::temperature_increment,
                                                              WhisperOption::threads};

// "language", "vad_filter", "condition_on_previous_text", "beam_size", "word_timestamps",
// "temperature", "temperature_increment", "threads".
std::string_view whisper_option_name(WhisperOption option);
bool has_option(const WhisperOptions& options, WhisperOption option);
void drop_option(WhisperOptions& options, WhisperOption option);
// The names of the options that are set, in the record's order.
std::vector<std::string> set_option_names(const WhisperOptions& options);

// Raised for an option the engine cannot serve or a value out of its range; the text names the
// option, so callers can retry without it.
class WhisperArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A file on disk, or decoded mono 16 kHz 32-bit float samples owned by the caller.
using WhisperInput = std::variant<std::filesystem::path, std::span<const float>>;

// Asked between decoding steps; true stops the transcription with a core::CancelledError.
using WhisperAbortCheck = std::function<bool()>;

class WhisperModel {
public:
    virtual ~WhisperModel() = default;
    // Segments in order and the information record. The options are checked before any work
    // (WhisperArgumentError naming the option: "vad_filter" true, an unknown language, a beam
    // size outside 1..8, fewer than one thread, a negative or non-finite temperature). The raw
    // engine model takes samples only: a path is refused, since decoding is the ffmpeg program's
    // job.
    //
    // The whisper.cpp engine: all times are clamped to the input's duration (the end of a short
    // input's last window can lie past it); a given language is reported with probability 1, a
    // detected one with the detection's; non-finite samples are decoded as silence (and logged);
    // options are checked before any work, also for empty input, which gives no segments. One
    // model serves calls from several threads at once.
    virtual WhisperTranscription transcribe(const WhisperInput& audio, const WhisperOptions& options,
                                            const WhisperAbortCheck& should_abort = {}) = 0;
};

// Where a model comes from: a model file or a folder holding one, or a model id of the engine's
// table that the engine finds in the data directory or fetches from the hub itself.
struct WhisperModelSource {
    std::optional<std::filesystem::path> model_path{};
    std::string model_id{};
};

// A model to build: its id (model_size) and where it runs, and the file or folder to build it
// from (absent: the id's file, found in the data directory or fetched from the hub).
struct WhisperModelSpec {
    core::RecognitionModel model{};
    std::optional<std::filesystem::path> model_path{};
};

// The one GGML file of a model id on the hub.
struct WhisperModelFile {
    std::string repo_id{};
    std::string filename{};
    bool operator==(const WhisperModelFile&) const = default;
};

class WhisperEngine {
public:
    virtual ~WhisperEngine() = default;
    // The number of CUDA devices the engine can see (0 without CUDA).
    virtual int cuda_device_count() const = 0;
    // The compute-type names the CUDA device supports; throws for a device that cannot be probed.
    // whisper.cpp runs the weights of the file it loads (q8_0 or f16), so the compute type picks
    // nothing there: every device takes all five names ("float16", "int8_float16", "int8",
    // "int8_float32", "float32"); an index outside the device count throws std::runtime_error.
    virtual std::set<std::string> supported_compute_types(int device_index) const = 0;
    // The hub file of a model id ("tiny", "base", "small", "medium", "turbo", "large"), or absent.
    virtual std::optional<WhisperModelFile> model_file(const std::string& model_id) const = 0;
    // A loaded model, or an error (a missing, truncated or foreign file: a runtime error naming it).
    // whisper.cpp's CPU backend serves "cpu"; "cuda" asks whisper.cpp for the GPU with that index.
    virtual std::unique_ptr<WhisperModel> build_model(const WhisperModelSpec& spec) const = 0;
};

// The process's engine over whisper.cpp; its first use loads the ggml backends once.
WhisperEngine& whisper_engine();

// The version whisper.cpp reports of itself ("1.7.5").
std::string whisper_engine_version();

// Whether the engine's CPU backend came up (loads the ggml backends when they are not yet).
bool whisper_engine_has_cpu_backend();

}  // namespace tindrel::recognition
