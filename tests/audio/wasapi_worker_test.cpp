// The Windows capture worker over a fake PortAudio layer with the real normaliser, segmenter
// (Silero), gate and frame clock: espeak-ng speech in the devices' own formats, delivered in real
// time, reaches the segmenter as 16 kHz mono and comes back as batches at the times it was heard.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/wasapi/windows_wasapi_worker.h"
#include "capture_fake_platform.h"
#include "core/logging.h"
#include "heard_audio.h"
#include "pulse_fixture.h"
#include "spoken_audio.h"
#include "wasapi_fake_layer.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakePortAudio;
using testing::FakeReads;
using testing::NativeSpec;
using testing::PacedPart;
using testing::PacedSource;
using testing::PlayedPart;

// The index and source also end up in the name, so device 5 with the default source is called
// "wasapi:self:5:Device", and some expected statuses below spell that text out. Only a remote
// source is marked as loopback.
CaptureDevice wasapi_device(int index, const NativeSpec& native, core::Source source = core::Source::self) {
    CaptureDevice device;
    device.source = source;
    device.name = std::string("wasapi:") + std::string(core::to_text(source)) + ":" + std::to_string(index) + ":Device";
    device.index = index;
    device.sample_rate = native.rate;
    device.channels = native.channels;
    device.backend = "wasapi";
    device.is_loopback = source == core::Source::remote;
    return device;
}

// One case's fake layer, log and thread name. The activity callback holds a bare pointer to this
// object, so the run must outlive its worker; the tests declare the run first, which destroys the
// worker before it.
struct WorkerRun {
    std::shared_ptr<FakePortAudio> fake = std::make_shared<FakePortAudio>();
    CaptureLog log;
    std::atomic<int> frames{0};
    std::mutex thread_mutex;
    std::string thread_name;

    std::unique_ptr<WindowsWasapiCaptureWorker> worker(const CaptureDevice& device) {
        // The target is 16 kHz mono in 30 ms frames, so one whole frame is 480 samples or 960
        // bytes, the unit the batch checks divide by.
        return std::make_unique<WindowsWasapiCaptureWorker>(
            device, 16000, 1, 30, log.batch_callback(),
            [this](const core::ActivityUpdate&) {
                // fetch_add returns the count before the addition, so only the first update sees 0
                // and records the name of the thread it runs on. The mutex is needed because the
                // test reads the string from its own thread.
                if (frames.fetch_add(1) == 0) {
                    std::lock_guard lock(thread_mutex);
                    thread_name = core::current_thread_name();
                }
            },
            log.status_callback(), testing::loader_of(fake));
    }
    // The list of sources is read under the fake's own mutex. The result is null until source i
    // has been made, so the tests ask for it only after a batch has arrived.
    std::shared_ptr<PacedSource> source(std::size_t i = 0) {
        std::lock_guard lock(fake->mutex);
        return i < fake->sources.size() ? fake->sources[i] : nullptr;
    }
};

// Speech after a short silence, then silence long enough for the segment to close.
std::vector<PacedPart> speech_parts(const NativeSpec& spec) {
    // The pieces are joined into one part without a pause, so the speech starts 0.5 s after the
    // part does.
    core::PcmBytes pcm = testing::silent_native(spec, 0.5);
    const core::PcmBytes speech = testing::spoken_native(spec);
    pcm.insert(pcm.end(), speech.begin(), speech.end());
    const core::PcmBytes after = testing::silent_native(spec, 2.5);
    pcm.insert(pcm.end(), after.begin(), after.end());
    return {PacedPart{.pcm = std::move(pcm)}};
}

// The same 0.5 s, speech and 2.5 s as speech_parts, already at 16 kHz mono. Positions found in
// this reference are turned into times, so a length changed in one function must be changed in the
// other.
std::vector<PlayedPart> speech_reference() {
    return {PlayedPart{.reference = testing::joined({testing::silence_16k(0.5), testing::spoken_samples_16k(),
                                                      testing::silence_16k(2.5)})}};
}

