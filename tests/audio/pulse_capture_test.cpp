// The Linux backend end to end against a private sound server: speech played into sinks and
// microphone stand-ins comes back as batches, devices come and go, capture children die.

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "audio/pulse/linux_pulse_backend.h"
#include "pulse_fixture.h"
#include "support/processes.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;
using PulseCapture = PulseServerTest;

// Builds the command runner from the private server's client environment, so the programs it
// starts are directed at that server and not at one the user's session may be running. Each call
// makes a new runner, so backends do not share one.
std::shared_ptr<PulseCommands> commands_for(const tindrel::testing::PulseServer& server) {
    return std::make_shared<PulseCommandLine>(server.client_environment());
}

// A backend capturing a null sink "call" with the automatic selection, once its worker started.
std::unique_ptr<LinuxPulseAudioBackend> capture_call(tindrel::testing::PulseServer& server, CaptureLog& log,
                                                     double reconcile_seconds = 2.0) {
    // The sink has to exist before the backend starts, so that the first listing already finds
    // call.monitor and the counts begin at one output.
    server.load_null_sink("call");
    auto backend = std::make_unique<LinuxPulseAudioBackend>(16000, 1, 30, reconcile_seconds, std::nullopt,
                                                            commands_for(server));
    // The empty third argument means no activity callback, so callers of this helper cannot follow
    // single frames. The callbacks use the log until the backend stops, so callers declare the log
    // before the backend.
    backend->start(log.batch_callback(), log.status_callback(), {}, CaptureDeviceSelection{});
    // A fatal ASSERT returns void and cannot be used in a function with a result. A failed wait is
    // therefore recorded here and the caller still gets the running backend.
    EXPECT_TRUE(log.wait_for_status("Started capture: call.monitor"));
    return backend;
}

// Polls a condition for up to 20 s.
bool eventually(const std::function<bool()>& condition) {
    // The sleep sits in the loop's increment, so a condition that already holds returns at once.
    // The 1000 rounds of 20 ms count only the sleeping; a condition that is slow to evaluate
    // stretches the limit.
    for (int i = 0; i < 1000; ++i, std::this_thread::sleep_for(20ms))
        if (condition()) return true;
    return false;
}

// Batches of one device, one after another, none overlapping the next.
void expect_in_order(const std::vector<core::AudioBatch>& batches) {
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_LT(batches[i].started_at, batches[i].ended_at) << i;
        EXPECT_EQ(batches[i].sample_rate, 16000);
        // One frame is 30 ms of 16-bit mono: 16000 * 0.03 = 480 samples, or 960 bytes. A remainder
        // would mean that a batch was cut inside a frame.
        EXPECT_EQ(batches[i].pcm_bytes.size() % 960, 0U);
        if (i > 0) {
            // Equality is allowed, because one batch may begin exactly where the previous one
            // ended.
            EXPECT_LE(batches[i - 1].ended_at, batches[i].started_at) << i;
        }
    }
}

TEST_F(PulseCapture, ListsEveryDeviceSortedWithTheDefaultsMarked) {
    // Loaded before "call" although it sorts last, so a listing in load order would not pass.
    server().load_null_sink("zeta");
    server().load_null_sink("call");
    server().set_default_sink("call");
    server().add_microphone("microphone");
    LinuxPulseAudioBackend backend(16000, 1, 30, 2.0, std::nullopt, commands_for(server()));
    // Listing needs no running backend: start is never called in this test.
    const auto devices = backend.list_capture_devices();
    std::vector<std::string> names;
    for (const auto& device : devices) names.push_back(device.name + (device.is_default ? " (default)" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"call.monitor (default)", "microphone (default)",
                                               "microphone_input.monitor", "zeta.monitor"}));
    // With nothing chosen, two of the four listed devices are kept. Only the number is checked
    // here, not which ones they are.
    EXPECT_EQ(select_capture_devices(devices, CaptureDeviceSelection{}).size(), 2U);
}

