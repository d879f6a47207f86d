#pragma once

// Helpers of the recognition job tests: an event queue that records what a job puts on it, turns
// and batches of the shapes the jobs see, and 16-bit PCM.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "recognition/recognition_jobs.h"

namespace tindrel::recognition::testing {

// The events a job put, in order.
class RecordedEvents {
public:
    EventSink sink();
    std::vector<RecognitionEvent> all() const;
    std::vector<core::ProcessingProgress> progress() const;
    // The (stage, percent) of every progress event, for the shape of a job's run.
    std::vector<std::pair<core::ProcessingStage, std::int64_t>> stages() const;
    std::vector<std::string> details() const;
    std::vector<core::SpeakerAssignmentPlan> plans() const;
    std::vector<core::TranscribedTurnResult> turn_results() const;

private:
    mutable std::mutex mutex_;
    std::vector<RecognitionEvent> events_;
};

// The text of the `Error` that the call raised, or "<no error>"; other errors pass on.
template <typename Error>
std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no error>";
}

// `seconds` of 16-bit PCM at `rate` whose samples are all `value`.
core::PcmBytes constant_pcm(double seconds, int rate, std::int16_t value = 1000);

// Samples in -1..1 as 16-bit PCM (clipped).
core::PcmBytes pcm_of_samples(const std::vector<float>& samples);
// The samples written as a mono 16-bit WAV at 16 kHz.
void write_speech_wav(const std::filesystem::path& path, const std::vector<float>& samples);

// How long 16 kHz samples last.
double seconds_of(const std::vector<float>& samples);
// The speech as a 16 kHz batch of `source` from `origin` of the conversation on.
core::AudioBatch speech_batch(const std::vector<float>& samples, core::Source source, const std::string& device,
                              double origin);
// Every result lies on the conversation timeline within [from, to] and says something in English.
void expect_heard(const std::vector<core::TranscriptionResult>& results, double from, double to);

// A turn of this device kills the worker process of the nested pool that takes it.
inline constexpr const char* KILLED_WORKER_DEVICE = "killed-in-worker";
// A turn of this device holds its recording in the pool's worker until the job is cancelled or the
// worker killed, as a long decode does.
inline constexpr const char* HOLDING_WORKER_DEVICE = "holding-in-worker";

// The process ids of this process's children now.
std::vector<int> child_processes();

// A remote turn of cluster `cluster` with a voiceprint, over [started_at, ended_at] of the
// conversation, at 16 kHz without audio.
core::SpeakerTurn remote_turn(double started_at, double ended_at, std::optional<std::int64_t> cluster = 1);

// A turn referencing [audio_start, audio_end] of `audio_path`, whose file second 0 lies at
// `origin` of the conversation.
core::SpeakerTurn file_turn(const std::string& audio_path, double audio_start, double audio_end,
                            std::optional<std::int64_t> cluster = 1, double origin = 1000.0);

// Loads the context's model as a job would and leaves it in the process's model slot decoding on
// one thread, so the jobs that load it next get it. The engine's default threads wait for each
// other by spinning, which a machine busy with the rest of the suite turns into minutes.
void serve_model_on_one_thread(const RecognitionJobContext& context);

// The temporary WAVs ("tindrel-*.wav") now directly in `folder`.
int temp_wav_count(const std::filesystem::path& folder);

}  // namespace tindrel::recognition::testing
