// The capture worker against a fake platform layer whose "parec" is a real child process: a shell
// command standing in for the capture program, so end of stream, exit codes, signals and a stop
// racing the start are real.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/internal/capture_stop.h"
#include "audio/pulse/capture_worker.h"
#include "audio/silero_vad.h"
#include "core/logging.h"
#include "core/wall_clock.h"
#include "pulse_fixture.h"
#include "spoken_audio.h"
#include "support/processes.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;

// `record` runs a shell command in place of parec; it can be held until the test lets it go.
class ScriptedRecorder : public PulseCommands {
public:
    explicit ScriptedRecorder(std::string script) : script_(std::move(script)) {}

    std::string list_sources() override { return ""; }
    std::optional<std::string> default_source() override { return std::nullopt; }
    std::optional<std::string> default_sink() override { return std::nullopt; }
    std::shared_ptr<core::ChildProcess> subscribe() override { throw PulseCommandError("no events here"); }
    std::shared_ptr<core::ChildProcess> record(const std::string&, int, int) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        core::SpawnOptions spawn;
        spawn.argv = {"sh", "-c", script_};
        spawn.stdout_mode = core::StreamMode::pipe;
        spawn.stop_grace = 200ms;
        process_ = std::make_shared<core::ChildProcess>(spawn);
        return process_;
    }

    void hold() { held_ = true; }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    bool wait_until_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return entered_; });
    }
    std::shared_ptr<core::ChildProcess> process() {
        std::lock_guard lock(mutex_);
        return process_;
    }

private:
    std::string script_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool entered_ = false;
    std::shared_ptr<core::ChildProcess> process_;
};

CaptureDevice device_named(const std::string& name, core::Source source = core::Source::self) {
    CaptureDevice device;
    device.name = name;
    device.source = source;
    return device;
}

// Stops a worker however the test ends: its capture thread calls back into the test's own state.
struct StoppedAtExit {
    CaptureWorker& worker;
    ~StoppedAtExit() { worker.stop(); }
};

bool wait_until_dead(const CaptureWorker& worker) {
    for (int i = 0; i < 2000 && worker.is_alive(); ++i) std::this_thread::sleep_for(10ms);
    return !worker.is_alive();
}

TEST(PulseCaptureWorker, AStopRequestedWhileTheCaptureProgramStartsStillEndsIt) {
    // Would deliver nothing for a minute and keep its output open.
    auto recorder = std::make_shared<ScriptedRecorder>("exec sleep 60");
    recorder->hold();
    CaptureLog log;
    std::atomic<int> frames{0};
    CaptureWorker worker(device_named("mic"), 16000, 1, 30, log.batch_callback(),
                         [&](const core::ActivityUpdate&) { frames.fetch_add(1); }, log.status_callback(), recorder);
    StoppedAtExit stopped{worker};
    worker.start();
    worker.start();  // a second start does nothing
    ASSERT_TRUE(recorder->wait_until_entered());
    worker.request_stop();  // no process exists yet
    recorder->release();

    ASSERT_TRUE(wait_until_dead(worker)) << "the capture thread kept reading a program nobody stopped";
    auto process = recorder->process();
    ASSERT_TRUE(process);
    EXPECT_TRUE(tindrel::testing::wait_until_gone(process->pid()));
    worker.stop();
    EXPECT_EQ(frames.load(), 0);
    EXPECT_TRUE(log.batches().empty());
    for (const auto& text : log.statuses()) {
        EXPECT_FALSE(text.starts_with("mic: capture exited")) << text;
        EXPECT_FALSE(text.ends_with("did not stop; late audio callbacks were disabled")) << text;
    }
}

TEST(PulseCaptureWorker, AnEndedCaptureProgramIsReportedOnlyWhenItFailedUnasked) {
    const struct {
        std::string script;
        bool stop_first;
        std::optional<std::string> expected;
    } cases[] = {
        {"head -c 9600 /dev/zero; exit 3", false, "mic: capture exited with code 3"},
        {"head -c 9600 /dev/zero; exit 0", false, std::nullopt},
        {"head -c 9600 /dev/zero; kill -9 $$", false, "mic: capture exited with code -9"},
        {"head -c 9600 /dev/zero; exec sleep 60", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto recorder = std::make_shared<ScriptedRecorder>(c.script);
        CaptureLog log;
        std::atomic<int> frames{0};
        CaptureWorker worker(device_named("mic"), 16000, 1, 30, log.batch_callback(),
                             [&](const core::ActivityUpdate&) { frames.fetch_add(1); }, log.status_callback(),
                             recorder);
        StoppedAtExit stopped{worker};
        worker.start();
        if (c.stop_first) {
            for (int i = 0; i < 2000 && frames.load() < 10; ++i) std::this_thread::sleep_for(10ms);
            worker.stop();
        } else {
            ASSERT_TRUE(wait_until_dead(worker));
            worker.stop();
        }
        EXPECT_EQ(frames.load(), 10);
        std::vector<std::string> exits;
        for (const auto& text : log.statuses())
            if (text.starts_with("mic: capture exited")) exits.push_back(text);
        EXPECT_EQ(exits, c.expected ? std::vector<std::string>{*c.expected} : std::vector<std::string>{});
    }
}

// Speech in the working format with no silence after it, cut to whole frames plus `extra` bytes
// of a frame that never completes, as a file the stand-in program plays.
std::filesystem::path raw_speech_ending_mid_word(const tindrel::testing::TempDir& folder, std::size_t extra) {
    const auto& pcm = testing::spoken_pcm();
    const auto path = folder / "speech.raw";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>((pcm.size() / 960) * 960 + extra));
    return path;
}