TEST_F(PulseCapture, SpeechOnEitherSideArrivesAsOneBatchPerUtterance) {
    server().load_null_sink("call");
    server().set_default_sink("call");
    // The returned name is the sink to play into; what is played there is heard on the source
    // "microphone".
    const std::string microphone_input = server().add_microphone("microphone");
    const auto remote_speech = speech({"Good morning, can you hear me well?", "The quarterly numbers look fine."}, 2.5);
    const auto self_speech = speech({"Yes, I hear you clearly."});

    CaptureLog log;
    // The activity callback runs while this thread may be reading the trace for a failure message,
    // so both take the mutex. Trace and mutex are declared before the backend because its
    // callbacks refer to them.
    std::mutex trace_mutex;
    std::string trace;  // the remote side's voiced (+) and other (.) frames, for a failure message
    LinuxPulseAudioBackend backend(16000, 1, 30, 2.0, std::nullopt, commands_for(server()));
    backend.start(log.batch_callback(), log.status_callback(),
                  log.activity_callback([&](const core::ActivityUpdate& update) {
                      if (update.source != core::Source::remote) return;
                      std::lock_guard lock(trace_mutex);
                      // The two remaining letters mark the transitions: "v" is a voiced frame
                      // while nothing is being recorded, "r" an unvoiced frame inside a segment
                      // that is still open.
                      trace += update.is_voice ? (update.recording ? '+' : 'v') : (update.recording ? 'r' : '.');
                  }),
                  CaptureDeviceSelection{});
    // Both sides must be delivering frames before anything is played, or the first words could
    // pass before the capture reads them.
    ASSERT_TRUE(log.wait_for_frames(core::Source::remote));
    ASSERT_TRUE(log.wait_for_frames(core::Source::self));

    server().play(remote_speech, "call");
    server().play(self_speech, microphone_input);
    ASSERT_TRUE(log.wait_for_batches(core::Source::self, 1)) << "the microphone's speech never arrived";
    // The streamed lambda runs only when the assertion fails, so the batch times, statuses, trace
    // and server log are collected at the moment of failure.
    ASSERT_TRUE(log.wait_for_batches(core::Source::remote, 2)) << "the remote speech never arrived: " << [&] {
        std::string text;
        for (const auto& b : log.batches()) text += std::string(core::to_text(b.source)) + " " + std::to_string(b.started_at) + "-" + std::to_string(b.ended_at) + "; ";
        std::lock_guard lock(trace_mutex);
        return text + ::testing::PrintToString(log.statuses()) + "\n" + trace + "\n" + server().log_tail();
    }();
    // Stop comes before close, since stop may itself still deliver a batch. Whatever reached the
    // log after close would count as late, which the last check of this test rules out.
    backend.stop();
    log.close();

    const auto remote = log.batches_of(core::Source::remote);
    const auto self = log.batches_of(core::Source::self);
    EXPECT_EQ(remote.size(), 2U) << "one batch per remote utterance";
    EXPECT_EQ(self.size(), 1U);
    expect_in_order(remote);
    for (const auto& batch : remote) {
        EXPECT_EQ(batch.device_name, "call.monitor");
        EXPECT_GT(batch.duration_ms(), 700);
    }
    // The count was already checked above without ending the test; this fatal check protects the
    // indexing that follows.
    ASSERT_EQ(self.size(), 1U);
    EXPECT_EQ(self[0].device_name, "microphone");
    EXPECT_GT(self[0].duration_ms(), 700);
    // The microphone spoke after the remote side had finished.
    ASSERT_FALSE(remote.empty());
    // One second of overlap is tolerated: if the remote side's last batch ends at 10.0, the
    // microphone's may start at any time after 9.0.
    EXPECT_GT(self[0].started_at, remote.back().ended_at - 1.0);
    EXPECT_EQ(log.late_batches(), 0);
}

