// The macOS microphone worker over a fake provider with the real normaliser, segmenter (Silero),
// gate and frame clock: espeak-ng speech as 48 kHz mono float blocks of 1,440 frames comes back as
// batches at the times it was heard; recorders that misbehave end capture with a clear text.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/macos/mac_microphone_worker.h"
#include "capture_fake_platform.h"
#include "core/logging.h"
#include "heard_audio.h"
#include "macos_fakes.h"
#include "pulse_fixture.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeMicrophones;
using testing::FakeRecorderSetup;
using testing::NativeSpec;
using testing::PacedPart;
using testing::PacedSource;

// The format the worker is expected to ask for. One frame is a single 4-byte float, so a block of
// 1,440 frames is 30 ms and 5,760 bytes.
const NativeSpec MIC_FORMAT{48000, 1, testing::NativeSample::float32};

// `id` serves twice: as `backend_id` it is the key under which the tests register a recorder's
// setup, and it is part of `name`, which comes back as the batch's device name and as the prefix
// of the failure texts.
CaptureDevice microphone(const std::string& id, int index) {
    CaptureDevice device;
    device.name = "macos:self:" + id + ":Built-in Microphone";
    device.source = core::Source::self;
    // The index ends up in the capture thread's name: 2 gives "tindrel-coreaudio-2".
    device.index = index;
    device.backend_id = id;
    device.sample_rate = 48000;
    device.channels = 1;
    device.backend = "coreaudio";
    return device;
}

// Speech in `spec` after a short silence, then (unless told otherwise) silence that closes it.
std::function<std::shared_ptr<PacedSource>()> speech_in(const NativeSpec& spec, double silence_after = 2.5) {
    // Both values are captured by copy because the lambda is called after this function has
    // returned. Each call builds its own PacedSource.
    return [spec, silence_after] {
        core::PcmBytes pcm = testing::silent_native(spec, 0.5);
        const auto speech = testing::spoken_native(spec);
        pcm.insert(pcm.end(), speech.begin(), speech.end());
        const auto after = testing::silent_native(spec, silence_after);
        pcm.insert(pcm.end(), after.begin(), after.end());
        return std::make_shared<PacedSource>(std::vector<PacedPart>{PacedPart{.pcm = std::move(pcm)}}, spec.rate,
                                             spec.bytes_per_frame());
    };
}

// The timeline of `speech_in` at 16 kHz, against which a batch is matched. Both must be given the
// same `silence_after`, or the reference describes audio that was not played.
std::vector<testing::PlayedPart> reference(double silence_after = 2.5) {
    return {testing::PlayedPart{.reference = testing::joined({testing::silence_16k(0.5), testing::spoken_samples_16k(),
                                                               testing::silence_16k(silence_after)})}};
}

// The worker's callbacks point into this object, so it has to outlive the worker. The tests
// declare it first, which destroys it last.
struct MicRun {
    std::shared_ptr<FakeMicrophones> provider = std::make_shared<FakeMicrophones>();
    CaptureLog log;
    std::atomic<int> frames{0};
    // Guards `thread_name`, which the activity callback writes and the test thread reads.
    std::mutex name_mutex;
    std::string thread_name;

    std::unique_ptr<MacMicrophoneCaptureWorker> worker(const CaptureDevice& device) {
        return std::make_unique<MacMicrophoneCaptureWorker>(
            device, provider, log.batch_callback(),
            [this](const core::ActivityUpdate&) {
                // fetch_add returns the count before the addition, so only the first update sees 0
                // and records the name of the thread it runs on.
                if (frames.fetch_add(1) == 0) {
                    std::lock_guard lock(name_mutex);
                    thread_name = core::current_thread_name();
                }
            },
            log.status_callback());
    }
    // Null until the provider holds a source; callers wait for one, or for a batch, before they
    // dereference the result.
    std::shared_ptr<PacedSource> source() {
        std::lock_guard lock(provider->mutex);
        return provider->sources.empty() ? nullptr : provider->sources.front();
    }
};