// A batch holds the audio heard from a moment on, as long as its audio is.
void expect_heard_when_stamped(const core::AudioBatch& batch, const std::vector<PlayedPart>& parts,
                               const PacedSource& source) {
    // Only whole 30 ms frames may be in a batch: 480 samples of 2 bytes are 960 bytes.
    EXPECT_EQ(batch.pcm_bytes.size() % 960, 0U);
    // 16000 samples of 2 bytes make 32000 bytes a second, so a batch of 96000 bytes must span 3.0
    // s between its two stamps.
    EXPECT_NEAR(batch.ended_at - batch.started_at, static_cast<double>(batch.pcm_bytes.size()) / 32000.0, 1e-6);
    const auto where = testing::heard(batch, parts, source);
    // A fatal assertion leaves only this helper. That keeps the empty result from being
    // dereferenced below, while the calling test carries on.
    ASSERT_TRUE(where) << "the batch does not hold the spoken audio";
    // Generous: a clock that missed a pause or a backlog is off by seconds.
    EXPECT_NEAR(batch.started_at, where->wall, 0.3) << "at " << where->position << " s of what was played";
}

TEST(WasapiCaptureWorker, ADeviceThatRefusesTheWorkingFormatIsCapturedInItsOwnWithOneStatus) {
    const struct {
        const char* what;
        NativeSpec spec;
        bool accepts_working_format;
        // The length of 30 ms at the device's own rate: 48000 * 0.03 = 1440, 44100 * 0.03 = 1323
        // and 16000 * 0.03 = 480.
        int frames_per_read;
    } cases[] = {
        {"48 kHz stereo int16", {48000, 2, testing::NativeSample::int16}, false, 1440},
        {"44.1 kHz mono int16", {44100, 1, testing::NativeSample::int16}, false, 1323},
        {"a device that takes 16 kHz mono", {16000, 1, testing::NativeSample::int16}, true, 480},
    };
    // Every case gets a new run, so its logs, streams and counters start from nothing and the
    // exact counts below hold for that case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerRun run;
        const CaptureDevice device = wasapi_device(3, c.spec, core::Source::remote);
        // The fake is told which pairs of rate and channels it may open. With only the native pair
        // listed, a 48 kHz stereo device turns down 16 kHz mono and the worker has to fall back.
        run.fake->accepted[3] = {{c.spec.rate, c.spec.channels}};
        if (c.accepts_working_format) run.fake->accepted[3].insert({16000, 1});
        // The factory keeps its own copy of the spec and builds the source when it is called, not
        // here.
        run.fake->audio[3] = [spec = c.spec] {
            return std::make_shared<PacedSource>(speech_parts(spec), spec.rate, spec.bytes_per_frame());
        };
        auto worker = run.worker(device);
        // The name is made from the source and the device index. The same text is compared further
        // down with what the running thread reports about itself.
        EXPECT_EQ(worker->thread_name(), "tindrel-wasapi-remote-3");
        worker->start();
        ASSERT_TRUE(run.log.wait_for_batches(core::Source::remote, 1, 30s));
        worker->stop();

        // The last entry is the format the capture ended up with, so the checks do not depend on
        // what was tried before it. The list must not be empty, since back() on an empty vector is
        // undefined.
        const auto opened = run.fake->read<std::vector<FakePortAudio::Opened>>([](auto& f) { return f.opened; });
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back().rate, c.spec.rate);
        EXPECT_EQ(opened.back().channels, c.spec.channels);
        EXPECT_EQ(opened.back().frames_per_buffer, c.frames_per_read);
        const std::string native = device.name + ": using native WASAPI format " + std::to_string(c.spec.rate) +
                                   " Hz, " + std::to_string(c.spec.channels) + " ch";
        const auto statuses = run.log.statuses();
        // The whole text has to match, for example "wasapi:remote:3:Device: using native WASAPI
        // format 48000 Hz, 2 ch". A fallback announces it exactly once, and a device that takes
        // the working format not at all.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), native), c.accepts_working_format ? 0 : 1);
        for (const auto& text : statuses) {
            EXPECT_EQ(text.find("read error"), std::string::npos) << text;
            EXPECT_EQ(text.find("did not stop"), std::string::npos) << text;
        }
        {
            std::lock_guard lock(run.thread_mutex);
            EXPECT_EQ(run.thread_name, "tindrel-wasapi-remote-3");
        }
        const auto batches = run.log.batches();
        ASSERT_GE(batches.size(), 1U);
        EXPECT_EQ(batches[0].device_name, device.name);
        EXPECT_EQ(batches[0].sample_rate, 16000);
        expect_heard_when_stamped(batches[0], speech_reference(), *run.source());
        // After the stop, as many closes are counted as there are streams, and the instance has
        // been terminated once, neither left open nor released twice.
        const auto streams = run.fake->read<int>([](auto& f) { return f.streams_closed; });
        EXPECT_EQ(streams, static_cast<int>(run.fake->read<std::size_t>([](auto& f) { return f.streams.size(); })));
        EXPECT_EQ(run.fake->read<int>([](auto& f) { return f.terminated; }), 1) << "the instance was not released";
    }
}