TEST_F(PulseCapture, ASinkLoadedWhileCapturingGetsAWorkerAndUnloadingItStopsIt) {
    server().load_null_sink("call");
    CaptureLog log;
    // No selection held: every source is captured.
    LinuxPulseAudioBackend backend(16000, 1, 30, 2.0, std::nullopt, commands_for(server()));
    backend.start(log.batch_callback(), log.status_callback());
    ASSERT_TRUE(log.wait_for_status("Started capture: call.monitor"));

    const int module = server().load_null_sink("headset");
    ASSERT_TRUE(log.wait_for_status("Started capture: headset.monitor")) << ::testing::PrintToString(log.statuses());
    // A sink's monitor counts as an output, so "call" and "headset" together give two.
    ASSERT_TRUE(log.wait_for_status("PulseAudio: 0 inputs, 2 outputs"));
    // The started status alone does not prove that a parec process is running, so the process
    // itself is looked for, and polled because it may appear a little later.
    EXPECT_TRUE(eventually([] { return parec_children("headset.monitor").size() == 1; }));

    server().unload_module(module);
    // The same text was already reported when "call" was the only sink, so the second occurrence
    // is the one that follows the unloading.
    ASSERT_TRUE(log.wait_for_status("PulseAudio: 0 inputs, 1 outputs", 2)) << ::testing::PrintToString(log.statuses());
    const auto texts = log.statuses();
    // Two endings are possible: the backend stops the worker because its device is gone, or the
    // capture ends first and the worker is found dead. Either wording is accepted, but the sum
    // must be exactly one.
    EXPECT_TRUE(std::count(texts.begin(), texts.end(), "Stopped capture: headset.monitor") +
                    std::count(texts.begin(), texts.end(), "Capture stopped: headset.monitor") ==
                1)
        << ::testing::PrintToString(texts);
    EXPECT_TRUE(parec_children("headset.monitor").empty());
    EXPECT_EQ(parec_children("call.monitor").size(), 1U);
    backend.stop();
    EXPECT_TRUE(eventually([] { return parec_children("call.monitor").empty(); }));
}