TEST(PulseCaptureWorker, TheEndOfTheStreamFlushesTheOpenSegmentAndDropsAShortLastRead) {
    tindrel::testing::TempDir folder;
    const auto raw = raw_speech_ending_mid_word(folder, 700);
    const auto whole_frames = static_cast<int>(std::filesystem::file_size(raw) / 960);
    auto recorder = std::make_shared<ScriptedRecorder>("exec cat '" + raw.string() + "'");
    CaptureLog log;
    std::atomic<int> frames{0};
    std::string thread_name;
    std::mutex name_mutex;
    CaptureWorker worker(device_named("call.monitor", core::Source::remote), 16000, 1, 30, log.batch_callback(),
                         [&](const core::ActivityUpdate& update) {
                             if (frames.fetch_add(1) == 0) {
                                 std::lock_guard lock(name_mutex);
                                 thread_name = core::current_thread_name();
                             }
                             EXPECT_EQ(update.device_name, "call.monitor");
                         },
                         log.status_callback(), recorder);
    EXPECT_EQ(worker.thread_name(), "tindrel-remote-call.monitor");
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    worker.start();
    ASSERT_TRUE(wait_until_dead(worker));
    worker.stop();

    EXPECT_EQ(frames.load(), whole_frames) << "the partial last frame reached the segmenter";
    {
        std::lock_guard lock(name_mutex);
        EXPECT_EQ(thread_name, "tindrel-remote-call.monitor");
    }
    const auto batches = log.batches();
    ASSERT_EQ(batches.size(), 1U) << "the segment open at the end of the stream was not flushed";
    const auto& batch = batches[0];
    EXPECT_EQ(batch.source, core::Source::remote);
    EXPECT_EQ(batch.device_name, "call.monitor");
    EXPECT_EQ(batch.pcm_bytes.size() % 960, 0U);
    // The frame clock: anchored where the audio was heard, plus 30 ms per frame, so the batch is
    // as long as its audio. `cat` hands the whole file over at once: it was all heard by then.
    EXPECT_GE(batch.started_at, before - whole_frames * 0.03 - 0.5);
    EXPECT_NEAR(batch.ended_at - batch.started_at, static_cast<double>(batch.pcm_bytes.size()) / 32000.0, 1e-4);
    EXPECT_LE(batch.ended_at, before + whole_frames * 0.03 + 5.0);
}

// A stand-in for the server's hand-over: speech in chunks of `chunk_seconds`, each written at once
// when the stretch it holds has passed (`pause_seconds` later, unless a pause is given), the first
// right away.
std::string chunked_speech_script(const std::filesystem::path& raw, double chunk_seconds,
                                  std::optional<double> pause_seconds = std::nullopt) {
    const auto bytes = static_cast<long>(chunk_seconds * 32000);
    return "i=0; while :; do dd if='" + raw.string() + "' bs=" + std::to_string(bytes) + " skip=$i count=1 " +
           "status=none || exit 0; i=$((i+1)); sleep " + std::to_string(pause_seconds.value_or(chunk_seconds)) +
           "; done";
}

