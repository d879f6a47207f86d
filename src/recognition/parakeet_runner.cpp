/*
 * Turns WAV audio into timed word transcripts by running the NeMo-Speech executable once per call
 * over a temporary folder of cut windows. Both decoders check source, timeout and runtime before
 * they create that folder, then cut the inputs, run the process and read one output per window.
 * The list of artifacts ties each input to its output, and the reading loops depend on its order.
 * The single-file decoder tries the candidates of a plan and keeps the one with the most words,
 * while the batch decoder gives each source one window over its full length. Progress is reported
 * just twice, at 0 and at the total.
 */
#include "recognition/parakeet_runner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <format>
#include <set>
#include <system_error>

#include "core/constants.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/wall_clock.h"
#include "recognition/internal/parakeet_candidates.h"
#include "recognition/internal/parakeet_output.h"
#include "recognition/internal/parakeet_process.h"
#include "recognition/internal/timed_window_cut.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;
using internal::OwnedWindowWord;
using internal::ParakeetCandidate;
using internal::WindowArtifact;

namespace {

constexpr double EXPECTED_RATE = 16000.0;

// A source WAV as the runner decodes it.
struct ParakeetSource {
    fs::path path;  // absolute, links resolved
    double duration_seconds = 0.0;
};

ParakeetSource inspect_source(const std::string& audio_path, const std::optional<double>& requested) {
    const fs::path path = core::expand_user_absolute(audio_path);
    // With an error code, a path that cannot be examined counts as not found instead of raising a
    // filesystem error.
    std::error_code ignored;
    if (!fs::is_regular_file(path, ignored)) throw ParakeetInputError("Parakeet source WAV was not found: " + path.string());
    internal::WavFacts facts;
    try {
        facts = internal::inspect_wav(path);
    } catch (const internal::WavReadError& error) {
        throw ParakeetInputError(std::string("Parakeet source is not a valid WAV: ") + error.what());
    }
    if (!facts.riff_wave) throw ParakeetInputError("Parakeet source is not a valid WAV: not a RIFF/WAVE file");
    // These facts are required, not converted to: audio in another rate, width or channel count is
    // refused.
    if (facts.channels != core::CHANNELS || !facts.integer_pcm || facts.sample_width_bytes != core::SAMPLE_WIDTH_BYTES ||
        facts.sample_rate != core::SAMPLE_RATE) {
        throw ParakeetInputError("Parakeet import requires mono 16 kHz 16-bit PCM WAV audio.");
    }
    // An empty file would have a duration of 0.0 and leave nothing to cut.
    if (facts.frames < 1) throw ParakeetInputError("Parakeet source WAV contains no audio frames.");
    const double observed = static_cast<double>(facts.frames) / facts.sample_rate;
    if (requested) {
        // The finite test is needed because NaN makes both comparisons below false and would get
        // through them.
        if (!std::isfinite(*requested)) throw ParakeetInputError("Parakeet duration_seconds must be finite.");
        if (*requested <= 0.0) throw ParakeetInputError("Parakeet duration_seconds must be positive.");
        // One frame at 16 kHz lasts 0.0000625 s, so 0.05 s is the bound in force: for 10.00 s of
        // audio a request of 10.04 passes and 10.06 fails. The requested value serves only as this
        // check; the observed one is returned.
        if (std::fabs(*requested - observed) > std::max(0.05, 1.0 / EXPECTED_RATE)) {
            throw ParakeetInputError(std::format(
                "Parakeet duration_seconds does not match the source WAV ({:.3f}s requested, {:.3f}s observed).",
                *requested, observed));
        }
    }
    return {fs::weakly_canonical(path), observed};
}

void validate_timeout(double timeout_seconds) {
    // As with a requested duration, NaN would pass the test for a positive value; this also
    // refuses an infinite timeout.
    if (!std::isfinite(timeout_seconds)) throw ParakeetInputError("Parakeet timeout_seconds must be finite.");
    if (timeout_seconds <= 0.0) throw ParakeetInputError("Parakeet timeout_seconds must be positive.");
}

// A descriptor with the wrong backend or device is an input error, while trouble with the
// executable or the model file is a process error, so callers can tell the two apart by type.
void check_runtime(const acquisition::ParakeetRuntime& runtime) {
    if (runtime.runtime_backend != PARAKEET_BACKEND_ID) {
        throw ParakeetInputError("Parakeet runtime backend must be nemo-speech.");
    }
    if (runtime.runtime_device != "cpu") {
        throw ParakeetInputError("The production Parakeet profile currently requires the pinned CPU runtime.");
    }
    std::error_code ignored;
    const std::string executable = runtime.executable.string();
    if (!fs::is_regular_file(runtime.executable, ignored)) {
        throw ParakeetProcessError("NeMo-Speech executable is unavailable: " + executable);
    }
    // Asks for the real user's right to execute, which being a regular file does not imply.
    if (::access(runtime.executable.c_str(), X_OK) != 0) {
        throw ParakeetProcessError("NeMo-Speech executable is not executable: " + executable);
    }
    if (!fs::is_regular_file(runtime.model_path, ignored)) {
        throw ParakeetProcessError("Parakeet model is unavailable: " + runtime.model_path.string());
    }
    // Folding the case lets a name ending in ".GGUF" pass.
    if (core::case_fold(runtime.model_path.extension().string()) != ".gguf") {
        throw ParakeetProcessError("Parakeet runtime model must be a GGUF file.");
    }
}

// The given runtime, else the resolved one, checked before anything starts.
acquisition::ParakeetRuntime validated_runtime(const std::optional<acquisition::ParakeetRuntime>& runtime) {
    // Not one conditional expression: GCC 16 takes its resolved temporary for a dangling one.
    if (runtime) {
        check_runtime(*runtime);
        return *runtime;
    }
    acquisition::ParakeetRuntime resolved = acquisition::resolve_parakeet_runtime();
    check_runtime(resolved);
    return resolved;
}

// The working folder of one decode, removed with everything in it however the decode ends.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& prefix) {
        std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable string,
        // and pattern holds the real folder afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw fs::filesystem_error("cannot create the Parakeet working folder", fs::path(pattern),
                                       std::error_code(errno, std::generic_category()));
        }
        root_ = pattern;
        try {
            fs::create_directory(inputs());
            fs::create_directory(outputs());
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the half-made
            // folder has to be removed here.
            remove();
            throw;
        }
    }
    ~WorkingFolder() { remove(); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    const fs::path& root() const { return root_; }
    fs::path inputs() const { return root_ / "inputs"; }
    fs::path outputs() const { return root_ / "outputs"; }
    // May be called early and again by the destructor: clearing root_ turns the second call into a
    // no-op. After it, inputs() and outputs() would be relative paths and must not be used.
    // Failures to delete are ignored, so cleaning up cannot hide the decode's own error.
    void remove() noexcept {
        if (root_.empty()) return;
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        root_.clear();
    }

private:
    fs::path root_;
};