TEST(MacMicrophoneWorker, SpeechInFloatBlocksComesBackAsBatchesAtTheTimesItWasHeard) {
    // The recorder's output varies while the expectations below stay the same. Blocks of 1,000
    // frames do not line up with the 1,440 asked for, and stereo has to come out as the same
    // speech.
    const struct {
        const char* what;
        NativeSpec given;
        int frames_given;
    } cases[] = {
        {"48 kHz mono float blocks of 1,440", MIC_FORMAT, 0},
        {"a recorder giving fewer frames than asked", MIC_FORMAT, 1000},
        {"a recorder giving more channels than asked", {48000, 2, testing::NativeSample::float32}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MicRun run;
        run.provider->setups["BuiltInMic"] = FakeRecorderSetup{.audio = speech_in(c.given), .channels_given = c.given.channels,
                                                               .frames_given = c.frames_given};
        auto worker = run.worker(microphone("BuiltInMic", 2));
        EXPECT_EQ(worker->thread_name(), "tindrel-coreaudio-2");
        worker->start();
        // The 2.5 s of silence after the speech lets the segment close by itself, so this batch
        // does not depend on the stop.
        ASSERT_TRUE(run.log.wait_for_batches(core::Source::self, 1, 30s));
        worker->stop();
        // The request is the same in each case, even where the recorder then gives two channels:
        // device, rate, channels, frames. Comparing the whole list also shows that the recorder
        // was opened just once.
        EXPECT_EQ(run.provider->opened_recorders(), std::vector<std::string>{"BuiltInMic 48000 1 1440"});
        EXPECT_EQ(run.log.statuses(), std::vector<std::string>{}) << "the macOS workers report no detector warning";
        {
            std::lock_guard lock(run.name_mutex);
            EXPECT_EQ(run.thread_name, "tindrel-coreaudio-2");
        }
        const auto batch = run.log.batches().at(0);
        EXPECT_EQ(batch.device_name, "macos:self:BuiltInMic:Built-in Microphone");
        EXPECT_EQ(batch.source, core::Source::self);
        // 16,000 mono samples of 2 bytes make 32,000 bytes a second, so a batch of 48,000 bytes
        // must span 1.5 s.
        EXPECT_NEAR(batch.ended_at - batch.started_at, static_cast<double>(batch.pcm_bytes.size()) / 32000.0, 1e-6);
        const auto where = testing::heard(batch, reference(), *run.source());
        ASSERT_TRUE(where) << "the batch does not hold the spoken audio";
        // `where->wall` is the time at which the source played the matched audio; the batch's own
        // start may differ from it by 0.3 s.
        EXPECT_NEAR(batch.started_at, where->wall, 0.3);
        EXPECT_GE(run.provider->closed_recorders(), 1);
    }
}

// A stop while record() blocks: the stopping thread leaves the recorder, which ends the record;
// the segment in progress is the worker's last batch.
TEST(MacMicrophoneWorker, AStopDuringABlockedRecordDeliversTheSegmentInProgress) {
    MicRun run;
    // No closing silence, so the segment is still open when the audio runs out, and the record
    // after that blocks instead of ending the capture.
    run.provider->setups["mic"] = FakeRecorderSetup{.audio = speech_in(MIC_FORMAT, 0.0), .block_when_over = true};
    auto worker = run.worker(microphone("mic", 0));
    worker->start();
    ASSERT_TRUE(testing::eventually([&] { return run.source() != nullptr; }));
    // Every block read: the record after the last one finds nothing and blocks. The frames read
    // last still wait for the clock's window, which a record that blocks does not let pass (how
    // many depends on how the reads bunched on a busy machine).
    const auto records = (run.source()->total_frames() + 1439) / 1440 + 1;
    // The count is rounded up, plus one for the record that finds nothing: 48,000 frames give 34
    // blocks, so the 35th record is the one that blocks.
    ASSERT_TRUE(testing::eventually([&] { return run.provider->records_begun() >= static_cast<int>(records); }));
    std::this_thread::sleep_for(400ms);
    // With no batch before the stop, the one found afterwards can only come from the stop itself.
    EXPECT_TRUE(run.log.batches().empty()) << "the segment closed before the stop";
    const auto asked = std::chrono::steady_clock::now();
    worker->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    const auto batches = run.log.batches();
    ASSERT_EQ(batches.size(), 1U) << "the segment in progress was lost";
    ASSERT_TRUE(testing::heard(batches[0], reference(0.0), *run.source()));
    EXPECT_EQ(run.log.statuses(), std::vector<std::string>{}) << "a read error was reported for a stop";
}

TEST(MacMicrophoneWorker, ARecorderThatCannotOpenFailsOrIgnoresItsCloseGetsItsText) {
    const std::string key = "macos:self:mic:Built-in Microphone";
    const struct {
        const char* what;
        std::function<void(FakeMicrophones&)> setup;
        // True stops the worker while its record is blocked. False waits for the thread to end by
        // itself first, so the later stop() must add no second text.
        bool stop_first;
        std::vector<std::string> expected;
    } cases[] = {
        {"access refused", [](FakeMicrophones& p) { p.open_errors["mic"] = "kAudioHardwareIllegalOperationError"; },
         false,
         {key + ": microphone access failed: kAudioHardwareIllegalOperationError. Check Privacy & Security > Microphone."}},
        {"recording fails", [](FakeMicrophones& p) {
             // Twenty blocks of 1,440 frames are 0.6 s, which is the opening half second of
             // silence and 0.1 s of what follows: the failure comes in a running stream, not at
             // the open.
             p.setups["mic"] = FakeRecorderSetup{.audio = speech_in(MIC_FORMAT), .fail_after_blocks_error = "the device was unplugged",
                                                 .fail_after_blocks = 20};
         },
         false, {key + ": CoreAudio read error: the device was unplugged"}},
        {"a record blocked until the stop", [](FakeMicrophones& p) { p.setups["mic"] = FakeRecorderSetup{.block_until_closed = true}; },
         true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MicRun run;
        c.setup(*run.provider);
        auto worker = run.worker(microphone("mic", 0));
        worker->start();
        if (c.stop_first) {
            ASSERT_TRUE(testing::eventually([&] { return run.provider->records_begun() >= 1; }));
            std::this_thread::sleep_for(100ms);
        } else {
            ASSERT_TRUE(testing::eventually([&] { return !worker->is_alive(); }));
        }
        worker->stop();
        EXPECT_EQ(run.log.statuses(), c.expected);
    }

    // A recorder that ignores its close: given up after both joins, with its own text.
    MicRun run;
    run.provider->setups["mic"] = FakeRecorderSetup{.block_until_closed = true, .ignore_close = true};
    auto worker = run.worker(microphone("mic", 0));
    worker->start();
    ASSERT_TRUE(testing::eventually([&] { return run.provider->records_begun() >= 1; }));
    const auto asked = std::chrono::steady_clock::now();
    worker->stop();
    // A lower bound: a stop that returned sooner would not have waited out its joins before giving
    // the thread up.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3500ms);
    EXPECT_EQ(run.log.statuses(),
              std::vector<std::string>{key + ": CoreAudio capture thread did not stop; late audio callbacks were disabled"});
    // The log is closed before the recorder is released, so a batch that the freed thread still
    // delivered would count as late.
    run.log.close();
    run.provider->release_all();
    worker.reset();
    // Gives the released thread time to finish after its worker object is gone; checking at once
    // could pass before a late batch had arrived.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.log.late_batches(), 0);
}

}  // namespace
}  // namespace tindrel::audio
