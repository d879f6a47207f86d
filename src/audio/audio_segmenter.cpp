/*
 * Groups fixed-size audio frames into speech batches, using a speech detector's decision on each
 * frame. While idle, frames pass through a short ring and a run of voiced ones opens a segment
 * that starts with the ring's contents. While recording, frames are appended until enough silence
 * or the length limit closes the segment; flush closes it early. Closing moves the audio into a
 * batch and resets the state for the next segment. Frames must arrive in order, since the counters
 * and the detector work on a continuous stream, and nothing here locks.
 */
#include "audio/audio_segmenter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/boolean_vad_adapter.h"
#include "audio/silero_vad.h"
#include "audio/webrtc_vad.h"
#include "core/numbers.h"

namespace tindrel::audio {

namespace {

// Guards the divisions below against zero and widens the value so they are done in long long.
long long positive_frame_ms(const SegmenterConfig& config) {
    if (config.frame_ms <= 0) throw std::invalid_argument("frame_ms must be positive.");
    return config.frame_ms;
}

}  // namespace

// Samples are rounded down before the multiplication by the width, so a frame never ends inside a
// sample: 11025 Hz at 30 ms gives 330.75, hence 330 samples, or 660 bytes at two bytes each. The
// product is widened first to avoid int overflow.
int SegmenterConfig::frame_bytes() const {
    const long long samples = core::floor_div(static_cast<long long>(sample_rate) * frame_ms, 1000);
    return static_cast<int>(samples * sample_width_bytes);
}

double SegmenterConfig::frame_seconds() const { return frame_ms / 1000.0; }

// Rounds down, but to no less than one: 300 ms of 20 ms frames gives 15, and 10 ms gives 1. With
// zero, handle_idle_frame would read the front of an empty ring.
int SegmenterConfig::pre_roll_frames() const {
    return static_cast<int>(std::max(1LL, core::floor_div(pre_roll_ms, positive_frame_ms(*this))));
}

// Rounds up, so a segment does not close before the full silence has passed: 700 ms of 30 ms
// frames is 23.3, hence 24. The minimum of one matters because with zero even a voiced frame would
// meet the closing test.
int SegmenterConfig::silence_end_frames() const {
    const double frames = std::ceil(static_cast<double>(silence_end_ms) / positive_frame_ms(*this));
    return static_cast<int>(std::max(1.0, frames));
}

// Rounds down to stay within the limit, 1000 ms of 30 ms frames giving 33, though a limit shorter
// than one frame still allows one.
std::optional<int> SegmenterConfig::max_segment_frames() const {
    if (max_segment_ms <= 0) return std::nullopt;
    return static_cast<int>(std::max(1LL, core::floor_div(max_segment_ms, positive_frame_ms(*this))));
}

AudioSegmenter::AudioSegmenter(core::Source source, SegmenterOptions options)
    : source_(source), device_name_(std::move(options.device_name)), config_(options.config) {
    if (config_.frame_bytes() <= 0) {
        throw std::invalid_argument("The segmenter configuration gives frames without samples.");
    }
    if (options.speech_detector) {
        detector_ = std::move(options.speech_detector);
    } else if (options.vad) {
        detector_ = std::make_unique<BooleanVadAdapter>(std::move(options.vad));
    } else {
        // Reads source_, device_name_ and config_, so it has to run after the members are
        // initialised.
        detector_ = built_in_detector();
    }
}

std::unique_ptr<SpeechDetector> AudioSegmenter::built_in_detector() {
    try {
        return std::make_unique<SileroStreamingVad>(SileroOptions{
            .speech_threshold = config_.speech_threshold,
            .silence_threshold = config_.silence_threshold,
        });
    } catch (const std::exception& error) {
        const std::string name = device_name_ ? *device_name_ : std::string(core::to_text(source_));
        detector_warning_ = "Silero VAD unavailable for " + name + "; using WebRTC fallback: " + error.what();
    }
    // No third detector exists: a failure here fails the segmenter.
    return std::make_unique<WebRtcSpeechDetector>(source_, WebRtcDetectorOptions{
                                                               .mode = core::VAD_MODE,
                                                               .min_voice_rms = config_.min_voice_rms,
                                                               .self_voice_rms_margin = config_.self_voice_rms_margin,
                                                               .noise_floor_alpha = config_.noise_floor_alpha,
                                                           });
}

std::optional<core::AudioBatch> AudioSegmenter::process_frame(PcmView frame, double frame_started_at) {
    const auto expected = static_cast<std::size_t>(frame_bytes());
    if (frame.size() != expected) {
        throw std::invalid_argument("Expected " + std::to_string(expected) + " bytes per frame, got " +
                                    std::to_string(frame.size()) + ".");
    }
    const double frame_end = frame_started_at + config_.frame_seconds();
    last_frame_end_ = frame_end;
    // The detector gets every frame of the right size, idle or recording, before the state is
    // looked at, so one that adapts over time sees no gaps.
    const SpeechDecision decision =
        detector_->process_frame(frame, config_.sample_rate, config_.sample_width_bytes);
    if (!recording_) return handle_idle_frame(frame, frame_started_at, decision, frame_end);
    return handle_recording_frame(frame, decision, frame_end);
}

// The frame enters the ring before the voice test, so the frame that opens a segment is already
// part of its pre-roll. A batch never comes from here, even when a segment opens.
std::optional<core::AudioBatch> AudioSegmenter::handle_idle_frame(PcmView frame, double frame_started_at,
                                                                  const SpeechDecision& decision,
                                                                  double frame_end) {
    // The oldest pair's buffer is reused for the newest one once the ring is full.
    PreRollFrame entry;
    if (static_cast<int>(pre_roll_.size()) >= config_.pre_roll_frames()) {
        entry = std::move(pre_roll_.front());
        pre_roll_.pop_front();
    }
    entry.started_at = frame_started_at;
    entry.pcm.assign(frame.begin(), frame.end());
    pre_roll_.push_back(std::move(entry));

    // One unvoiced frame starts the count again: with three required, voiced, voiced, unvoiced,
    // voiced leaves the run at 1.
    voiced_run_ = decision.is_speech ? voiced_run_ + 1 : 0;
    if (voiced_run_ >= config_.start_voiced_frames) open_segment();
    // Follows open_segment so that the opening frame is already reported as recording.
    report_activity(decision, frame_end);
    return std::nullopt;
}

// The pre-roll includes the voiced frames that caused the opening. With 15 frames of 20 ms and
// three voiced frames required, the segment begins 300 ms before the end of the opening frame,
// which is 240 ms before the first of those voiced frames.
void AudioSegmenter::open_segment() {
    recording_ = true;
    silent_run_ = 0;
    segment_started_at_ = pre_roll_.front().started_at;
    // Room for the shortest segment that closes by silence; longer ones grow the buffer, so a
    // short batch does not carry the capacity of a 30 s one.
    segment_pcm_.clear();
    segment_pcm_.reserve(static_cast<std::size_t>(config_.pre_roll_frames() + config_.silence_end_frames()) *
                         static_cast<std::size_t>(frame_bytes()));
    for (const auto& entry : pre_roll_) segment_pcm_.insert(segment_pcm_.end(), entry.pcm.begin(), entry.pcm.end());
    // Pre-roll frames count towards the maximum length.
    segment_frame_count_ = static_cast<int>(pre_roll_.size());
    pre_roll_.clear();
}

// Silent frames are stored too, so a batch closed by silence ends with that silence, and a pause
// too short to close the segment stays inside it. One voiced frame sets the silence count back to
// zero.
std::optional<core::AudioBatch> AudioSegmenter::handle_recording_frame(PcmView frame,
                                                                       const SpeechDecision& decision,
                                                                       double frame_end) {
    segment_pcm_.insert(segment_pcm_.end(), frame.begin(), frame.end());
    ++segment_frame_count_;
    silent_run_ = decision.is_speech ? 0 : silent_run_ + 1;
    // Must precede closing, which resets the counters: the closing frame is thus still reported as
    // recording, with its full silence time.
    report_activity(decision, frame_end);
    if (silent_run_ >= config_.silence_end_frames()) return close_segment(frame_end);
    const auto limit = config_.max_segment_frames();
    // After a cut the ring is empty, so batches do not overlap. Speech that goes on must gather a
    // full voiced run again, and its frames wait in the ring meanwhile.
    if (limit && segment_frame_count_ >= *limit) return close_segment(frame_end);
    return std::nullopt;
}

// When idle, it yields no batch but still discards the ring and the voiced run, so audio from
// before the flush cannot enter a later segment.
std::optional<core::AudioBatch> AudioSegmenter::flush(std::optional<double> ended_at) {
    if (!recording_ || segment_frame_count_ == 0) {
        reset();
        return std::nullopt;
    }
    if (!ended_at || *ended_at == 0.0) ended_at = last_frame_end_;
    return close_segment(ended_at.value_or(0.0));
}

// The batch takes the start time and the audio before reset clears them. The audio is moved and
// the device name copied, since later batches need the name again.
core::AudioBatch AudioSegmenter::close_segment(double ended_at) {
    if (!segment_started_at_) throw std::runtime_error("Cannot finish a segment that never started.");
    core::AudioBatch batch{
        .source = source_,
        .started_at = *segment_started_at_,
        .ended_at = ended_at,
        .sample_rate = config_.sample_rate,
        .pcm_bytes = std::move(segment_pcm_),
        .device_name = device_name_,
    };
    reset();
    return batch;
}

// Returns to idle and puts the moved-from audio buffer back into a known state. The detector, its
// warning and the last activity are kept, so what the detector has learned carries over between
// segments.
void AudioSegmenter::reset() {
    recording_ = false;
    segment_pcm_ = {};
    segment_frame_count_ = 0;
    segment_started_at_.reset();
    last_frame_end_.reset();
    voiced_run_ = 0;
    silent_run_ = 0;
    pre_roll_.clear();
}

// Silence is counted only while recording, so an idle frame reports 0 ms; 12 silent frames of 20
// ms report 240. The time stamp is the frame's end as worked out from the caller's start time.
void AudioSegmenter::report_activity(const SpeechDecision& decision, double frame_end) {
    last_activity_ = core::ActivityUpdate{
        .source = source_,
        .device_name = device_name_,
        .is_voice = decision.is_speech,
        .speech_probability = decision.speech_probability,
        .rms_level = decision.rms_level,
        .recording = recording_,
        .silence_elapsed_ms = static_cast<std::int64_t>(silent_run_) * config_.frame_ms,
        .silence_limit_ms = config_.silence_end_ms,
        .updated_at = frame_end,
    };
}

}  // namespace tindrel::audio
