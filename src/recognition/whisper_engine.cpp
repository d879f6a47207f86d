/*
 * Runs Whisper recognition through whisper.cpp. The process's one engine brings up the ggml
 * backends on first use, and build_model checks the device and the file before it loads the
 * weights into a context that the model then owns. A transcription checks its options and input,
 * sets up a decoding state of its own, computes features, detects the language when none is given,
 * decodes and copies the segments out. Calls on one model share the context but not the state.
 * Cancellation is asked directly between the early stages and through AbortPoll during decoding.
 */
#include "recognition/whisper_engine.h"

#include <climits>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <whisper.h>

#include "core/errors.h"
#include "core/logging.h"
#include "core/text.h"
#include "recognition/bundled_ffmpeg_model.h"
#include "recognition/internal/whisper_backend.h"
#include "recognition/internal/whisper_model_check.h"
#include "recognition/internal/whisper_model_location.h"
#include "recognition/internal/whisper_options.h"
#include "recognition/internal/whisper_words.h"

namespace tindrel::recognition {
namespace fs = std::filesystem;

namespace {

// whisper.cpp runs the weights of the file it loads (the table's q8_0 files, f16 for "large"):
// the compute type picks nothing else, so every device runs every compute type the settings know.
const std::set<std::string> COMPUTE_TYPES = {"float16", "int8_float16", "int8", "int8_float32", "float32"};

constexpr double SAMPLE_RATE = WHISPER_SAMPLE_RATE;

[[noreturn]] void throw_cancelled() { throw core::CancelledError("Whisper transcription was cancelled"); }

// Raises std::runtime_error unless whisper.cpp sees a CUDA device of that index.
void require_cuda_device(int device_index) {
    // The count is made signed so that a negative index compares correctly. With two devices 0 and
    // 1 pass; with none, every index throws.
    const auto count = static_cast<int>(internal::cuda_devices().size());
    if (device_index < 0 || device_index >= count) {
        throw std::runtime_error("CUDA device " + std::to_string(device_index) + " is not available to " +
                                 WHISPER_ENGINE_NAME + " (it sees " + std::to_string(count) + " CUDA devices)");
    }
}

// The library allocates contexts and states, so its own functions must free them. The unique_ptr
// skips the deleter for null, which lets a failed load or state setup be held and tested like any
// other.
struct ContextFree {
    void operator()(whisper_context* context) const { whisper_free(context); }
};
struct StateFree {
    void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using ContextPtr = std::unique_ptr<whisper_context, ContextFree>;
using StatePtr = std::unique_ptr<whisper_state, StateFree>;

// The caller's abort check as whisper.cpp's abort callback: asked before each graph the library
// computes (the encoder of a window, each decoding step). An exception from the check stops the
// run and is raised again after it.
class AbortPoll {
public:
    // Keeps a reference, not a copy: the check must outlive this object. An empty check is
    // accepted here because transcribe then never registers the callback, and so poll never calls
    // it.
    explicit AbortPoll(const WhisperAbortCheck& check) : check_(check) {}

    static bool callback(void* self) { return static_cast<AbortPoll*>(self)->poll(); }

    // A stop is final: once the check has returned true or thrown, later polls answer true without
    // asking it again. The exception is stored because it must not unwind through the library's C
    // interface. The lock keeps both fields consistent whichever thread polls.
    bool poll() {
        std::lock_guard lock(mutex_);
        if (stopped_) return true;
        try {
            stopped_ = check_();
        } catch (...) {
            failure_ = std::current_exception();
            stopped_ = true;
        }
        return stopped_;
    }