// Cuts every window of every candidate into the inputs folder, in order.
std::vector<WindowArtifact> prepare_inputs(const fs::path& source, const std::vector<ParakeetCandidate>& candidates,
                                           const WorkingFolder& folder) {
    std::vector<WindowArtifact> artifacts;
    for (const ParakeetCandidate& candidate : candidates) {
        for (std::size_t i = 0; i < candidate.windows.size(); ++i) {
            const TimedMediaDecodeWindow& window = candidate.windows[i];
            internal::TimedMediaWindowCut cut = internal::write_timed_media_decode_window(source, window);
            // Input and output share this stem, which pairs them on disk: window 2 of candidate
            // "item_0003" is "item_0003__w0002" with ".wav" and ".json". Ids must differ within a
            // run, or files would collide.
            const std::string name = std::format("{}__w{:04}", candidate.candidate_id, i);
            const fs::path input = folder.inputs() / (name + ".wav");
            // A rename cannot cross filesystems, so the cut must have been written on the one that
            // holds the working folder.
            fs::rename(cut.file.path(), input);  // on failure the cut is removed with its handle
            // Given up only after the rename, when the working folder has become the owner of the
            // file.
            cut.file.release();
            // The core range is taken from the plan, but the decode range from the cut, which
            // reports its own start and duration.
            artifacts.push_back(WindowArtifact{
                .candidate_id = candidate.candidate_id,
                .window_index = i,
                .window_count = candidate.windows.size(),
                .input_path = input,
                .output_path = folder.outputs() / (name + ".json"),
                .core_start = window.core_start,
                .core_end = window.core_end,
                .actual_decode_start = cut.actual_start,
                .actual_decode_duration = cut.actual_duration,
            });
        }
    }
    return artifacts;
}

