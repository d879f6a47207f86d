/*
 * Drives the segmenter with scripted frames and checks which of them come out as batches, with
 * what times and what activity reports. A test writes a pattern such as "sss", a feeder turns each
 * letter into a numbered frame, and the scripted detector reads its verdict back out of that
 * frame, so the batch bytes alone tell which frames were kept. Frame numbers also give the
 * timestamps, which ties the expected start and end of a batch to its first and last frame. Later
 * tests leave the script to check how a detector is chosen, real speech through Silero, and the
 * arithmetic behind the frame counts.
 */
#include "audio/audio_segmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/silero_vad.h"
#include "audio/webrtc_vad.h"
#include "spoken_audio.h"

namespace tindrel::audio {
namespace {

// At this size neighbouring doubles lie about 0.24 microseconds apart, so EXPECT_DOUBLE_EQ, which
// allows four such steps, accepts roughly a microsecond of rounding in a timestamp.
constexpr double STREAM_START = 1'700'000'000.0;
// 30 ms at 16000 samples a second is 480 samples of two bytes each.
constexpr int FRAME_BYTES = 960;

// Frames carry their own number in sample 0 and the scripted verdict in sample 1, so a batch
// shows exactly which frames it holds and the detector needs no outside script.
enum class Mark : std::int16_t { silence = 0, speech = 1, failure = 2 };

// Writes samples 0 and 1 unconditionally, so `bytes` must be at least 4. An odd length leaves its
// last byte zero, because only whole samples are filled. Ids have to fit in 16 bits; the tests
// stay below 3000.
core::PcmBytes make_frame(int id, Mark mark, int bytes = FRAME_BYTES) {
    core::PcmBytes frame(static_cast<std::size_t>(bytes), 0);
    auto put = [&](std::size_t sample, std::int16_t value) {
        frame[2 * sample] = static_cast<std::uint8_t>(value & 0xff);
        frame[2 * sample + 1] = static_cast<std::uint8_t>((value >> 8) & 0xff);
    };
    put(0, static_cast<std::int16_t>(id));
    put(1, static_cast<std::int16_t>(mark));
    // Speech is loud and the rest faint, so the RMS level differs between the two and a wrong
    // level in a report shows up.
    for (std::size_t i = 2; i < frame.size() / 2; ++i) put(i, mark == Mark::speech ? 8000 : 30);
    return frame;
}

// Joins low byte and high byte, the order make_frame writes them in; the cast to 16 bits brings
// back the sign.
std::int16_t sample_at(PcmView pcm, std::size_t index) {
    return static_cast<std::int16_t>(pcm[2 * index] | pcm[2 * index + 1] << 8);
}

// Frames are spaced 30 ms apart whatever frame length a segmenter is configured with, so a test
// with other frames has to work out their end itself.
double frame_start(int id) { return STREAM_START + id * 0.03; }
double frame_end(int id) { return frame_start(id) + 0.03; }

// Reads the number at the head of each whole frame. A partial frame at the end is passed over,
// which is why the batch tests compare the byte count as well.
std::vector<int> frame_ids(const core::PcmBytes& pcm, int frame_bytes = FRAME_BYTES) {
    std::vector<int> ids;
    const auto step = static_cast<std::size_t>(frame_bytes);
    for (std::size_t offset = 0; offset + step <= pcm.size(); offset += step) {
        ids.push_back(sample_at(PcmView(pcm).subspan(offset), 0));
    }
    return ids;
}

// Both ends are included: id_range(7, 9) is 7, 8, 9.
std::vector<int> id_range(int first, int last) {
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

// Reads the verdict from the frame; probability 0.75 for speech, 0.25 otherwise.
class ScriptedDetector : public SpeechDetector {
public:
    // Shared between test and detector, since the detector itself is moved into the segmenter and
    // the test still has to read what it saw.
    struct Calls {
        int count = 0;
        std::vector<std::pair<int, int>> formats;  // sample rate, width
    };
    explicit ScriptedDetector(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

    SpeechDecision process_frame(PcmView frame, int sample_rate, int sample_width_bytes) override {
        // Counted before the verdict is looked at, so a frame whose detection throws is counted
        // too.
        ++calls_->count;
        calls_->formats.emplace_back(sample_rate, sample_width_bytes);
        const auto mark = static_cast<Mark>(sample_at(frame, 1));
        if (mark == Mark::failure) throw std::runtime_error("scripted detector failure");
        const bool speech = mark == Mark::speech;
        return {.is_speech = speech,
                .speech_probability = speech ? 0.75 : 0.25,
                .rms_level = normalized_pcm_rms(frame, sample_width_bytes)};
    }

private:
    std::shared_ptr<Calls> calls_;
};

// A bare yes or no without a probability, for the tests in which the segmenter has to make a
// detector out of a Vad.
class YesNoVad : public Vad {
public:
    bool is_speech(PcmView frame, int) override { return sample_at(frame, 1) == 1; }
};

// Feeds frames whose verdicts a pattern gives: 's' speech, '.' silence, 'x' a detector failure.
struct Feeder {
    explicit Feeder(SegmenterConfig config = {}, std::optional<std::string> device = "mic-1")
        : calls(std::make_shared<ScriptedDetector::Calls>()),
          segmenter(core::Source::remote,
                    SegmenterOptions{.device_name = std::move(device),
                                     .speech_detector = std::make_unique<ScriptedDetector>(calls),
                                     .config = config}) {}

    std::vector<core::AudioBatch> feed(std::string_view pattern) {
        std::vector<core::AudioBatch> batches;
        for (char c : pattern) {
            const Mark mark = c == 's' ? Mark::speech : c == 'x' ? Mark::failure : Mark::silence;
            // Sized by the segmenter's own configuration, so the same patterns work for other
            // sample rates and frame lengths.
            const auto frame = make_frame(next_id, mark, segmenter.frame_bytes());
            auto batch = segmenter.process_frame(frame, frame_start(next_id));
            // Reached only when the frame went through: after a detector failure the number is not
            // used up, no activity is recorded, and the exception leaves feed with any batches
            // gathered so far lost.
            ++next_id;
            if (batch) batches.push_back(std::move(*batch));
            // An accepted frame leaves a report behind, so the optional can be read here without a
            // check.
            activity.push_back(*segmenter.last_activity());
        }
        return batches;
    }

    std::shared_ptr<ScriptedDetector::Calls> calls;
    AudioSegmenter segmenter;
    int next_id = 0;
    std::vector<core::ActivityUpdate> activity;
};

std::string repeat(char c, int count) { return std::string(static_cast<std::size_t>(count), c); }

// The defaults in frames: three voiced in a row open a segment, the pre-roll keeps 10, 50 silent
// ones close it and 1000 are the maximum. In the first case frames 20 to 22 are voiced; the 10
// frames up to 22 start at 13, so the pre-roll includes the voiced run itself. Silence then runs
// from 23 to 72, and the closing silence stays in the batch.
TEST(AudioSegmenter, CutsSpeechIntoBatchesOfTheRightFrames) {
    struct Case {
        const char* name;
        std::string pattern;
        // Only batches returned while feeding are listed, as nothing is flushed here: of 2500
        // speech frames the last 500 stay in the open segment.
        std::vector<std::pair<int, int>> batches;  // first and last frame of each batch
    };
    const std::vector<Case> cases = {
        {"long silence, then three voiced frames with pre-roll, closed by 50 silent frames",
         repeat('.', 20) + "sss" + repeat('.', 50),
         {{13, 72}}},
        {"voiced frames at the very start begin the segment", "sss" + repeat('.', 50), {{0, 52}}},
        {"broken voiced runs open nothing", "ss.ss" + repeat('.', 60), {}},
        {"49 silent frames do not close", "sss" + repeat('.', 49), {}},
        {"a speech frame restarts the silence count", "sss" + repeat('.', 49) + "s" + repeat('.', 50),
         {{0, 102}}},
        {"after a close only new frames form the next segment",
         "sss" + repeat('.', 50) + "..sss" + repeat('.', 50),
         {{0, 52}, {53, 107}}},
        {"continuous speech is cut every 1000 frames without losing any", repeat('s', 2500),
         {{0, 999}, {1000, 1999}}},
        {"the cut counts the pre-roll", repeat('.', 20) + repeat('s', 1100), {{13, 1012}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feeder;
        const auto batches = feeder.feed(c.pattern);
        // One detector call per frame, also while no segment is open and across cuts.
        EXPECT_EQ(feeder.calls->count, static_cast<int>(c.pattern.size()));
        ASSERT_EQ(batches.size(), c.batches.size());
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const auto [first, last] = c.batches[i];
            const auto& batch = batches[i];
            EXPECT_EQ(frame_ids(batch.pcm_bytes), id_range(first, last));
            EXPECT_EQ(batch.pcm_bytes.size(), static_cast<std::size_t>(last - first + 1) * FRAME_BYTES);
            EXPECT_DOUBLE_EQ(batch.started_at, frame_start(first));
            EXPECT_DOUBLE_EQ(batch.ended_at, frame_end(last));
            EXPECT_EQ(batch.source, core::Source::remote);
            EXPECT_EQ(batch.device_name, "mic-1");
            EXPECT_EQ(batch.sample_rate, 16000);
            EXPECT_FALSE(batch.speaker_voiceprint.has_value());
            EXPECT_FALSE(batch.local_cluster_id.has_value());
        }
    }
}

// A maximum of 0 means no maximum: 3000 frames is three times the default limit, and all of them
// are still in the one segment that flush returns.
TEST(AudioSegmenter, WithoutAMaximumSpeechIsNeverCut) {
    Feeder feeder(SegmenterConfig{.max_segment_ms = 0});
    EXPECT_TRUE(feeder.feed(repeat('s', 3000)).empty());
    const auto batch = feeder.segmenter.flush();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(frame_ids(batch->pcm_bytes), id_range(0, 2999));
}

// The given end moves only the timestamp: the audio stays the three fed frames even when the end
// lies 7.5 seconds after them.
TEST(AudioSegmenter, FlushClosesAnOpenSegmentAtTheGivenOrLastFrameEnd) {
    struct Case {
        const char* name;
        std::optional<double> ended_at;
        double expected_end;
    };
    const std::vector<Case> cases = {
        {"no end given", std::nullopt, frame_end(2)},
        {"zero counts as no end", 0.0, frame_end(2)},
        {"an explicit end", frame_end(2) + 7.5, frame_end(2) + 7.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feeder;
        feeder.feed("sss");
        const auto batch = feeder.segmenter.flush(c.ended_at);
        ASSERT_TRUE(batch.has_value());
        EXPECT_EQ(frame_ids(batch->pcm_bytes), id_range(0, 2));
        EXPECT_DOUBLE_EQ(batch->started_at, frame_start(0));
        EXPECT_DOUBLE_EQ(batch->ended_at, c.expected_end);
        EXPECT_FALSE(feeder.segmenter.flush().has_value()) << "a second flush has nothing left";
    }
    Feeder feeder;
    feeder.feed("sss");
    // Three frames of 30 ms, with the end taken from the last frame.
    EXPECT_EQ(feeder.segmenter.flush()->duration_ms(), 90);
}

// Frames 0 to 4 are silent and 5 and 6 voiced, one short of opening. After the flush, frame 7
// counts as the first of a new run, so the segment opens at frame 9 and holds 7 to 9, with nothing
// from before the flush.
TEST(AudioSegmenter, FlushWithoutSegmentForgetsPreRollAndVoicedRun) {
    Feeder feeder;
    feeder.feed(repeat('.', 5) + "ss");
    EXPECT_FALSE(feeder.segmenter.flush().has_value());
    // Had the run of two survived, the first new voiced frame would open a segment with the
    // old frames in it.
    const auto batches = feeder.feed("s");
    EXPECT_TRUE(batches.empty());
    EXPECT_FALSE(feeder.segmenter.last_activity()->recording);
    feeder.feed("ss");
    const auto batch = feeder.segmenter.flush();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(frame_ids(batch->pcm_bytes), id_range(7, 9));
}

TEST(AudioSegmenter, ReportsActivityAfterEveryFrame) {
    Feeder feeder;
    EXPECT_FALSE(feeder.segmenter.last_activity().has_value());
    // 0-1 idle, 2 silent idle, 3-5 open the segment, 6-55 close it by silence, 56 idle again.
    feeder.feed("ss.sss" + repeat('.', 50) + ".");
    // Six frames up to the opening, 50 of silence and one more.
    ASSERT_EQ(feeder.activity.size(), 57u);
    struct Expect {
        int frame;
        bool is_voice;
        bool recording;
        std::int64_t silence_ms;
    };
    // Silence is counted only while a segment is open: frame 2 is silent yet reports 0. Frame 54
    // is the 49th silent frame, 49 * 30 = 1470 ms. Frame 55 reaches the limit and closes the
    // segment, but its report still says recording with the full 1500 ms; the reset shows from
    // frame 56 on.
    const std::vector<Expect> expected = {
        {0, true, false, 0},   {2, false, false, 0},  {4, true, false, 0},   {5, true, true, 0},
        {6, false, true, 30},  {7, false, true, 60},  {54, false, true, 1470}, {55, false, true, 1500},
        {56, false, false, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE("frame " + std::to_string(e.frame));
        const auto& update = feeder.activity[static_cast<std::size_t>(e.frame)];
        EXPECT_EQ(update.is_voice, e.is_voice);
        EXPECT_EQ(update.recording, e.recording);
        EXPECT_EQ(update.silence_elapsed_ms, e.silence_ms);
        EXPECT_EQ(update.silence_limit_ms, 1500);
        EXPECT_DOUBLE_EQ(update.speech_probability, e.is_voice ? 0.75 : 0.25);
        // Rebuilt with the same number and mark, since both are samples of the frame and count
        // towards its level.
        const auto frame = make_frame(e.frame, e.is_voice ? Mark::speech : Mark::silence);
        EXPECT_DOUBLE_EQ(update.rms_level, normalized_pcm_rms(frame));
        EXPECT_DOUBLE_EQ(update.updated_at, frame_end(e.frame));
        EXPECT_EQ(update.source, core::Source::remote);
        EXPECT_EQ(update.device_name, "mic-1");
    }
}

// The refused frame is marked as speech and comes after a run of two, so letting it through would
// open a segment and put frame 99 in the batch.
TEST(AudioSegmenter, RefusesFramesOfTheWrongLengthAndChangesNothing) {
    for (const int bytes : {0, 1, 959, 961, 1920}) {
        SCOPED_TRACE(bytes);
        Feeder feeder;
        feeder.feed("ss");
        // make_frame needs four bytes for its two marked samples, so lengths 0 and 1 are cut from
        // a longer frame by the view below.
        const auto wrong = make_frame(99, Mark::speech, bytes < 4 ? 4 : bytes);
        const PcmView view = PcmView(wrong).first(static_cast<std::size_t>(bytes));
        try {
            // Goes to the segmenter directly, not through feed, so the feeder's next frame is
            // still number 2.
            feeder.segmenter.process_frame(view, frame_start(50));
            ADD_FAILURE() << "accepted a frame of " << bytes << " bytes";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Expected 960 bytes per frame, got " + std::to_string(bytes) + ".");
        }
        EXPECT_EQ(feeder.calls->count, 2) << "the detector saw the refused frame";
        // The voiced run of two survived, and the last frame end is still that of frame 1.
        feeder.feed("s");
        EXPECT_TRUE(feeder.segmenter.last_activity()->recording);
        const auto batch = feeder.segmenter.flush();
        ASSERT_TRUE(batch.has_value());
        EXPECT_EQ(frame_ids(batch->pcm_bytes), id_range(0, 2));
        EXPECT_DOUBLE_EQ(batch->ended_at, frame_end(2));
    }
}

// Frame 3 fails in the detector: its audio is not in the batch, which holds 0 to 2, but its end
// time becomes the batch's end. The open segment outlives the exception and can still be flushed.
TEST(AudioSegmenter, DetectorErrorsPassThroughAndOnlyMoveTheLastFrameEnd) {
    Feeder feeder;
    feeder.feed("sss");
    try {
        feeder.feed("x");
        ADD_FAILURE() << "the detector's failure was swallowed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "scripted detector failure");
    }
    const auto batch = feeder.segmenter.flush();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(frame_ids(batch->pcm_bytes), id_range(0, 2));
    EXPECT_DOUBLE_EQ(batch->ended_at, frame_end(3));
}

// 20 ms at 8000 samples a second is 160 samples, or 320 bytes. The closing silence of 1500 ms now
// takes 75 frames, so three voiced frames and 75 silent ones make a batch of 0 to 77.
TEST(AudioSegmenter, HandsTheConfiguredFormatToTheDetector) {
    Feeder feeder(SegmenterConfig{.sample_rate = 8000, .frame_ms = 20});
    EXPECT_EQ(feeder.segmenter.frame_bytes(), 320);
    const auto batches = feeder.feed("sss" + repeat('.', 75));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(frame_ids(batches[0].pcm_bytes, 320), id_range(0, 77));
    EXPECT_EQ(batches[0].sample_rate, 8000);
    // The feeder still starts frames 30 ms apart, while this frame lasts only 20 ms.
    EXPECT_DOUBLE_EQ(batches[0].ended_at, frame_start(77) + 0.02);
    for (const auto& format : feeder.calls->formats) EXPECT_EQ(format, std::make_pair(8000, 2));
}

TEST(AudioSegmenter, UsesAGivenDetectorBeforeAGivenVad) {
    auto calls = std::make_shared<ScriptedDetector::Calls>();
    auto detector = std::make_unique<ScriptedDetector>(calls);
    // Kept before ownership moves into the segmenter, so that the address can show it uses this
    // very object.
    SpeechDetector* given = detector.get();
    AudioSegmenter both(core::Source::self,
                        SegmenterOptions{.speech_detector = std::move(detector), .vad = std::make_unique<YesNoVad>()});
    EXPECT_EQ(&both.speech_detector(), given);
    EXPECT_FALSE(both.detector_warning().has_value());

    AudioSegmenter vad_only(core::Source::self, SegmenterOptions{.vad = std::make_unique<YesNoVad>()});
    EXPECT_FALSE(vad_only.detector_warning().has_value());
    const auto speech = make_frame(0, Mark::speech);
    vad_only.process_frame(speech, frame_start(0));
    // A Vad gives no probability, so its yes is reported as 1.0 and its no, further down, as 0.0.
    EXPECT_EQ(vad_only.last_activity()->speech_probability, 1.0);
    EXPECT_DOUBLE_EQ(vad_only.last_activity()->rms_level, normalized_pcm_rms(speech));
    EXPECT_EQ(vad_only.last_activity()->source, core::Source::self);
    EXPECT_FALSE(vad_only.last_activity()->device_name.has_value());
    vad_only.process_frame(make_frame(1, Mark::silence), frame_start(1));
    EXPECT_EQ(vad_only.last_activity()->speech_probability, 0.0);
    EXPECT_FALSE(vad_only.last_activity()->is_voice);
}

// With neither a detector nor a Vad given, the segmenter builds Silero itself. The cast yields
// null if it had fallen back to another detector, so the assertion after it also guards the reads
// that follow.
TEST(AudioSegmenter, BuildsTheSileroDetectorWithTheConfiguredThresholds) {
    AudioSegmenter segmenter(core::Source::remote,
                             SegmenterOptions{.config = {.speech_threshold = 0.35, .silence_threshold = 0.15}});
    EXPECT_FALSE(segmenter.detector_warning().has_value());
    const auto* silero = dynamic_cast<SileroStreamingVad*>(&segmenter.speech_detector());
    ASSERT_NE(silero, nullptr);
    EXPECT_EQ(silero->options().speech_threshold, 0.35);
    EXPECT_EQ(silero->options().silence_threshold, 0.15);
    EXPECT_EQ(silero->options().window_samples, 512);
    EXPECT_EQ(silero->options().context_samples, 64);
}

// Thresholds the Silero detector refuses make it unavailable, as a missing model would.
TEST(AudioSegmenter, FallsBackToWebRtcWithAWarningWhenSileroCannotBeBuilt) {
    struct Case {
        core::Source source;
        std::optional<std::string> device;
        // The name the warning uses: the device when there is one, otherwise the source.
        std::string named;
    };
    for (const auto& c : {Case{core::Source::self, "alsa_input.usb-Mic_01-00.mono-fallback", "alsa_input.usb-Mic_01-00.mono-fallback"},
                          Case{core::Source::self, std::nullopt, "self"},
                          Case{core::Source::remote, std::nullopt, "remote"}}) {
        SCOPED_TRACE(c.named);
        // Equal thresholds are enough to be refused, as silence must lie strictly below speech.
        // The other values differ from one another, so a mix-up on the way to the fallback's
        // options would show.
        const SegmenterConfig config{.min_voice_rms = 0.03,
                                     .self_voice_rms_margin = 0.04,
                                     .noise_floor_alpha = 0.1,
                                     .speech_threshold = 0.4,
                                     .silence_threshold = 0.4};
        AudioSegmenter segmenter(c.source, SegmenterOptions{.device_name = c.device, .config = config});
        EXPECT_EQ(segmenter.detector_warning(),
                  "Silero VAD unavailable for " + c.named +
                      "; using WebRTC fallback: silence_threshold must be lower than speech_threshold.");
        const auto* webrtc = dynamic_cast<WebRtcSpeechDetector*>(&segmenter.speech_detector());
        ASSERT_NE(webrtc, nullptr);
        EXPECT_EQ(webrtc->source(), c.source);
        EXPECT_EQ(webrtc->options().mode, 2);
        EXPECT_EQ(webrtc->options().min_voice_rms, 0.03);
        EXPECT_EQ(webrtc->options().self_voice_rms_margin, 0.04);
        EXPECT_EQ(webrtc->options().noise_floor_alpha, 0.1);
    }
}

// Spoken words between stretches of silence come out as one batch that holds all of them and
// ends with the closing silence.
TEST(AudioSegmenter, CutsRealSpeechThroughTheSileroDetector) {
    const auto& speech = testing::spoken_pcm();
    core::PcmBytes stream = testing::silent_pcm(1.5);
    const std::size_t speech_begins = stream.size();
    stream.insert(stream.end(), speech.begin(), speech.end());
    const std::size_t speech_ends = stream.size();
    // Longer than the 1.5 seconds of silence that close a segment, so the batch must come out
    // before the stream ends, even if the detector lets go of the speech a little late.
    const auto tail = testing::silent_pcm(2.5);
    stream.insert(stream.end(), tail.begin(), tail.end());

    AudioSegmenter segmenter(core::Source::remote, SegmenterOptions{.device_name = "call.monitor"});
    ASSERT_FALSE(segmenter.detector_warning().has_value()) << *segmenter.detector_warning();
    std::vector<core::AudioBatch> batches;
    int frame = 0;
    // Whole frames only; a remainder shorter than a frame at the end of the stream is not fed.
    for (std::size_t offset = 0; offset + FRAME_BYTES <= stream.size(); offset += FRAME_BYTES, ++frame) {
        auto batch = segmenter.process_frame(testing::slice(stream, offset, FRAME_BYTES), frame_start(frame));
        if (batch) batches.push_back(std::move(*batch));
    }
    EXPECT_FALSE(segmenter.flush().has_value()) << "the trailing silence should have closed the segment";
    ASSERT_EQ(batches.size(), 1u);
    const auto& batch = batches[0];
    // 32000 bytes are one second: 16000 samples of two bytes.
    const double speech_start = STREAM_START + static_cast<double>(speech_begins) / 32000.0;
    const double speech_end = STREAM_START + static_cast<double>(speech_ends) / 32000.0;
    // The pre-roll may put the start before the first word, but by less than half a second; the
    // end includes at least the whole closing silence and stays within the tail.
    EXPECT_LE(batch.started_at, speech_start);
    EXPECT_GT(batch.started_at, speech_start - 0.5);
    EXPECT_GE(batch.ended_at, speech_end + 1.5);
    EXPECT_LT(batch.ended_at, speech_end + 2.5);
    EXPECT_EQ(batch.device_name, "call.monitor");
    // The batch is exactly the stream's audio between its start and its end.
    const auto first = static_cast<std::size_t>(std::llround((batch.started_at - STREAM_START) / 0.03)) * FRAME_BYTES;
    // Must hold before the comparison below, which would otherwise read past the end of the
    // stream.
    ASSERT_LE(first + batch.pcm_bytes.size(), stream.size());
    EXPECT_TRUE(std::equal(batch.pcm_bytes.begin(), batch.pcm_bytes.end(),
                           stream.begin() + static_cast<std::ptrdiff_t>(first)));
    EXPECT_NEAR(static_cast<double>(batch.pcm_bytes.size()) / 32000.0, batch.ended_at - batch.started_at, 1e-6);
}

// Pre-roll and maximum never drop below one frame once they apply, and silence rounds up: 1510 ms
// / 30 is 50.33, so 51 frames. At 11025 Hz, 30 ms is 330.75 samples, cut to 330, or 660 bytes. A
// maximum below zero means none, as 0 does.
TEST(SegmenterConfig, DerivesFrameCounts) {
    struct Case {
        const char* name;
        SegmenterConfig config;
        int frame_bytes;
        double frame_seconds;
        int pre_roll_frames;
        int silence_end_frames;
        std::optional<int> max_segment_frames;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, 960, 0.03, 10, 50, 1000},
        {"8 kHz, 20 ms", {.sample_rate = 8000, .frame_ms = 20}, 320, 0.02, 15, 75, 1500},
        {"short pre-roll keeps one frame", {.pre_roll_ms = 10}, 960, 0.03, 1, 50, 1000},
        {"silence rounds up", {.silence_end_ms = 1510}, 960, 0.03, 10, 51, 1000},
        {"no silence still needs one frame", {.silence_end_ms = 0}, 960, 0.03, 10, 1, 1000},
        {"no maximum", {.max_segment_ms = -5}, 960, 0.03, 10, 50, std::nullopt},
        {"tiny maximum keeps one frame", {.max_segment_ms = 10}, 960, 0.03, 10, 50, 1},
        {"odd sample count is cut", {.sample_rate = 11025, .frame_ms = 30}, 660, 0.03, 10, 50, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.config.frame_bytes(), c.frame_bytes);
        EXPECT_DOUBLE_EQ(c.config.frame_seconds(), c.frame_seconds);
        EXPECT_EQ(c.config.pre_roll_frames(), c.pre_roll_frames);
        EXPECT_EQ(c.config.silence_end_frames(), c.silence_end_frames);
        EXPECT_EQ(c.config.max_segment_frames(), c.max_segment_frames);
    }
    auto calls = std::make_shared<ScriptedDetector::Calls>();
    // A frame length of zero is refused at construction, even when a ready detector is given.
    EXPECT_THROW(AudioSegmenter(core::Source::self,
                                SegmenterOptions{.speech_detector = std::make_unique<ScriptedDetector>(calls),
                                                 .config = {.frame_ms = 0}}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace tindrel::audio