    // Raises the check's exception, or the cancellation, when the check stopped the run.
    void raise_if_stopped() {
        std::lock_guard lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
        if (stopped_) throw_cancelled();
    }

private:
    const WhisperAbortCheck& check_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::exception_ptr failure_;
};

// The samples whisper.cpp gets: the caller's own, or a copy with every non-finite sample replaced
// by silence (a NaN would spread through the whole window's features).
class FiniteSamples {
public:
    // The view can point into this object's own copy, so an instance must not be copied, and the
    // caller's samples must outlive it.
    explicit FiniteSamples(std::span<const float> samples) : view_(samples) {
        std::size_t replaced = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (std::isfinite(samples[i])) continue;
            // The copy is made at the first non-finite sample, so finite input is passed on
            // without copying. For example 0.1, NaN, 0.2, infinity becomes 0.1, 0, 0.2, 0 with two
            // replacements logged.
            if (copy_.empty()) copy_.assign(samples.begin(), samples.end());
            copy_[i] = 0.0f;
            ++replaced;
        }
        if (replaced > 0) {
            view_ = copy_;
            core::get_logger()->warn("whisper input had {} non-finite samples; they were replaced by silence",
                                     replaced);
        }
    }
    const float* data() const { return view_.data(); }
    int size() const { return static_cast<int>(view_.size()); }

private:
    std::span<const float> view_;
    std::vector<float> copy_;
};

// Holds the loaded weights for many transcriptions. Whatever a run changes belongs in the state
// made inside transcribe; putting it in a member would make simultaneous calls disturb each other.
class WhisperCppModel final : public WhisperModel {
public:
    WhisperCppModel(ContextPtr context, fs::path path)
        : context_(std::move(context)), path_(std::move(path)) {}