// Runs NeMo-Speech once over the inputs folder and checks that it left exactly one output each.
void transcribe_inputs(const acquisition::ParakeetRuntime& runtime, const WorkingFolder& folder,
                       const std::vector<WindowArtifact>& artifacts, double timeout_seconds,
                       const ParakeetCancellation& cancellation_check) {
    internal::run_nemo_speech({
        .argv = internal::nemo_speech_command(runtime, folder.inputs(), folder.outputs()),
        .executable = runtime.executable,
        .environment = internal::nemo_speech_environment(internal::current_platform(), runtime.executable,
                                                         core::process_environment()),
        .working_folder = folder.root(),
        .timeout_seconds = timeout_seconds,
        .cancellation_check = cancellation_check,
    });
    // Reached only if the run did not throw, and placed before the reading loops, which expect an
    // output for each artifact.
    internal::check_output_set(artifacts, folder.outputs());
}

// Builds the transcript and runs its checks by making its mapping form.
TimedWordTranscript safe_transcript(TimedWordTranscript transcript, const std::string& failure_prefix) {
    try {
        (void)transcript.to_dict();
    } catch (const std::invalid_argument& error) {
        throw ParakeetOutputError(failure_prefix + error.what());
    }
    return transcript;
}

// Keeps the order of the words and drops what the window reading added to each token.
std::vector<TimedWordToken> tokens_of(const std::vector<OwnedWindowWord>& words) {
    std::vector<TimedWordToken> tokens;
    tokens.reserve(words.size());
    for (const auto& word : words) tokens.push_back(word.token);
    return tokens;
}

// The listed language of greatest weight, ties to the smallest code; absent when none was listed.
std::optional<std::string> heaviest_language(const std::map<std::string, std::size_t>& weights) {
    std::optional<std::string> best;
    std::size_t best_weight = 0;
    for (const auto& [language, weight] : weights) {
        // The map runs through codes in ascending order, so the strict comparison keeps the
        // smaller one on a tie: de 5 and en 5 give "de". The test for no best yet lets a language
        // of weight 0 win when nothing heavier is listed.
        if (!best || weight > best_weight) {
            best = language;
            best_weight = weight;
        }
    }
    return best;
}

int normalized_word_count(const TimedWordTranscript& transcript) {
    return static_cast<int>(std::count_if(transcript.words.begin(), transcript.words.end(), [](const TimedWordToken& w) {
        // A token whose text normalizes to nothing does not count, so such tokens cannot help a
        // candidate win.
        return !internal::normalized_word_text(w.text).empty();
    }));
}

void report(const ParakeetProgress& progress, int completed, int total) {
    if (progress) progress(completed, total);
}

bool is_cancelled(const ParakeetCancellation& check) {
    // Without a callback the answer is false.
    return check && check();
}

}  // namespace

