/*
 * Supplies the recognition job tests with recorded events, synthetic audio, speaker turns and a
 * real model held to one thread. Events pass through a sink into one list guarded by a mutex, and
 * the typed views each filter a copy of that list. Audio helpers turn float samples into 16-bit
 * PCM, batches or WAV files at 16 kHz, and the turn builders place spans of such audio on the wall
 * clock. The remaining helpers check results and look for worker processes and temporary files
 * left behind.
 */
#include "recognition_jobs_fixtures.h"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <variant>

#include "recognition/model_loading.h"

namespace tindrel::recognition::testing {

// The sink keeps a pointer to this recorder, so the recorder must stay in place and outlive each
// copy of the sink. The lock allows events to come from several threads.
EventSink RecordedEvents::sink() {
    return [this](const RecognitionEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    };
}

// Returns a copy made under the lock, so callers can go through it while further events arrive.
std::vector<RecognitionEvent> RecordedEvents::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}

namespace {

// Keeps the order of arrival. get_if gives null for the other kinds of event, which are skipped.
template <typename Record>
std::vector<Record> of_kind(const std::vector<RecognitionEvent>& events) {
    std::vector<Record> found;
    for (const RecognitionEvent& event : events) {
        if (const auto* record = std::get_if<Record>(&event)) found.push_back(*record);
    }
    return found;
}

}  // namespace

std::vector<core::ProcessingProgress> RecordedEvents::progress() const {
    return of_kind<core::ProcessingProgress>(all());
}

std::vector<std::pair<core::ProcessingStage, std::int64_t>> RecordedEvents::stages() const {
    std::vector<std::pair<core::ProcessingStage, std::int64_t>> stages;
    // A missing percent becomes -1, which cannot be confused with a real 0.
    for (const core::ProcessingProgress& event : progress()) stages.emplace_back(event.stage, event.percent.value_or(-1));
    return stages;
}

std::vector<std::string> RecordedEvents::details() const {
    std::vector<std::string> details;
    for (const core::ProcessingProgress& event : progress()) details.push_back(event.detail.value_or("<none>"));
    return details;
}

std::vector<core::SpeakerAssignmentPlan> RecordedEvents::plans() const {
    return of_kind<core::SpeakerAssignmentPlan>(all());
}

std::vector<core::TranscribedTurnResult> RecordedEvents::turn_results() const {
    return of_kind<core::TranscribedTurnResult>(all());
}

// Writes 16-bit little-endian mono samples: 0.5 seconds at 16000 gives 8000 samples and 16000
// bytes.
core::PcmBytes constant_pcm(double seconds, int rate, std::int16_t value) {
    const auto samples = static_cast<std::size_t>(std::llround(seconds * rate));
    core::PcmBytes pcm;
    pcm.reserve(samples * 2);
    // The value is made unsigned before it is split, so -2 becomes 0xFFFE and is stored as FE,
    // then FF.
    const auto bits = static_cast<std::uint16_t>(value);
    for (std::size_t i = 0; i < samples; ++i) {
        pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return pcm;
}

core::PcmBytes pcm_of_samples(const std::vector<float>& samples) {
    core::PcmBytes pcm;
    pcm.reserve(samples.size() * 2);
    for (const float sample : samples) {
        // Clamping comes before scaling, since a sample of 1.5 would otherwise exceed the 16-bit
        // range. It becomes 32767, and -1.0 becomes -32767.
        const auto value = static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
        const auto bits = static_cast<std::uint16_t>(value);
        pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return pcm;
}

double seconds_of(const std::vector<float>& samples) {
    return static_cast<double>(samples.size()) / 16000;
}

core::AudioBatch speech_batch(const std::vector<float>& samples, core::Source source, const std::string& device,
                              double origin) {
    return core::AudioBatch{.source = source,
                            .started_at = origin,
                            .ended_at = origin + seconds_of(samples),
                            .sample_rate = 16000,
                            .pcm_bytes = pcm_of_samples(samples),
                            .device_name = device};
}

void expect_heard(const std::vector<core::TranscriptionResult>& results, double from, double to) {
    // ASSERT leaves this helper alone; the calling test goes on after a failure.
    ASSERT_FALSE(results.empty());
    for (const core::TranscriptionResult& result : results) {
        EXPECT_FALSE(result.text.empty());
        // The small margin absorbs floating-point error from adding offsets to the origin.
        EXPECT_GE(result.started_at, from - 1e-6);
        EXPECT_LE(result.ended_at, to + 1e-6);
        EXPECT_LE(result.started_at, result.ended_at);
        EXPECT_EQ(result.language, "en");
    }
}

void write_speech_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const auto closer = [](SNDFILE* file) { sf_close(file); };
    // unique_ptr does not call its deleter on null, so a failed open reaches the check below
    // without sf_close.
    std::unique_ptr<SNDFILE, decltype(closer)> file(sf_open(path.c_str(), SFM_WRITE, &info), closer);
    if (!file) throw std::runtime_error("cannot write the test WAV " + path.string());
    const auto frames = static_cast<sf_count_t>(samples.size());
    if (sf_writef_float(file.get(), samples.data(), frames) != frames) throw std::runtime_error("short test WAV");
}

// Linux lists a child under the thread that started it, so the lists of all threads are read, not
// just the main one's.
std::vector<int> child_processes() {
    std::vector<int> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (int pid = 0; in >> pid;) children.push_back(pid);
    }
    return children;
}