    WhisperTranscription transcribe(const WhisperInput& audio, const WhisperOptions& options,
                                    const WhisperAbortCheck& should_abort) override {
        if (const auto* path = std::get_if<fs::path>(&audio)) refuse_file_input(*path);
        const auto samples = std::get<std::span<const float>>(audio);
        const internal::TranscribeSettings settings = internal::read_transcribe_options(options);
        // The library takes the sample count as an int, and FiniteSamples::size casts to one, so
        // this check has to come before either. The limit is about 37 hours at 16 kHz.
        if (samples.size() > static_cast<std::size_t>(INT_MAX)) {
            throw std::invalid_argument("The Whisper input is too long for " +
                                        std::string(WHISPER_ENGINE_NAME) +
                                        " in one call: " + std::to_string(samples.size()) + " samples");
        }
        WhisperTranscription result;
        // The information is filled in before the empty-input return, so empty input still reports
        // duration 0 and any language already known. An English-only model reports "en" even when
        // another language was asked for; a multilingual one without a given language leaves it
        // absent until detection.
        result.info.duration = static_cast<double>(samples.size()) / SAMPLE_RATE;
        const bool multilingual = whisper_is_multilingual(context_.get()) != 0;
        if (!multilingual) {
            result.info.language = "en";
            result.info.language_probability = 1.0;
        } else if (settings.language) {
            result.info.language = settings.language;
            result.info.language_probability = 1.0;
        }
        if (samples.empty()) return result;
        // Asked here and again after the feature pass and language detection, because the abort
        // callback is only set for the decoding run. An exception from the check leaves transcribe
        // directly at these two points.
        if (should_abort && should_abort()) throw_cancelled();

        const FiniteSamples input(samples);
        StatePtr state(whisper_init_state(context_.get()));
        if (!state) {
            // The library fails here when it cannot allocate its caches and work buffers (or,
            // for want of memory, its CPU backend): a memory failure, which an import retries
            // with fewer workers.
            throw core::OutOfMemoryError(std::string(WHISPER_ENGINE_NAME) +
                                         " could not set up a decoding state for " + path_.string());
        }
        // Handed no samples, whisper.cpp decodes the features already in the state, so the language
        // detection's feature pass serves the decoding too. Word times are the exception: the
        // library times words by the signal's energy, which it takes from the samples alone.
        const bool decode_stored_features = !settings.word_timestamps;
        // With a given language and word times, this pass is skipped and the decoding run computes
        // the features from the samples. With word times and no language, features are computed
        // here for detection and once more by that run.
        if (!result.info.language || decode_stored_features) {
            compute_features(state.get(), input, settings.threads);
        }
        if (!result.info.language) detect_language(state.get(), settings.threads, result.info);
        if (should_abort && should_abort()) throw_cancelled();

        whisper_full_params params = whisper_full_default_params(
            settings.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
        params.n_threads = settings.threads;
        params.beam_search.beam_size = settings.beam_size;
        params.no_context = !settings.condition_on_previous_text;
        params.token_timestamps = settings.word_timestamps;
        params.temperature = static_cast<float>(settings.temperature);
        params.temperature_inc = static_cast<float>(settings.temperature_increment);
        // The pointer refers to the string inside the result, so that language must not be changed
        // or moved before the run ends. It is set by now in every case: by the model, the options
        // or detection.
        params.language = result.info.language->c_str();
        // The language is settled, and true here would make the library return after detection
        // without decoding.
        params.detect_language = false;
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        params.print_special = false;
        AbortPoll abort_poll(should_abort);
        if (should_abort) {
            params.abort_callback = &AbortPoll::callback;
            params.abort_callback_user_data = &abort_poll;
        }
        const int status =
            decode_stored_features
                ? whisper_full_with_state(context_.get(), state.get(), params, nullptr, 0)
                : whisper_full_with_state(context_.get(), state.get(), params, input.data(), input.size());
        // Must come before the status test: an aborted run also returns a non-zero status, and the
        // caller would get a general runtime error in place of the cancellation or the check's own
        // exception. A run that was told to stop counts as cancelled even if it finished.
        abort_poll.raise_if_stopped();
        if (status != 0) {
            throw std::runtime_error(std::string(WHISPER_ENGINE_NAME) +
                                     " could not transcribe the audio (status " + std::to_string(status) +
                                     ")");
        }
        result.segments = segments_of(state.get(), settings.word_timestamps, result.info.duration);
        return result;
    }

private:
    // The two refusals differ in type: a runtime error with the stub's message while the frozen
    // stub is active, otherwise an invalid argument that points to the ffmpeg route.
    [[noreturn]] static void refuse_file_input(const fs::path& path) {
        if (frozen_av_stub_active()) throw std::runtime_error(FROZEN_AV_STUB_MESSAGE);
        throw std::invalid_argument(
            std::string(WHISPER_ENGINE_NAME) +
            " takes decoded samples only; audio files are decoded by the ffmpeg program "
            "first (BundledFfmpegWhisperModel): " +
            path.string());
    }

    void compute_features(whisper_state* state, const FiniteSamples& input, int threads) const {
        if (whisper_pcm_to_mel_with_state(context_.get(), state, input.data(), input.size(), threads) != 0) {
            throw std::runtime_error(std::string(WHISPER_ENGINE_NAME) +
                                     " could not compute the audio features");
        }
    }

    // The library writes one probability for each language id from 0 to the highest, hence the
    // extra element. Detection starts at offset 0 and listens to one window, so the opening of the
    // audio decides the language for all of it. A negative id is the library's error code.
    void detect_language(whisper_state* state, int threads, WhisperInfo& info) const {
        std::vector<float> probabilities(static_cast<std::size_t>(whisper_lang_max_id() + 1), 0.0f);
        const int id =
            whisper_lang_auto_detect_with_state(context_.get(), state, 0, threads, probabilities.data());
        if (id < 0 || static_cast<std::size_t>(id) >= probabilities.size()) {
            throw std::runtime_error(std::string(WHISPER_ENGINE_NAME) +
                                     " could not detect the language (status " + std::to_string(id) + ")");
        }
        info.language = whisper_lang_str(id);
        info.language_probability = probabilities[static_cast<std::size_t>(id)];
    }

    // The library counts time in hundredths of a second. In a 6-second input, a segment from 250
    // to 700 becomes 2.5 to 6.0, and the end is never placed before the start.
    std::vector<WhisperSegment> segments_of(whisper_state* state, bool with_words, double duration) const {
        std::vector<WhisperSegment> segments;
        const whisper_token first_special = whisper_token_eot(context_.get());
        const int count = whisper_full_n_segments_from_state(state);
        for (int s = 0; s < count; ++s) {
            WhisperSegment segment;
            segment.start =
                internal::clamped_seconds(whisper_full_get_segment_t0_from_state(state, s), duration);
            segment.end = std::max(
                segment.start,
                internal::clamped_seconds(whisper_full_get_segment_t1_from_state(state, s), duration));
            const char* text = whisper_full_get_segment_text_from_state(state, s);
            segment.text = core::repair_utf8(text ? text : "");
            if (with_words) {
                std::vector<internal::TimedToken> tokens;
                const int token_count = whisper_full_n_tokens_from_state(state, s);
                for (int t = 0; t < token_count; ++t) {
                    // Ids from the end-of-text token upwards are control and timestamp tokens, not
                    // speech, and would otherwise show up inside words.
                    if (whisper_full_get_token_id_from_state(state, s, t) >= first_special) continue;
                    const char* piece = whisper_full_get_token_text_from_state(context_.get(), state, s, t);
                    // A token can hold only part of a multi-byte character, so its bytes are
                    // handed on unrepaired for words_from_tokens to join.
                    tokens.push_back({.text = piece ? piece : "",
                                      .t0 = whisper_full_get_token_t0_from_state(state, s, t),
                                      .t1 = whisper_full_get_token_t1_from_state(state, s, t)});
                }
                segment.words = internal::words_from_tokens(tokens, duration);
            }
            segments.push_back(std::move(segment));
        }
        return segments;
    }

    ContextPtr context_;
    fs::path path_;
};

class WhisperCppEngine final : public WhisperEngine {
public:
    WhisperCppEngine() { internal::ensure_whisper_backends(); }