ParakeetDecodeOutcome decode_parakeet_timed_media_with_details(
    const std::string& audio_path, const std::optional<acquisition::ParakeetRuntime>& given_runtime,
    const ParakeetDecodeOptions& options) {
    // Asked once here, before any work; afterwards the callback goes to the process run, and
    // neither cutting nor reading consults it.
    if (is_cancelled(options.cancellation_check)) throw ParakeetCancelledError("Parakeet media decode was cancelled.");
    const ParakeetSource source = inspect_source(audio_path, options.duration_seconds);
    validate_timeout(options.timeout_seconds);
    // The plan is made from the measured duration, not the requested one.
    const internal::ParakeetPlan plan = internal::plan_parakeet_candidates(options.profile, source.duration_seconds);
    const acquisition::ParakeetRuntime runtime = validated_runtime(given_runtime);
    int total = 0;
    // Counts windows over all candidates: two candidates with 3 and 4 windows give 7.
    for (const auto& candidate : plan.candidates) total += static_cast<int>(candidate.windows.size());
    report(options.progress_callback, 0, total);

    // Elapsed time starts after the checks and the runtime lookup, so it covers cutting, the
    // process run and reading.
    const auto started = std::chrono::steady_clock::now();
    WorkingFolder folder("tindrel-parakeet-");
    const std::vector<WindowArtifact> artifacts = prepare_inputs(source.path, plan.candidates, folder);
    transcribe_inputs(runtime, folder, artifacts, options.timeout_seconds, options.cancellation_check);

    // Taken once, so all candidates carry the same time of recognition.
    const double recognized_at = core::wall_clock_seconds();
    std::vector<TimedWordTranscript> transcripts;
    // This iterator is not reset between candidates. It relies on prepare_inputs having added
    // artifacts in the same candidate and window order: if the first candidate has 2 windows, the
    // second starts at artifacts[2].
    auto artifact = artifacts.begin();
    for (const ParakeetCandidate& candidate : plan.candidates) {
        std::vector<OwnedWindowWord> owned;
        std::map<std::string, std::size_t> weights;
        for (std::size_t i = 0; i < candidate.windows.size(); ++i, ++artifact) {
            internal::WindowOutput output = internal::read_window_output(*artifact, source.duration_seconds);
            // A language weighs as many words as the windows that list it: "en" with 10 and 3
            // words and "de" with 4 give en 13, de 4. A window that lists two languages adds its
            // full count to both.
            for (const auto& language : output.languages) weights[language] += output.words.size();
            owned.insert(owned.end(), output.words.begin(), output.words.end());
        }
        transcripts.push_back(safe_transcript(
            TimedWordTranscript{
                .audio_path = source.path.string(),
                .duration_seconds = source.duration_seconds,
                .words = tokens_of(internal::deduplicate_owned_window_words(std::move(owned))),
                .recognized_at = recognized_at,
                .language = heaviest_language(weights),
            },
            "Unsafe Parakeet transcript for " + candidate.candidate_id + ": "));
    }
    // The outputs have been read by now, so the disk space is freed before the choice; on an
    // earlier throw the destructor does it.
    folder.remove();

    ParakeetDecodeOutcome outcome;
    std::size_t chosen = 0;
    std::vector<int> counts;
    for (std::size_t i = 0; i < transcripts.size(); ++i) {
        counts.push_back(normalized_word_count(transcripts[i]));
        outcome.candidate_word_counts[plan.candidates[i].candidate_id] = counts.back();
        // A strict comparison lets the earlier candidate win a tie: counts of 40, 42 and 42 choose
        // index 1. The count is pushed beforehand, so counts[chosen] exists even in the first
        // round.
        if (counts[i] > counts[chosen]) chosen = i;
    }
    report(options.progress_callback, total, total);
    // The plan must have at least one candidate for this index to exist. Transcripts and plan
    // candidates share their indexes, so the same number gives the id below.
    outcome.transcript = std::move(transcripts[chosen]);
    outcome.profile = plan.profile;
    outcome.selected_candidate = plan.candidates[chosen].candidate_id;
    outcome.runtime_backend = runtime.runtime_backend;
    outcome.runtime_version = runtime.runtime_version;
    outcome.model_revision = runtime.model_revision;
    outcome.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return outcome;
}

