#pragma once

// Helpers of the recognition job tests: an event queue that records what a job puts on it, turns
// and batches of the shapes the jobs see, and 16-bit PCM.

#include <cstdint>
#include <filesystem>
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

// `seconds` of 16-bit PCM at `rate` whose samples are all `value`.
core::PcmBytes constant_pcm(double seconds, int rate, std::int16_t value = 1000);

// A remote turn of cluster `cluster` with a voiceprint, over [started_at, ended_at] of the
// conversation, at 16 kHz without audio.
core::SpeakerTurn remote_turn(double started_at, double ended_at, std::optional<std::int64_t> cluster = 1);

// A turn referencing [audio_start, audio_end] of `audio_path`, whose file second 0 lies at
// `origin` of the conversation.
core::SpeakerTurn file_turn(const std::string& audio_path, double audio_start, double audio_end,
                            std::optional<std::int64_t> cluster = 1, double origin = 1000.0);

// The temporary WAVs ("tindrel-*.wav") now directly in `folder`.
int temp_wav_count(const std::filesystem::path& folder);

}  // namespace tindrel::recognition::testing