    int cuda_device_count() const override { return static_cast<int>(internal::cuda_devices().size()); }

    std::set<std::string> supported_compute_types(int device_index) const override {
        require_cuda_device(device_index);
        return COMPUTE_TYPES;
    }

    std::optional<WhisperModelFile> model_file(const std::string& model_id) const override {
        return internal::whisper_model_file_for(model_id);
    }

    // The device is checked before the file is located, so a wrong device fails without a model
    // being looked for or fetched.
    std::unique_ptr<WhisperModel> build_model(const WhisperModelSpec& spec) const override {
        whisper_context_params params = whisper_context_default_params();
        // Flash attention makes the CPU decoder about 1.4x faster at equal output; the library's
        // own default leaves it off.
        params.flash_attn = true;
        if (spec.model.device == "cpu") {
            params.use_gpu = false;
        } else if (spec.model.device == "cuda") {
            // whisper.cpp numbers the GPU devices of all its backends; with CUDA the only GPU
            // backend (the only one the program ships) that is the CUDA device index.
            require_cuda_device(spec.model.device_index);
            params.use_gpu = true;
            params.gpu_device = spec.model.device_index;
        } else {
            throw std::invalid_argument("Unknown Whisper device \"" + spec.model.device + "\" (cpu or cuda)");
        }
        const fs::path path = internal::whisper_model_file_path(
            {.model_path = spec.model_path, .model_id = spec.model.model_size});
        const internal::WhisperModelFacts facts = internal::check_whisper_model_file(path);
        // The loader returns null for any failure, so the counter is read before and after to tell
        // why. From 2 to 3 with no context means memory ran out; an unchanged 2 means another load
        // failure. A rise alongside a valid context is ignored.
        const int allocation_failures = internal::library_allocation_failures();
        ContextPtr context(whisper_init_from_file_with_params_no_state(path.c_str(), params));
        if (!context && internal::library_allocation_failures() > allocation_failures) {
            throw core::OutOfMemoryError(std::string(WHISPER_ENGINE_NAME) +
                                         " ran out of memory loading the model file " + path.string());
        }
        if (!context) {
            throw std::runtime_error(std::string(WHISPER_ENGINE_NAME) + " could not load the model file " +
                                     path.string());
        }
        core::get_logger()->info(
            "whisper model loaded path={} device={} index={} compute_type={} layers={}+{} width={} ftype={}",
            path.string(), spec.model.device, spec.model.device_index, spec.model.compute_type,
            facts.n_audio_layer, facts.n_text_layer, facts.n_audio_state, facts.ftype);
        return std::make_unique<WhisperCppModel>(std::move(context), path);
    }
};

}  // namespace

// The engine is built on the first call, which C++ makes safe for several threads at once. If its
// constructor throws, the next call tries again.
WhisperEngine& whisper_engine() {
    static WhisperCppEngine engine;
    return engine;
}

std::string whisper_engine_version() {
    const char* version = whisper_version();
    return version != nullptr ? version : "unknown";
}

bool whisper_engine_has_cpu_backend() {
    for (const internal::GgmlDevice& device : internal::ggml_devices()) {
        if (device.backend == "CPU" && !device.gpu) return true;
    }
    return false;
}

}  // namespace tindrel::recognition