// A loopback device delivers nothing while nothing plays: after a pause in the middle of speech
// the clock takes up the time again, so the words after the pause are stamped when they were
// heard, not where the frames before them would put them.
TEST(WasapiCaptureWorker, SpeechAfterAPauseInWhichNothingArrivedIsStampedWhenItWasHeard) {
    const NativeSpec spec{48000, 2, testing::NativeSample::int16};
    const core::PcmBytes speech = testing::spoken_native(spec);
    const std::vector<std::int16_t> reference = testing::spoken_samples_16k();
    // Cut at a whole number of 30 ms in both formats, so the references line up.
    const std::size_t cut_frames = (speech.size() / 4 / 2) / 1440 * 1440;
    // 48 kHz is three times 16 kHz, so the same moment lies at a third of the index: 48960 / 3 =
    // 16320, which is again 34 whole frames of 480.
    const std::size_t cut_16k = cut_frames / 3;
    // 0.3 s is ten whole 30 ms frames, so the lead-in does not shift the cut off the frame grid.
    core::PcmBytes first = testing::silent_native(spec, 0.3);
    first.insert(first.end(), speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(cut_frames * 4));
    core::PcmBytes second(speech.begin() + static_cast<std::ptrdiff_t>(cut_frames * 4), speech.end());
    const core::PcmBytes tail = testing::silent_native(spec, 2.5);
    second.insert(second.end(), tail.begin(), tail.end());
    // One reference for each paced part and in the same order, split at the same moment. The pause
    // itself belongs to neither, because no audio is delivered during it.
    const std::vector<PlayedPart> played = {
        PlayedPart{.reference = testing::joined(
                       {testing::silence_16k(0.3),
                        std::vector<std::int16_t>(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(cut_16k))})},
        PlayedPart{.reference = testing::joined(
                       {std::vector<std::int16_t>(reference.begin() + static_cast<std::ptrdiff_t>(cut_16k), reference.end()),
                        testing::silence_16k(2.5)})},
    };

    WorkerRun run;
    const CaptureDevice device = wasapi_device(4, spec, core::Source::remote);
    run.fake->accepted[4] = {{48000, 2}};
    // The lambda refers to locals declared before the worker, so they are still there whenever it
    // is called. It copies both halves into each source it makes.
    run.fake->audio[4] = [&] {
        return std::make_shared<PacedSource>(
            std::vector<PacedPart>{PacedPart{.pcm = first, .pause_after = 3.0}, PacedPart{.pcm = second}}, spec.rate,
            spec.bytes_per_frame());
    };
    auto worker = run.worker(device);
    worker->start();
    // Both halves: the first closed when the clock was taken up again, the second by its silence.
    ASSERT_TRUE(run.log.wait_for_batches(core::Source::remote, 2, 40s));
    worker->stop();
    const auto batches = run.log.batches();
    ASSERT_GE(batches.size(), 2U);
    const auto source = run.source();
    for (const auto& batch : batches) {
        // On a failure this shows how many seconds after the start of the first part the batch was
        // stamped.
        SCOPED_TRACE(batch.started_at - source->part_started_at(0));
        expect_heard_when_stamped(batch, played, *source);
    }
    // Nothing arrives for 3.0 s, and asking for 2.5 s leaves half a second for where the segments
    // begin and end. Stamps that only counted delivered frames would leave those 3.0 s out.
    EXPECT_GT(batches.back().started_at, batches.front().ended_at + 2.5) << "the pause is missing between the halves";
}

