#pragma once

// Cuts the endless stream of frames of one captured device into speech segments: a segment opens
// after a few voiced frames in a row, carries a short pre-roll, closes after a stretch of
// non-speech and is cut at a maximum length. One segmenter belongs to one capture thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/speech_detector.h"
#include "core/constants.h"
#include "core/records.h"

namespace tindrel::audio {

struct SegmenterConfig {
    int sample_rate = core::SAMPLE_RATE;
    int frame_ms = core::FRAME_MS;
    int sample_width_bytes = core::SAMPLE_WIDTH_BYTES;
    int pre_roll_ms = core::PRE_ROLL_MS;
    int silence_end_ms = core::SILENCE_END_MS;
    int start_voiced_frames = core::START_VOICED_FRAMES;
    double min_voice_rms = core::MIN_VOICE_RMS;
    double self_voice_rms_margin = core::SELF_VOICE_RMS_MARGIN;
    double noise_floor_alpha = core::NOISE_FLOOR_ALPHA;
    double speech_threshold = core::SILERO_SPEECH_THRESHOLD;
    double silence_threshold = core::SILERO_SILENCE_THRESHOLD;
    int max_segment_ms = 30000;  // 0 or less: no limit

    int frame_bytes() const;
    double frame_seconds() const;
    int pre_roll_frames() const;
    int silence_end_frames() const;
    std::optional<int> max_segment_frames() const;
    bool operator==(const SegmenterConfig&) const = default;
};

struct SegmenterOptions {
    std::optional<std::string> device_name{};
    // First match wins: a given detector, else a given boolean detector, else the Silero detector,
    // else (with a warning) the WebRTC detector.
    std::unique_ptr<SpeechDetector> speech_detector{};
    std::unique_ptr<Vad> vad{};
    SegmenterConfig config{};
};

class AudioSegmenter {
public:
    explicit AudioSegmenter(core::Source source, SegmenterOptions options = {});

    // Callers read exactly this many bytes per frame.
    int frame_bytes() const { return config_.frame_bytes(); }
    // A frame of the wrong length throws std::invalid_argument and changes nothing; detector
    // errors pass through. `frame_started_at` is wall-clock seconds; no clock is ever read here.
    std::optional<core::AudioBatch> process_frame(PcmView frame, double frame_started_at);
    // Closes an open segment at `ended_at` (absent or zero: the last frame's end).
    std::optional<core::AudioBatch> flush(std::optional<double> ended_at = std::nullopt);

    core::Source source() const { return source_; }
    const std::optional<std::string>& device_name() const { return device_name_; }
    const SegmenterConfig& config() const { return config_; }
    SpeechDetector& speech_detector() { return *detector_; }
    // Set only when the Silero detector could not be built.
    const std::optional<std::string>& detector_warning() const { return detector_warning_; }
    // The activity of the most recent frame; absent before the first frame.
    const std::optional<core::ActivityUpdate>& last_activity() const { return last_activity_; }

private:
    struct PreRollFrame {
        double started_at = 0.0;
        core::PcmBytes pcm;
    };

    // The Silero detector, else (with the warning set) the WebRTC one.
    std::unique_ptr<SpeechDetector> built_in_detector();
    std::optional<core::AudioBatch> handle_idle_frame(PcmView frame, double frame_started_at,
                                                      const SpeechDecision& decision, double frame_end);
    std::optional<core::AudioBatch> handle_recording_frame(PcmView frame, const SpeechDecision& decision,
                                                           double frame_end);
    void open_segment();
    core::AudioBatch close_segment(double ended_at);
    void reset();
    void report_activity(const SpeechDecision& decision, double frame_end);

    core::Source source_;
    std::optional<std::string> device_name_;
    SegmenterConfig config_;
    std::unique_ptr<SpeechDetector> detector_;
    std::optional<std::string> detector_warning_;
    std::optional<core::ActivityUpdate> last_activity_;

    // At most pre_roll_frames entries, oldest first.
    std::deque<PreRollFrame> pre_roll_;
    bool recording_ = false;
    // The open segment's audio, appended frame by frame so closing it moves rather than joins.
    core::PcmBytes segment_pcm_;
    int segment_frame_count_ = 0;
    std::optional<double> segment_started_at_;
    std::optional<double> last_frame_end_;
    int voiced_run_ = 0;
    int silent_run_ = 0;
};

}  // namespace tindrel::audio