TEST_F(PulseCapture, AKilledCaptureProgramIsReplacedAndNeverRunsTwice) {
    CaptureLog log;
    auto backend = capture_call(server(), log);

    std::atomic<bool> watching{true};
    std::atomic<std::size_t> most_at_once{0};
    std::atomic<int> samples{0};
    std::thread watcher([&] {
        while (watching.load()) {
            // Reading and then storing the maximum is not one atomic step, which is enough here
            // because the watcher is the only thread that writes it.
            most_at_once.store(std::max(most_at_once.load(), parec_children("call.monitor").size()));
            samples.fetch_add(1);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<pid_t> first;
    ASSERT_TRUE(eventually([&] { return !(first = parec_children("call.monitor")).empty(); }));
    ASSERT_EQ(first.size(), 1U);
    // The watcher scans /proc as slowly as this thread: let it see the first program before it dies.
    ASSERT_TRUE(eventually([&] { return most_at_once.load() == 1; }));
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);

    // A program ended by a signal is reported with the negated signal number, so SIGKILL, which is
    // 9, gives -9.
    EXPECT_TRUE(log.wait_for_status("call.monitor: capture exited with code -9"))
        << ::testing::PrintToString(log.statuses());
    EXPECT_TRUE(log.wait_for_status("Capture stopped: call.monitor"));
    // The first occurrence came from the start in capture_call; the second belongs to the
    // replacement.
    EXPECT_TRUE(log.wait_for_status("Started capture: call.monitor", 2));
    std::vector<pid_t> second;
    eventually([&] { return !(second = parec_children("call.monitor")).empty(); });
    // A loaded machine can schedule the watcher late; let it look a few more times at the replacement.
    const int seen = samples.load();
    eventually([&] { return samples.load() >= seen + 3; });
    watching.store(false);
    // The watcher is joined before the next fatal check: a failing ASSERT returns from the test,
    // and destroying a joinable std::thread terminates the process.
    watcher.join();
    ASSERT_EQ(second.size(), 1U);
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(most_at_once.load(), 1U) << "two capture programs ran for one device";

    backend->stop();
    EXPECT_TRUE(tindrel::testing::wait_until_gone(second[0]));
    const auto texts = log.statuses();
    // Both starts have been reported by now, yet the counts may appear only once, because the set
    // of devices did not change.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "PulseAudio: 0 inputs, 1 outputs"), 1)
        << "a restart of the same device repeated the counts";
}

TEST_F(PulseCapture, StopDeliversTheOpenSegmentsTailAndNothingAfterwards) {
    server().load_null_sink("call");
    server().set_default_sink("call");
    const auto long_speech = speech({"This is a long sentence that is still being spoken when the recording is "
                                     "stopped, so its tail has to arrive before stop returns."});
    CaptureLog log;
    std::atomic<int> activity{0};
    LinuxPulseAudioBackend backend(16000, 1, 30, 2.0, std::nullopt, commands_for(server()));
    backend.start(log.batch_callback(), log.status_callback(),
                  log.activity_callback([&](const core::ActivityUpdate& update) {
                      if (update.is_voice) activity.fetch_add(1);
                  }),
                  CaptureDeviceSelection{});
    ASSERT_TRUE(log.wait_for_frames(core::Source::remote));
    // Unlike play, start_playing returns while the speech is still sounding, which is what leaves
    // a segment open at the stop.
    auto player = server().start_playing(long_speech, "call");
    // Forty voiced frames of 30 ms are 1.2 s of speech, enough for the batch to exceed the 1000 ms
    // required below. The wait gives up after about 10 s.
    for (int i = 0; i < 1000 && activity.load() < 40; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(activity.load(), 40) << "no speech was heard";
    // No batch may exist yet; otherwise the one found after stop would not prove that stop
    // delivered the open segment.
    EXPECT_TRUE(log.batches().empty());

    backend.stop();
    log.close();
    const auto batches = log.batches_of(core::Source::remote);
    ASSERT_EQ(batches.size(), 1U) << "the open segment was not delivered by stop";
    EXPECT_GT(batches[0].duration_ms(), 1000);
    // Leaves time for a thread that outlived stop to deliver something, which would then be
    // counted as late.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log.late_batches(), 0);
    EXPECT_EQ(log.statuses().back(), "Stopped");
    EXPECT_TRUE(parec_children("call.monitor").empty());
}

TEST_F(PulseCapture, WordsSpokenJustBeforeStopAreInTheLastBatch) {
    // The recording is stopped 0.3 s after the last word, well before the silence that would close
    // the segment: everything said must be in the batch stop delivers, not held back in the server.
    server().load_null_sink("call");
    server().set_default_sink("call");
    const auto spoken = speech({"Every word said right before the stop must still reach the transcript."});
    const double lead_seconds = 1.0;
    // The 44 bytes are the WAV header, and 16000 samples of 2 bytes make 32000 bytes per second. A
    // file of 160044 bytes lasts 5.0 s, which leaves 4.0 s of speech after the 1.0 s lead.
    const double spoken_seconds =
        static_cast<double>(std::filesystem::file_size(spoken) - 44) / (16000 * 2) - lead_seconds;
    CaptureLog log;
    LinuxPulseAudioBackend backend(16000, 1, 30, 2.0, std::nullopt, commands_for(server()));
    backend.start(log.batch_callback(), log.status_callback(), log.activity_callback(), CaptureDeviceSelection{});
    ASSERT_TRUE(log.wait_for_frames(core::Source::remote));
    server().play(spoken, "call");
    std::this_thread::sleep_for(300ms);
    backend.stop();
    log.close();

    const auto batches = log.batches_of(core::Source::remote);
    ASSERT_EQ(batches.size(), 1U) << ::testing::PrintToString(log.statuses());
    // The batch may be longer than the speech, but a shorter one would have lost words.
    EXPECT_GE(static_cast<double>(batches[0].duration_ms()) / 1000.0, spoken_seconds)
        << "spoken " << spoken_seconds << " s";
}

TEST_F(PulseCapture, AServerThatDiesMidCallIsReportedAndStopStillReturns) {
    CaptureLog log;
    // A pass every 0.5 s instead of 2 s lets the failing listing show up soon after the server
    // dies.
    auto backend = capture_call(server(), log, 0.5);

    server().kill();
    // Only the beginning is compared, since the exit code depends on how parec reacts to losing
    // its server.
    EXPECT_TRUE(log.wait_for_status_starting("call.monitor: capture exited with code "))
        << ::testing::PrintToString(log.statuses());
    // The failing listing ends every pass before dead workers are looked at: they stay.
    const std::string listing_failure =
        "Could not list PulseAudio devices: pactl list short sources failed with exit code 1: ";
    ASSERT_TRUE(log.wait_for_status_starting(listing_failure));
    backend->stop();
    const auto texts = log.statuses();
    EXPECT_EQ(texts.back(), "Stopped");
    EXPECT_TRUE(parec_children("call.monitor").empty());
}

TEST_F(PulseCapture, AServerThatIsNotRunningFailsTheListingOnEveryPass) {
    // The environment is copied out first, because server() cannot be used once the fixture's
    // server has been reset.
    const auto environment = server().client_environment();
    server_.reset();  // nobody listens at that address any more
    auto commands = std::make_shared<PulseCommandLine>(environment);
    LinuxPulseAudioBackend backend(16000, 1, 30, 0.3, std::nullopt, commands);
    // A direct call passes the error on to its caller, while the started backend below turns the
    // same failure into a status and keeps running.
    EXPECT_THROW(backend.list_capture_devices(), PulseCommandError);

    CaptureLog log;
    backend.start(log.batch_callback(), log.status_callback(), {}, CaptureDeviceSelection{});
    std::string failure;
    ASSERT_TRUE(log.wait_for_status_starting("Could not list PulseAudio devices: "));
    for (const auto& text : log.statuses())
        if (text.starts_with("Could not list")) failure = text;
    // The full text is taken from the log first and then awaited three times, so a failure
    // reported only once, or with changing wording, would not pass.
    EXPECT_TRUE(log.wait_for_status(failure, 3)) << "the failure is not reported on every pass";
    backend.stop();
    EXPECT_EQ(log.statuses().back(), "Stopped");
}

TEST_F(PulseCapture, MissingProgramsAreNamedInTheStatuses) {
    server().load_null_sink("call");
    // A search path that has pactl but no parec, and one that has neither.
    tindrel::testing::TempDir only_pactl;
    const auto pactl = core::find_program("pactl", std::getenv("PATH"));
    ASSERT_TRUE(pactl);
    std::filesystem::create_symlink(*pactl, only_pactl / "pactl");
    tindrel::testing::TempDir nothing;

    {
        auto environment = server().client_environment();
        // Only the environment given to the command runner is changed; the test process keeps its
        // own PATH, which was used to find pactl above.
        environment["PATH"] = only_pactl.path().string();
        CaptureLog log;
        LinuxPulseAudioBackend backend(16000, 1, 30, 0.5, std::nullopt,
                                       std::make_shared<PulseCommandLine>(environment));
        backend.start(log.batch_callback(), log.status_callback(), {}, CaptureDeviceSelection{});
        // The second occurrence shows that a later pass tried the device again after the first
        // worker had failed.
        EXPECT_TRUE(log.wait_for_status("Could not start call.monitor: parec was not found on the program search path", 2))
            << ::testing::PrintToString(log.statuses());
        EXPECT_TRUE(log.wait_for_status("Capture stopped: call.monitor"));
        // Started is reported even though parec could not be run: the status stands for the
        // worker, not for the program it launches.
        EXPECT_TRUE(log.wait_for_status("Started capture: call.monitor", 2));
        backend.stop();
    }
    {
        auto environment = server().client_environment();
        environment["PATH"] = nothing.path().string();
        CaptureLog log;
        LinuxPulseAudioBackend backend(16000, 1, 30, 0.5, std::nullopt,
                                       std::make_shared<PulseCommandLine>(environment));
        // The message is checked as well as the type, hence a try block with an explicit failure
        // for the case where nothing is thrown.
        try {
            backend.list_capture_devices();
            ADD_FAILURE() << "listing without pactl did not fail";
        } catch (const PulseCommandError& error) {
            EXPECT_STREQ(error.what(), "pactl was not found on the program search path");
        }
        backend.start(log.batch_callback(), log.status_callback(), {}, CaptureDeviceSelection{});
        const std::string missing = "pactl was not found on the program search path";
        EXPECT_TRUE(log.wait_for_status("Could not list PulseAudio devices: " + missing, 2));
        // Without pactl both the listing and the event subscription fail, and each is reported
        // under its own prefix. The backend must still stop normally afterwards.
        EXPECT_TRUE(log.wait_for_status("Could not subscribe to PulseAudio events: " + missing));
        backend.stop();
    }
}

}  // namespace
}  // namespace tindrel::audio