// The same stop is asked of a worker in three states: stuck in a read, already ended by an error,
// and reading normally. Only the error may leave a status behind.
TEST(WasapiCaptureWorker, AStopEndsABlockedReadWithoutAReadErrorAndAReadErrorOtherwiseIsReported) {
    const NativeSpec spec{48000, 1, testing::NativeSample::int16};
    const struct {
        const char* what;
        FakeReads reads;
        // True where the thread must end by itself before stop is called, which shows that the
        // reported error came from the read and not from the stop. The failing case gets 48000
        // frames, one second at 48 kHz, before its error.
        bool wait_for_death;
        std::vector<std::string> expected;  // statuses besides the native format's
    } cases[] = {
        {"a read blocked until the stream is closed", {.block_until_closed = true}, false, {}},
        {"a read that fails", {.fail_after_frames_error = "Unanticipated host error", .fail_after_frames = 48000},
         true, {"wasapi:self:5:Device: WASAPI read error: Unanticipated host error"}},
        {"a stream that runs until the stop", {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerRun run;
        const CaptureDevice device = wasapi_device(5, spec);
        run.fake->accepted[5] = {{48000, 1}};
        run.fake->reads[5] = c.reads;
        // 30 s of silence lasts far longer than a case takes, so the source does not run dry
        // before the stop, and silence yields no speech to wait for.
        run.fake->audio[5] = [spec] {
            return std::make_shared<PacedSource>(
                std::vector<PacedPart>{PacedPart{.pcm = testing::silent_native(spec, 30.0)}}, spec.rate,
                spec.bytes_per_frame());
        };
        auto worker = run.worker(device);
        worker->start();
        if (c.wait_for_death) {
            ASSERT_TRUE(testing::eventually([&] { return !worker->is_alive(); }));
        } else {
            // Waits for a read to have begun and then a little longer, so that the stop meets a
            // thread that is really reading and not one that is still opening its device.
            ASSERT_TRUE(testing::eventually([&] { return run.fake->read<int>([](auto& f) { return f.reads_begun; }) >= 1; }));
            std::this_thread::sleep_for(100ms);
        }
        const auto asked = std::chrono::steady_clock::now();
        worker->stop();
        // The next test shows that waiting out both joins takes at least 3.5 s, so staying below 3
        // s means the thread ended before they were used up.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "the stop waited for a join to run out";
        std::vector<std::string> others;
        // The device is mono at 48 kHz and falls back to its own format, which adds a status that
        // is not under test here. What remains must equal the expected list in number, order and
        // text.
        for (const auto& text : run.log.statuses())
            if (!text.starts_with(device.name + ": using native")) others.push_back(text);
        EXPECT_EQ(others, c.expected);
        // Exactly one termination in every case, also when the thread had already ended on its own
        // error before stop was called.
        EXPECT_EQ(run.fake->read<int>([](auto& f) { return f.terminated; }), 1);
    }
}

TEST(WasapiCaptureWorker, AStreamThatIgnoresItsCloseIsGivenUpAfterBothJoinsAndDeliversNoLaterBatch) {
    const NativeSpec spec{16000, 1, testing::NativeSample::int16};
    WorkerRun run;
    const CaptureDevice device = wasapi_device(6, spec);
    // The read stays blocked even though its stream is closed, so nothing the worker does can end
    // the thread until the test releases the streams.
    run.fake->reads[6] = FakeReads{.block_until_closed = true, .ignore_close = true};
    auto worker = run.worker(device);
    worker->start();
    ASSERT_TRUE(testing::eventually([&] { return run.fake->read<int>([](auto& f) { return f.reads_begun; }) == 1; }));
    const auto asked = std::chrono::steady_clock::now();
    worker->stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    // The lower bound shows that stop gives the thread its full chance to end before abandoning
    // it.
    EXPECT_GE(took, 3500ms) << "the worker did not wait out both joins";
    // The complete list is compared. The device already runs at 16 kHz mono, so no native format
    // status comes before this one.
    EXPECT_EQ(run.log.statuses(), std::vector<std::string>{device.name +
                                                           ": WASAPI capture thread did not stop; late audio callbacks were disabled"});
    EXPECT_EQ(run.fake->read<int>([](auto& f) { return f.terminated; }), 1) << "the force step did not terminate";
    // The thread is still stuck in its read here, so the worker must report itself as not alive
    // because it gave up, not because the thread ended.
    EXPECT_TRUE(worker->is_alive() == false) << "a given-up worker still counts its thread";
    // The order matters: the log is closed before the read is let go, so whatever the freed thread
    // might still deliver would come after the close and count as late.
    run.log.close();
    run.fake->release_all_streams();
    worker.reset();  // the thread goes on with what it shares, and ends
    // Gives the freed thread time to run on without its worker object before the late batches are
    // counted. The fake and the log belong to the run, which is still alive.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.log.late_batches(), 0);
}

// A stereo int16 frame takes 4 bytes, so a read of odd length ends in the middle of a sample.
// Bytes left over must be joined to the next read, because a lost byte would shift every later
// sample and the speech would no longer match.
TEST(WasapiCaptureWorker, ReadsThatComeShortOddOrEmptyStillReachTheSegmenterAsWholeFrames) {
    const NativeSpec spec{48000, 2, testing::NativeSample::int16};
    const struct {
        const char* what;
        FakeReads::Shape shape;
    } cases[] = {
        {"half reads", FakeReads::Shape::halves},
        {"odd-length reads", FakeReads::Shape::odd},
        {"an empty read between reads", FakeReads::Shape::empty_between},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerRun run;
        const CaptureDevice device = wasapi_device(7, spec);
        run.fake->accepted[7] = {{48000, 2}};
        run.fake->reads[7] = FakeReads{.shape = c.shape};
        run.fake->audio[7] = [spec] {
            return std::make_shared<PacedSource>(speech_parts(spec), spec.rate, spec.bytes_per_frame());
        };
        auto worker = run.worker(device);
        worker->start();
        ASSERT_TRUE(run.log.wait_for_batches(core::Source::self, 1, 30s));
        worker->stop();
        const auto batches = run.log.batches();
        // This check covers both halves of the claim: the batch is a multiple of 960 bytes, and
        // its audio is found in the reference at the right time despite the uneven reads.
        expect_heard_when_stamped(batches.at(0), speech_reference(), *run.source());
    }
}

// None of these failures escapes from start(). The worker reports one status and its thread ends
// by itself.
TEST(WasapiCaptureWorker, WhatKeepsCaptureFromStartingIsReportedNamingTheDevice) {
    const NativeSpec spec{48000, 2, testing::NativeSample::int16};
    CaptureDevice no_index = wasapi_device(8, spec);
    // Cleared after the name was built, so the name still says 8. In that case the device appears
    // twice in the status, once from the "Could not start" prefix and once from the error's own
    // text.
    no_index.index.reset();
    const struct {
        const char* what;
        CaptureDevice device;
        // Prepares the fake before the worker starts. The case with both formats refused allows
        // only 96 kHz with 8 channels, so neither 16 kHz mono nor the native 48 kHz stereo can be
        // opened.
        std::function<void(FakePortAudio&)> setup;
        bool missing_layer;
        std::vector<std::string> expected;
    } cases[] = {
        {"no layer", wasapi_device(8, spec), [](FakePortAudio&) {}, true, {WASAPI_NOT_INSTALLED_MESSAGE}},
        {"no instance", wasapi_device(8, spec), [](FakePortAudio& f) { f.initialise_error = "Insufficient memory"; },
         false, {"Could not start wasapi:self:8:Device: Insufficient memory"}},
        {"both formats refused", wasapi_device(8, spec), [](FakePortAudio& f) { f.accepted[8] = {{96000, 8}}; }, false,
         {"Could not start wasapi:self:8:Device: Invalid sample rate"}},
        {"no device index", no_index, [](FakePortAudio&) {}, false,
         {"Could not start wasapi:self:8:Device: wasapi:self:8:Device: invalid WASAPI device"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = std::make_shared<FakePortAudio>();
        c.setup(*fake);
        CaptureLog log;
        // Built directly and not through WorkerRun, because the loader differs from case to case.
        // No activity callback is given.
        WindowsWasapiCaptureWorker worker(c.device, 16000, 1, 30, log.batch_callback(), {}, log.status_callback(),
                                          c.missing_layer ? testing::missing_layer() : testing::loader_of(fake));
        worker.start();
        ASSERT_TRUE(testing::eventually([&] { return !worker.is_alive(); }));
        worker.stop();
        EXPECT_EQ(log.statuses(), c.expected);
        // The two counts are compared with each other because not every case gets as far as an
        // instance. Without a layer the worker is never handed this fake, so both stay as they
        // began.
        EXPECT_EQ(fake->terminated, fake->instances) << "an instance was left initialised";
    }
}

}  // namespace
}  // namespace tindrel::audio
