#include "recognition_jobs_fixtures.h"

#include <cmath>
#include <variant>

namespace tindrel::recognition::testing {

EventSink RecordedEvents::sink() {
    return [this](const RecognitionEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    };
}

std::vector<RecognitionEvent> RecordedEvents::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}

namespace {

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

core::PcmBytes constant_pcm(double seconds, int rate, std::int16_t value) {
    const auto samples = static_cast<std::size_t>(std::llround(seconds * rate));
    core::PcmBytes pcm;
    pcm.reserve(samples * 2);
    const auto bits = static_cast<std::uint16_t>(value);
    for (std::size_t i = 0; i < samples; ++i) {
        pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return pcm;
}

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
    core::SpeakerTurn turn = remote_turn(origin + audio_start, origin + audio_end, cluster);
    turn.audio_path = audio_path;
    turn.audio_start_seconds = audio_start;
    turn.audio_end_seconds = audio_end;
    return turn;
}

int temp_wav_count(const std::filesystem::path& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("tindrel-") && name.ends_with(".wav")) ++count;
    }
    return count;
}

}  // namespace tindrel::recognition::testing