// The backend's stop drains: the worker goes on reading until what was heard up to the request
// has arrived (here in the next chunk), and only then flushes; a pass's stop ends at once, and so
// does a drain of a source that has delivered nothing for longer than a drain may take. When the
// request comes depends on how busy the machine is, so what a drain read is told by the times of
// its frames: the last one reaches the moment of the request, and ends about a frame after it
// (the clock may stand a little late where the reader was held up at the first hand-over).
TEST(PulseCaptureWorker, ADrainReadsWhatTheSourceStillHoldsAndAPlainStopDoesNot) {
    // The speech model is loaded once per process, here before the stand-in's hand-overs begin: a
    // load that takes seconds (under the sanitizers on a busy machine) would let several of them
    // pile up in the pipe before the first frame is fed, and the request would no longer come
    // while the next one is on its way.
    const SileroStreamingVad loaded;
    tindrel::testing::TempDir folder;
    const auto raw = raw_speech_ending_mid_word(folder, 0);
    const struct {
        const char* what;
        std::string script;
        bool drain;
        double wait_before_stop;
        int first_frames;      // the frames of the first hand-over
        bool reads_on;         // frames heard after the first hand-over are read
        double longest_stop;   // seconds
    } cases[] = {
        // Chunk 2 holds the 1.2 s heard after chunk 1's arrival; the request comes while it is
        // still on its way (the first frames are fed once the clock's window of 0.3 s has passed).
        {"drain", chunked_speech_script(raw, 1.2), true, 0.0, 40, true, CAPTURE_DRAIN_LIMIT_SECONDS + 0.5},
        // The next chunk comes long after the request.
        {"plain stop", chunked_speech_script(raw, 1.2, 5.0), false, 0.0, 40, false, 1.5},
        {"drain of a source gone quiet",
         "dd if='" + raw.string() + "' bs=9600 count=1 status=none; exec sleep 60", true, 2.8, 10, false, 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto recorder = std::make_shared<ScriptedRecorder>(c.script);
        CaptureLog log;
        std::atomic<int> frames{0};
        std::mutex ends_mutex;
        std::vector<double> frame_ends;
        CaptureWorker worker(
            device_named("mic"), 16000, 1, 30, log.batch_callback(),
            [&](const core::ActivityUpdate& update) {
                std::lock_guard lock(ends_mutex);
                frame_ends.push_back(update.updated_at);
                frames.fetch_add(1);
            },
            log.status_callback(), recorder);
        StoppedAtExit stopped{worker};
        worker.start();
        for (int i = 0; i < 2000 && frames.load() < c.first_frames; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GE(frames.load(), c.first_frames);
        std::this_thread::sleep_for(std::chrono::duration<double>(c.wait_before_stop));
        const int before = frames.load();
        const double asked_from = core::wall_clock_seconds();
        const auto asked = std::chrono::steady_clock::now();
        if (c.drain) {
            worker.request_drain();
        } else {
            worker.request_stop();
        }
        const double asked_until = core::wall_clock_seconds();
        worker.stop();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_LT(took, c.longest_stop);
        EXPECT_FALSE(worker.is_alive());
        ASSERT_TRUE(recorder->process());
        EXPECT_TRUE(tindrel::testing::wait_until_gone(recorder->process()->pid()));
        std::vector<double> ends;
        {
            std::lock_guard lock(ends_mutex);
            ends = frame_ends;
        }
        ASSERT_FALSE(ends.empty());
        if (c.reads_on) {
            EXPECT_GT(static_cast<int>(ends.size()), before);
            EXPECT_GE(ends.back(), asked_from - 1e-6)
                << "audio heard before the request is missing; the stop took " << took << " s, "
                << ends.size() - static_cast<std::size_t>(before) << " frames came after the request";
            EXPECT_LE(ends.back(), asked_until + 0.15) << "the drain read on past the request";
        } else {
            EXPECT_EQ(static_cast<int>(ends.size()), c.first_frames) << "frames after the first hand-over were read";
        }
        // The speech open at the stop is delivered either way, up to the last frame read.
        if (c.wait_before_stop < 1.0) {
            const auto batches = log.batches();
            ASSERT_FALSE(batches.empty());
            EXPECT_NEAR(batches.back().ended_at, ends.back(), 1e-6);
        }
        for (const auto& text : log.statuses()) EXPECT_FALSE(text.starts_with("mic: capture exited")) << text;
    }
}

// A drain whose time runs out while the reader is held up (a busy machine) still reads what had
// arrived in the pipe by then: that audio was heard before Stop. When the force step cuts even
// that short, the status says how much audio was left unread instead of dropping it silently.
TEST(PulseCaptureWorker, ADrainThatOverrunsReadsTheAudioWaitingAndACutOneSaysWhatItLeft) {
    const SileroStreamingVad loaded;
    tindrel::testing::TempDir folder;
    const auto raw = raw_speech_ending_mid_word(folder, 0);
    constexpr int HELD_AT = 5;
    const struct {
        const char* what;
        bool release_before_force;  // let go after the drain's time, or only once the force step came
    } cases[] = {{"held past the drain's time", true}, {"held past the force step", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The speech arrives in hand-overs of 0.3 s as it is heard; the reader is held inside the
        // fifth frame while the next ones collect in the pipe.
        auto recorder = std::make_shared<ScriptedRecorder>(chunked_speech_script(raw, 0.3));
        CaptureLog log;
        std::mutex gate_mutex;
        std::condition_variable gate_changed;
        bool held = false;
        bool let_go = false;
        std::vector<double> frame_ends;  // guarded by gate_mutex
        CaptureWorker worker(device_named("mic"), 16000, 1, 30, log.batch_callback(),
                             [&](const core::ActivityUpdate& update) {
                                 std::unique_lock lock(gate_mutex);
                                 frame_ends.push_back(update.updated_at);
                                 if (frame_ends.size() != HELD_AT) return;
                                 held = true;
                                 gate_changed.notify_all();
                                 gate_changed.wait(lock, [&] { return let_go; });
                             },
                             log.status_callback(), recorder);
        const auto release = [&] {
            std::lock_guard lock(gate_mutex);
            let_go = true;
            gate_changed.notify_all();
        };
        {
            std::unique_lock lock(gate_mutex);
            worker.start();
            ASSERT_TRUE(gate_changed.wait_for(lock, 30s, [&] { return held; }));
        }
        // A second and a half of speech is heard (and waits in the pipe) before Stop.
        std::this_thread::sleep_for(1500ms);
        const double asked_from = core::wall_clock_seconds();
        const auto asked = std::chrono::steady_clock::now();
        worker.request_drain();
        std::thread stopping([&] { worker.stop(); });
        if (c.release_before_force) {
            // The drain's time is measured on this clock too: only its end matters here.
            std::this_thread::sleep_until(asked + std::chrono::duration<double>(CAPTURE_DRAIN_LIMIT_SECONDS + 0.1));
            release();
            stopping.join();
            std::vector<double> ends;
            {
                std::lock_guard lock(gate_mutex);
                ends = frame_ends;
            }
            ASSERT_GT(ends.size(), static_cast<std::size_t>(HELD_AT));
            EXPECT_GE(ends.back(), asked_from - 1e-6) << "audio heard before Stop that waited in the pipe was dropped";
            const auto batches = log.batches();
            ASSERT_FALSE(batches.empty());
            EXPECT_NEAR(batches.back().ended_at, ends.back(), 1e-6);
            for (const auto& text : log.statuses()) EXPECT_EQ(text.find("not read"), std::string::npos) << text;
        } else {
            // Let go once the force step has ended the capture program: the thread then meets
            // the stop at once with the speech of the last seconds still in the pipe.
            const auto parec = recorder->process();
            ASSERT_TRUE(parec);
            ASSERT_TRUE(tindrel::testing::wait_until_gone(parec->pid()));
            release();
            stopping.join();
            ASSERT_TRUE(wait_until_dead(worker));
            const std::string prefix = "mic: capture stopped with ";
            ASSERT_TRUE(log.wait_for_status_starting(prefix, 5s))
                << "statuses: " << ::testing::PrintToString(log.statuses());
            for (const auto& text : log.statuses()) {
                if (!text.starts_with(prefix)) continue;
                EXPECT_TRUE(text.ends_with(" s of audio not read")) << text;
                EXPECT_GT(std::stod(text.substr(prefix.size())), 1.0) << text;
            }
        }
    }
}

TEST(PulseCaptureWorker, AThreadThatDoesNotStopIsGivenUpOnAndDeliversNoLaterBatch) {
    tindrel::testing::TempDir folder;
    const auto raw = raw_speech_ending_mid_word(folder, 0);
    auto recorder = std::make_shared<ScriptedRecorder>("exec cat '" + raw.string() + "'");
    CaptureLog log;
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool blocked = false;
    bool let_go = false;
    // The last frame's activity callback hangs, so the thread is stuck inside the segment.
    std::atomic<int> frames{0};
    const int whole_frames = static_cast<int>(std::filesystem::file_size(raw) / 960);
    CaptureWorker worker(device_named("mic"), 16000, 1, 30, log.batch_callback(),
                         [&](const core::ActivityUpdate&) {
                             if (frames.fetch_add(1) + 1 < whole_frames) return;
                             std::unique_lock lock(gate_mutex);
                             blocked = true;
                             gate_changed.notify_all();
                             gate_changed.wait(lock, [&] { return let_go; });
                         },
                         log.status_callback(), recorder);
    worker.start();
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate_changed.wait_for(lock, 30s, [&] { return blocked; }));
    }
    worker.stop();
    log.close();
    EXPECT_TRUE(log.wait_for_status("mic: capture thread did not stop; late audio callbacks were disabled", 1, 1s));
    {
        std::lock_guard lock(gate_mutex);
        let_go = true;
        gate_changed.notify_all();
    }
    // The thread goes on to its flush, which the closed gate refuses.
    for (int i = 0; i < 2000 && worker.is_alive(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.late_batches(), 0);
    EXPECT_TRUE(log.batches().empty());
}

}  // namespace
}  // namespace tindrel::audio