TimedWordTranscript decode_parakeet_timed_media(const std::string& audio_path,
                                                const std::optional<acquisition::ParakeetRuntime>& runtime,
                                                const ParakeetDecodeOptions& options) {
    return decode_parakeet_timed_media_with_details(audio_path, runtime, options).transcript;
}

std::map<std::string, TimedWordTranscript> decode_parakeet_timed_media_batch(
    const std::vector<ParakeetBatchInput>& inputs, const std::optional<acquisition::ParakeetRuntime>& given_runtime,
    const ParakeetBatchOptions& options) {
    // An empty batch ends before the cancellation check, the runtime lookup and any progress
    // report.
    if (inputs.empty()) return {};
    if (is_cancelled(options.cancellation_check)) throw ParakeetCancelledError("Parakeet batch decode was cancelled.");
    std::set<std::string> keys;
    std::vector<ParakeetSource> sources;
    for (const ParakeetBatchInput& item : inputs) {
        // Keys index the result map, so a repeated one would overwrite another item's transcript;
        // insert reports a repeat through second.
        if (item.key.empty() || !keys.insert(item.key).second) {
            throw ParakeetInputError("Parakeet batch input keys must be non-empty and unique.");
        }
        // Every source is inspected before anything is cut, so one bad file stops the batch before
        // the process starts.
        sources.push_back(inspect_source(item.audio_path, item.duration_seconds));
    }
    validate_timeout(options.timeout_seconds);
    const acquisition::ParakeetRuntime runtime = validated_runtime(given_runtime);
    // Progress counts files here, not windows.
    const int total = static_cast<int>(inputs.size());
    report(options.progress_callback, 0, total);

    WorkingFolder folder("tindrel-parakeet-batch-");
    std::vector<WindowArtifact> artifacts;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        const double d = sources[k].duration_seconds;
        // The id is built from the position, not the caller's key, so a key with a slash cannot
        // disturb the file name: k = 3 gives "item_0003". One window from 0 to d per source also
        // means that artifacts[k] belongs to sources[k].
        const ParakeetCandidate item{std::format("item_{:04}", k), {{0.0, d, 0.0, d}}};
        auto prepared = prepare_inputs(sources[k].path, {item}, folder);
        artifacts.insert(artifacts.end(), prepared.begin(), prepared.end());
    }
    // The whole batch shares one process run, so the timeout applies to all files together.
    transcribe_inputs(runtime, folder, artifacts, options.timeout_seconds, options.cancellation_check);

    const double recognized_at = core::wall_clock_seconds();
    std::map<std::string, TimedWordTranscript> results;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        const internal::WindowOutput output = internal::read_window_output(artifacts[k], sources[k].duration_seconds);
        std::optional<std::string> language;
        // With one window each listed language would have the same weight, so the smallest code is
        // what heaviest_language would choose too.
        if (!output.languages.empty()) language = *std::min_element(output.languages.begin(), output.languages.end());
        // Results are returned together: if any item fails its reading or its checks, the
        // exception discards those already made.
        results[inputs[k].key] = safe_transcript(
            TimedWordTranscript{
                .audio_path = sources[k].path.string(),
                .duration_seconds = sources[k].duration_seconds,
                .words = tokens_of(output.words),
                .recognized_at = recognized_at,
                .language = language,
            },
            "Unsafe Parakeet batch transcript for " + artifacts[k].candidate_id + ": ");
    }
    folder.remove();
    report(options.progress_callback, total, total);
    return results;
}

}  // namespace tindrel::recognition