// The voiceprint has length 1, as 0.36 + 0.64 = 1. No clustering voiceprint is set, which the
// assignment cases rely on.
core::SpeakerTurn remote_turn(double started_at, double ended_at, std::optional<std::int64_t> cluster) {
    return core::SpeakerTurn{
        .source = core::Source::remote,
        .started_at = started_at,
        .ended_at = ended_at,
        .sample_rate = 16000,
        .device_name = "call",
        .speaker_voiceprint = core::Voiceprint{0.6, 0.8},
        .local_cluster_id = cluster,
        .voiceprint_window_count = 2,
        .speech_duration = ended_at - started_at,
    };
}

core::SpeakerTurn file_turn(const std::string& audio_path, double audio_start, double audio_end,
                            std::optional<std::int64_t> cluster, double origin) {
    // With origin 500, a file span of 4.0 to 7.5 becomes 504.0 to 507.5, while the offsets set
    // below stay relative to the file.
    core::SpeakerTurn turn = remote_turn(origin + audio_start, origin + audio_end, cluster);
    turn.audio_path = audio_path;
    turn.audio_start_seconds = audio_start;
    turn.audio_end_seconds = audio_end;
    return turn;
}

namespace {

// Passes calls on with the thread count forced to 1, working on a copy so that the caller's
// options stay unchanged.
class OneThreadModel : public WhisperModel {
public:
    explicit OneThreadModel(std::shared_ptr<WhisperModel> delegate) : delegate_(std::move(delegate)) {}
    WhisperTranscription transcribe(const WhisperInput& audio, const WhisperOptions& options,
                                    const WhisperAbortCheck& should_abort) override {
        WhisperOptions one_thread = options;
        one_thread.threads = 1;
        return delegate_->transcribe(audio, one_thread, should_abort);
    }

private:
    std::shared_ptr<WhisperModel> delegate_;
};

}  // namespace

void serve_model_on_one_thread(const RecognitionJobContext& context) {
    const WhisperModelKey& key = context.model;
    // A wrapper already in the slot is kept, which saves loading the model for each test. A
    // scripted model left under the same key fails the cast and is replaced.
    if (std::dynamic_pointer_cast<OneThreadModel>(process_model_slot().model_for(key))) return;
    // Built afresh in a slot of its own: the process's may hold another test's model under that key.
    WhisperModelSlot own;
    // The wrapper shares ownership of the model, so the model lives on after this local slot is
    // destroyed.
    const auto model = load_model(context.model, context.model_path, ModelLoadingContext{.slot = &own});
    process_model_slot().put(key, std::make_shared<OneThreadModel>(model));
}

// Looks at the folder itself, not at its subfolders, and counts a name only if both the prefix and
// the extension match.
int temp_wav_count(const std::filesystem::path& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("tindrel-") && name.ends_with(".wav")) ++count;
    }
    return count;
}

}  // namespace tindrel::recognition::testing
