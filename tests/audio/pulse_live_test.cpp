// Live capture on a private sound server as a call goes: players that write in real time, words
// said while the speech detector is still being built, sinks that sat idle (or were suspended)
// before anyone spoke, Stop right after the last word, a default microphone that changes under an
// exact choice, echoes of the remote side in the microphone, and an automatic gain control that
// keeps changing the microphone's volume.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "audio/pulse/capture_worker.h"
#include "audio/pulse/linux_pulse_backend.h"
#include "audio/pulse/pulse_listing.h"
#include "audio/silero_vad.h"
#include "core/wall_clock.h"
#include "pulse_fixture.h"
#include "support/live_call.h"
#include "support/processes.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;
using PulseCaptureLive = PulseServerTest;
using Samples = std::vector<std::int16_t>;

constexpr int RATE = 16000;

std::shared_ptr<PulseCommands> commands_for(const tindrel::testing::PulseServer& server) {
    return std::make_shared<PulseCommandLine>(server.client_environment());
}

std::vector<std::uint8_t> pcm_of(const Samples& samples) {
    std::vector<std::uint8_t> pcm;
    for (const std::int16_t sample : samples) {
        const auto bits = static_cast<std::uint16_t>(sample);
        pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return pcm;
}

Samples silence(double seconds) {
    return Samples(static_cast<std::size_t>(std::lround(seconds * RATE)), 0);
}

void append(Samples& to, const Samples& more) {
    to.insert(to.end(), more.begin(), more.end());
}

double seconds_of(const Samples& samples) {
    return static_cast<double>(samples.size()) / RATE;
}

class Phrases {
public:
    explicit Phrases(const std::filesystem::path& folder) : folder_(folder) {}
    // espeak-ng speaking `text` (in `voice`) as 16 kHz mono samples.
    Samples say(const std::string& text, const std::string& voice = "en") {
        const auto wav = folder_ / ("phrase-" + std::to_string(count_++) + ".wav");
        tindrel::testing::run_tool({"espeak-ng", "-v", voice, "-w", wav.string(), text});
        return tindrel::testing::mono_16k_samples(wav.string());
    }

private:
    std::filesystem::path folder_;
    int count_ = 0;
};

// The batch that holds the sound played from `at` seconds of `played` (by its content).
struct Located {
    core::AudioBatch batch;
    double played_at;  // seconds into what was played
};

std::vector<Located> locate_all(const std::vector<core::AudioBatch>& batches, const Samples& played,
                                double playback_started) {
    std::vector<Located> found;
    for (const auto& batch : batches) {
        if (auto at =
                tindrel::testing::locate_in(batch.pcm_bytes, played, batch.started_at - playback_started))
            found.push_back({batch, *at});
    }
    return found;
}

// How the sinks spent the four seconds before anyone spoke.
enum class SinksBefore {
    idle,                  // as they are, running with nothing played
    suspended,             // suspended when idle for a second, before capture started
    suspended_while_heard  // suspended while captured, so both sources deliver nothing, then resumed
};

// Both sides at once: a remote voice on the sink "call" (heard through its monitor) and the user on
// a microphone stand-in, both players writing in real time, after the sinks sat idle for four
// seconds (one test for each way, so that they run side by side). Every batch must start within
// 0.2 s of when its first sample was played, and be exactly as long as its audio.
class PulseCaptureLiveSinks : public PulseServerTest, public ::testing::WithParamInterface<SinksBefore> {};

TEST_P(PulseCaptureLiveSinks, BatchTimesAreWhenTheAudioWasPlayedAfterIdleOrSuspendedSinks) {
    const bool suspend = GetParam() == SinksBefore::suspended;
    Phrases phrases(scratch_.path());
    Samples remote_track = silence(0.5);
    append(remote_track, phrases.say("Good morning, can you hear me well?"));
    append(remote_track, silence(2.0));
    append(remote_track, phrases.say("The quarterly numbers look fine to me."));
    Samples mic_track = silence(1.2);
    append(mic_track, phrases.say("Yes, I hear you clearly.", "en+f3"));
    append(mic_track, silence(2.0));
    append(mic_track, phrases.say("Let us go through them now.", "en+f3"));

    if (suspend) server().load_suspend_on_idle(1);
    server().load_null_sink("call");
    server().set_default_sink("call");
    const std::string microphone_input = server().add_microphone("microphone");
    if (suspend) {
        for (int i = 0; i < 100 && server().suspended_sinks().size() < 2; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(server().suspended_sinks().size(), 2U) << server().pactl({"list", "short", "sinks"});
    }

    CaptureLog log;
    LinuxPulseAudioBackend backend(16000, 1, 30, 2.0, std::nullopt, commands_for(server()));
    backend.start(log.batch_callback(), log.status_callback(), log.activity_callback(), CaptureDeviceSelection{});
    ASSERT_TRUE(wait_for_capture_streams(server(), 2)) << ::testing::PrintToString(log.statuses());
    if (GetParam() == SinksBefore::suspended_while_heard) {
        ASSERT_TRUE(log.wait_for_frames(core::Source::remote) && log.wait_for_frames(core::Source::self));
        for (const char* sink : {"call", "microphone_input"}) server().pactl({"suspend-sink", sink, "1"});
        std::this_thread::sleep_for(4s);
        for (const char* sink : {"call", "microphone_input"}) server().pactl({"suspend-sink", sink, "0"});
    } else {
        std::this_thread::sleep_for(4s);  // idle: nothing waits for the first audio
    }
    tindrel::testing::RealTimeFeed remote_feed(server(), "call", pcm_of(remote_track), RATE, 1);
    tindrel::testing::RealTimeFeed mic_feed(server(), microphone_input, pcm_of(mic_track), RATE, 1);
    remote_feed.wait();
    mic_feed.wait();
    std::this_thread::sleep_for(2500ms);  // the last segments close after their silence
    backend.stop();

    // A player that ran dry played its samples later than their place says.
    ASSERT_EQ(remote_feed.underruns(), 0) << "the remote player fell behind";
    ASSERT_EQ(mic_feed.underruns(), 0) << "the microphone player fell behind";
    const auto remote = locate_all(log.batches_of(core::Source::remote), remote_track, remote_feed.started_at());
    const auto self = locate_all(log.batches_of(core::Source::self), mic_track, mic_feed.started_at());
    EXPECT_EQ(remote.size(), 2U) << ::testing::PrintToString(log.statuses());
    EXPECT_EQ(self.size(), 2U);
    for (const auto* side : {&remote, &self}) {
        const double started = side == &remote ? remote_feed.started_at() : mic_feed.started_at();
        for (const auto& found : *side) {
            const double stamped = found.batch.started_at - started;
            EXPECT_NEAR(stamped, found.played_at, 0.2)
                << core::to_text(found.batch.source) << "; the server started the stream "
                << started - (side == &remote ? remote_feed : mic_feed).first_written_at()
                << " s after its first samples were written";
            EXPECT_NEAR(found.batch.ended_at - found.batch.started_at,
                        static_cast<double>(found.batch.pcm_bytes.size()) / 32000.0, 1e-6);
        }
    }
    EXPECT_EQ(log.batches().size(), remote.size() + self.size()) << "a batch matched nothing that was played";
}

INSTANTIATE_TEST_SUITE_P(Live, PulseCaptureLiveSinks,
                         ::testing::Values(SinksBefore::idle, SinksBefore::suspended,
                                           SinksBefore::suspended_while_heard),
                         [](const ::testing::TestParamInfo<SinksBefore>& info) {
                             switch (info.param) {
                                 case SinksBefore::idle: return std::string("Idle");
                                 case SinksBefore::suspended: return std::string("Suspended");
                                 case SinksBefore::suspended_while_heard: break;
                             }
                             return std::string("SuspendedWhileHeard");
                         });

// A microphone fed in real time and Stop at the moment the last word ends: the words the server
// still held (it hands audio over in chunks) are in the last batch.
TEST_F(PulseCaptureLive, WordsSaidRightBeforeStopAreInTheLastBatch) {
    Phrases phrases(scratch_.path());
    Samples spoken = silence(0.5);
    append(spoken, phrases.say("Every word said right before the stop must still reach the transcript."));
    const std::string microphone_input = server().add_microphone("microphone");
    CaptureLog log;
    LinuxPulseAudioBackend backend(16000, 1, 30, 2.0, std::nullopt, commands_for(server()));
    backend.start(log.batch_callback(), log.status_callback(), log.activity_callback(),
                  CaptureDeviceSelection{.self_device_name = "microphone",
                                         .remote_device_name = std::string(AUDIO_DEVICE_DISABLED)});
    ASSERT_TRUE(log.wait_for_frames(core::Source::self));
    tindrel::testing::RealTimeFeed feed(server(), microphone_input, pcm_of(spoken), RATE, 1);
    feed.wait_written();
    if (const double wait = feed.ends_at() - core::wall_clock_seconds(); wait > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    const auto asked = std::chrono::steady_clock::now();
    backend.stop();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    log.close();

    // A player that ran dry would still be speaking at the stop.
    ASSERT_EQ(feed.underruns(), 0) << "the player fell behind";
    const auto batches = locate_all(log.batches(), spoken, feed.started_at());
    ASSERT_EQ(batches.size(), 1U) << ::testing::PrintToString(log.statuses());
    const auto& last = batches.back();
    const double kept_until = last.played_at + static_cast<double>(last.batch.pcm_bytes.size()) / 32000.0;
    EXPECT_GE(kept_until, seconds_of(spoken) - 0.1)
        << "lost " << seconds_of(spoken) - kept_until << " s of speech";
    EXPECT_LT(took, 3.5) << "the drain is bounded";
    EXPECT_EQ(log.late_batches(), 0);
}

// The first words of a call are said while the capture thread still builds its speech detector
// (loading the model takes seconds on a busy machine, and longer under the sanitizers): they
// wait for it and arrive whole, timed when they were played. Here the detector is ready only
// after the whole phrase was played.
TEST_F(PulseCaptureLive, WordsSaidWhileTheDetectorIsBuiltAreKeptAndTimedWhenPlayed) {
    Phrases phrases(scratch_.path());
    Samples spoken = silence(0.5);
    append(spoken, phrases.say("These first words arrive before the detector is ready."));
    append(spoken, silence(0.5));
    const std::string microphone_input = server().add_microphone("microphone");
    std::promise<void> built;
    const std::shared_future<void> may_build = built.get_future().share();
    CaptureLog log;
    CaptureDevice device;
    device.name = "microphone";
    device.source = core::Source::self;
    const auto commands = commands_for(server());
    CaptureWorker worker(device, 16000, 1, 30, log.batch_callback(), log.activity_callback(), log.status_callback(),
                         commands, [may_build]() -> std::unique_ptr<SpeechDetector> {
                             may_build.wait_for(60s);
                             return std::make_unique<SileroStreamingVad>();
                         });
    worker.start();
    // The server records the microphone for the worker before its detector exists.
    bool recording = false;
    for (int i = 0; i < 400 && !recording; ++i) {
        if (const auto pid = worker.capture_process_id()) {
            for (const auto& stream : parse_pulseaudio_source_outputs(commands->list_source_outputs()))
                recording = recording || stream.process_id == *pid;
        }
        if (!recording) std::this_thread::sleep_for(50ms);
    }
    if (!recording) built.set_value();
    ASSERT_TRUE(recording) << "nothing records the microphone until the detector is built";
    tindrel::testing::RealTimeFeed feed(server(), microphone_input, pcm_of(spoken), RATE, 1);
    feed.wait();
    built.set_value();
    ASSERT_TRUE(log.wait_for_frames(core::Source::self));
    worker.request_drain();
    worker.stop();
    log.close();

    ASSERT_EQ(feed.underruns(), 0) << "the player fell behind";
    const auto batches = locate_all(log.batches(), spoken, feed.started_at());
    ASSERT_EQ(batches.size(), 1U) << ::testing::PrintToString(log.statuses());
    const auto& found = batches.front();
    EXPECT_LE(found.played_at, 0.5) << "the first words are missing";
    EXPECT_NEAR(found.batch.started_at - feed.started_at(), found.played_at, 0.2);
    const double kept_until = found.played_at + static_cast<double>(found.batch.pcm_bytes.size()) / 32000.0;
    EXPECT_GE(kept_until, seconds_of(spoken) - 0.6) << "the last words are missing";
    EXPECT_EQ(log.batches().size(), 1U);
}

// With the microphone "mic_a" chosen exactly, the default microphone changes to "mic_b": the server
// moves streams that followed the old default, so mic_b's voice must not arrive under mic_a's name,
// and mic_a's own voice must still arrive.
TEST_F(PulseCaptureLive, AnExactlyChosenMicrophoneStaysItselfWhenTheDefaultChanges) {
    Phrases phrases(scratch_.path());
    const Samples said_to_b = phrases.say("This was said into the other microphone.", "en+m3");
    const Samples said_to_a = phrases.say("And this into the chosen one.", "en+f3");
    const std::string input_b = server().add_microphone("mic_b");
    const std::string input_a = server().add_microphone("mic_a");  // the default now
    CaptureLog log;
    LinuxPulseAudioBackend backend(16000, 1, 30, 2.0, std::nullopt, commands_for(server()));
    backend.start(log.batch_callback(), log.status_callback(), log.activity_callback(),
                  CaptureDeviceSelection{.self_device_name = "mic_a",
                                         .remote_device_name = std::string(AUDIO_DEVICE_DISABLED)});
    ASSERT_TRUE(log.wait_for_frames(core::Source::self));
    server().set_default_source("mic_b");
    std::this_thread::sleep_for(1500ms);
    {
        Samples track = silence(0.3);
        append(track, said_to_b);
        tindrel::testing::RealTimeFeed feed(server(), input_b, pcm_of(track), RATE, 1);
        feed.wait();
    }
    std::this_thread::sleep_for(2s);
    Samples track_a = silence(0.3);
    append(track_a, said_to_a);
    tindrel::testing::RealTimeFeed feed_a(server(), input_a, pcm_of(track_a), RATE, 1);
    feed_a.wait();
    std::this_thread::sleep_for(2500ms);
    // The capture stream records mic_a itself.
    const auto outputs = server().pactl({"list", "short", "source-outputs"});
    const auto sources = server().pactl({"list", "short", "sources"});
    backend.stop();

    Samples said_b_padded = silence(0.3);
    append(said_b_padded, said_to_b);
    for (const auto& batch : log.batches()) {
        EXPECT_EQ(batch.device_name, "mic_a");
        EXPECT_FALSE(tindrel::testing::locate_in(batch.pcm_bytes, said_b_padded, 0.0, 1000.0).has_value())
            << "mic_b's voice arrived as mic_a";
    }
    EXPECT_EQ(locate_all(log.batches(), track_a, feed_a.started_at()).size(), 1U)
        << ::testing::PrintToString(log.statuses()) << "\n"
        << outputs << "\n"
        << sources;
}

// The remote side leaks into the microphone as an exact copy at a known delay and gain: copies up
// to 0.29 s late are marked echo at every gain and polarity, a copy 0.35 s late and the user's own
// voice never. Through the real capture of both sides, the live session's hold and the guard. Each
// row of the table is a call of its own (they run side by side).
struct EchoGroup {
    double delay;  // seconds; negative: no copy (the user speaks instead)
    double gain;
    bool user_speaks_too = false;
};

struct EchoCase {
    const char* name;
    std::size_t first_line;  // of the remote lines
    std::vector<EchoGroup> groups;
};

void PrintTo(const EchoCase& table, std::ostream* out) { *out << table.name; }

class PulseCaptureLiveEcho : public PulseServerTest, public ::testing::WithParamInterface<EchoCase> {};

// One line of a run's batches, for a failure message.
std::string describe(const tindrel::testing::LiveCallRun& run) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(3);
    for (const auto& entry : run.batches) {
        text << core::to_text(entry.batch.source) << " " << run.relative(entry.batch.started_at) << "-"
             << run.relative(entry.batch.ended_at) << " played "
             << (entry.played_at ? std::to_string(*entry.played_at) : std::string("?")) << " echo "
             << entry.decision.is_echo;
        if (entry.decision.correlation)
            text << " correlation " << *entry.decision.correlation << " residual "
                 << entry.decision.residual_ratio.value_or(-1) << " coverage "
                 << entry.decision.coverage_ratio.value_or(-1) << " lag " << entry.decision.lag_seconds.value_or(-1);
        text << "\n";
    }
    return text.str();
}

// Both tracks played as a call, stopped half a second after they end.
tindrel::testing::LiveCallRun echo_call(const Samples& remote, const Samples& mic) {
    tindrel::testing::LiveCallOptions options;
    options.remote = remote;
    options.mic = mic;
    options.stop_after_seconds = 0.5;
    return tindrel::testing::run_live_call(options);
}

TEST_P(PulseCaptureLiveEcho, EchoesOfTheRemoteSideAreMarkedAndTheUsersOwnVoiceNever) {
    const EchoCase& table = GetParam();
    Phrases phrases(scratch_.path());
    const char* remote_lines[] = {"We start the meeting now.",      "The first point is the budget.",
                                  "Sales grew by ten percent.",     "Costs stayed about the same.",
                                  "The second point is hiring.",    "We need two more engineers.",
                                  "The third point is the office.", "The lease ends in spring.",
                                  "Any questions so far?",          "Then we move on.",
                                  "The last point is travel.",      "Please book early.",
                                  "That was the agenda.",           "Thank you all."};
    struct Placed {
        EchoGroup group;
        std::optional<double> remote_start{};
        double mic_start = 0.0;
    };
    std::vector<Placed> groups;
    Samples remote_track = silence(0.5);
    Samples mic_track = silence(0.5);
    std::size_t line = table.first_line;
    int own = 0;
    for (const EchoGroup& group : table.groups) {
        Placed placed{group};
        const double start = seconds_of(remote_track);
        const bool copy = group.delay >= 0;
        Samples heard;
        if (copy || group.user_speaks_too) {
            heard = phrases.say(remote_lines[line++ % std::size(remote_lines)]);
            placed.remote_start = start;
        }
        Samples said;
        if (copy) {
            said = silence(group.delay);
            for (std::int16_t sample : heard)
                said.push_back(
                    static_cast<std::int16_t>(std::clamp(std::lround(sample * group.gain), -32768L, 32767L)));
        } else {
            said = phrases.say(own++ == 0 ? "I think that is right." : "Sorry, could you repeat that?", "en+f3");
        }
        placed.mic_start = start + (copy ? group.delay : 0.0);
        append(remote_track, heard);
        append(mic_track, said);
        const double end = std::max(seconds_of(remote_track), seconds_of(mic_track)) + 2.2;
        remote_track.resize(static_cast<std::size_t>(std::lround(end * RATE)), 0);
        mic_track.resize(static_cast<std::size_t>(std::lround(end * RATE)), 0);
        groups.push_back(placed);
    }

    const auto run = echo_call(remote_track, mic_track);
    // The copies are exact only in what was played without a gap.
    ASSERT_EQ(run.player_underruns, 0) << "the player fell behind";

    for (const Placed& placed : groups) {
        const EchoGroup& group = placed.group;
        SCOPED_TRACE(::testing::Message() << "delay " << group.delay << " gain " << group.gain
                                          << (group.user_speaks_too ? " with the user" : ""));
        const tindrel::testing::LiveCallBatch* mic = nullptr;
        const tindrel::testing::LiveCallBatch* original = nullptr;
        for (const auto& entry : run.batches) {
            if (!entry.played_at) continue;
            const double at = *entry.played_at;
            if (entry.batch.source == core::Source::self && std::abs(at + 0.3 - placed.mic_start) < 0.5) mic = &entry;
            if (placed.remote_start && entry.batch.source == core::Source::remote &&
                std::abs(at + 0.3 - *placed.remote_start) < 0.5)
                original = &entry;
        }
        ASSERT_NE(mic, nullptr) << "no microphone batch\n" << describe(run);
        const bool echo = group.delay >= 0 && group.delay < 0.3;
        EXPECT_EQ(mic->decision.is_echo, echo) << describe(run);
        if (echo) {
            ASSERT_NE(original, nullptr) << describe(run);
            EXPECT_NEAR(mic->decision.lag_seconds.value_or(-1), group.delay, 0.03) << describe(run);
            // The copy is stamped within 0.3 s of its original, as it was heard.
            EXPECT_NEAR(mic->batch.started_at - original->batch.started_at, *mic->played_at - *original->played_at,
                        0.3);
        }
    }
}

std::vector<EchoGroup> copies_at(double gain, std::optional<double> too_late_gain) {
    std::vector<EchoGroup> groups;
    for (double delay : {0.0, 0.05, 0.15, 0.29}) groups.push_back({delay, gain});
    if (too_late_gain) groups.push_back({0.35, *too_late_gain});
    return groups;
}

INSTANTIATE_TEST_SUITE_P(Live, PulseCaptureLiveEcho,
                         ::testing::Values(EchoCase{"FullGain", 0, copies_at(1.0, 1.0)},
                                           EchoCase{"HalfGain", 5, copies_at(0.5, -0.5)},
                                           EchoCase{"Inverted", 10, copies_at(-1.0, std::nullopt)},
                                           EchoCase{"TheUsersOwnVoice",
                                                    3,
                                                    {{-1.0, 0.0, false},    // the user alone
                                                     {-1.0, 0.0, true}}}),  // the user over the remote side
                         [](const ::testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

// The two sides' segmenters cut one sound where each hears it. The microphone hears the remote
// side four times as loud as its capture carries it, so a faint voice in the remote side's pause,
// too faint for the remote segmenter, keeps the microphone's segment open over the pause while
// the remote side closes its sentence and opens the next. The microphone batch, an exact copy,
// then runs on over two remote batches: it is echo. The same with the user speaking in that pause
// is not. Both in one call.
TEST_F(PulseCaptureLive, AnEchoRunningOverTwoRemoteBatchesIsMarkedAndTheUserSpeakingInTheirPauseIsNot) {
    constexpr double delay = 0.15;
    constexpr double pause = 2.6;
    constexpr double remote_level = 0.25;
    constexpr int loudness = 4;  // of the copy in the microphone
    constexpr double faint_level = 0.006;
    Phrases phrases(scratch_.path());
    const char* remote_lines[] = {"The first point is the budget, and sales grew by ten percent.",
                                  "The second point is hiring, we need two more engineers.",
                                  "The third point is the office, and the lease ends in spring.",
                                  "The last point is travel, so please book early."};
    const Samples faint_voice = phrases.say("Yes, I see.", "en+f3");
    const Samples user_voice = phrases.say("Sorry, could you repeat that?", "en+f3");
    struct Pair {
        bool user_speaks;
        double first_start = 0.0;  // seconds into what the remote side played
        double second_start = 0.0;
    };
    std::vector<Pair> pairs = {{false}, {true}};
    const auto scaled = [](const Samples& samples, double gain) {
        Samples out;
        for (std::int16_t sample : samples) out.push_back(static_cast<std::int16_t>(std::lround(sample * gain)));
        return out;
    };
    const auto mix_in = [](Samples& track, double at, const Samples& sound) {
        const auto from = static_cast<std::size_t>(std::lround(at * RATE));
        if (track.size() < from + sound.size()) track.resize(from + sound.size(), 0);
        for (std::size_t i = 0; i < sound.size(); ++i)
            track[from + i] = static_cast<std::int16_t>(std::clamp(track[from + i] + sound[i], -32768, 32767));
    };
    Samples remote_track = silence(0.5);
    Samples user_track;
    std::size_t line = 0;
    for (Pair& pair : pairs) {
        pair.first_start = seconds_of(remote_track);
        append(remote_track, scaled(phrases.say(remote_lines[line++]), remote_level));
        const double pause_start = seconds_of(remote_track);
        append(remote_track, silence(pause));
        pair.second_start = seconds_of(remote_track);
        append(remote_track, scaled(phrases.say(remote_lines[line++]), remote_level));
        append(remote_track, silence(3.0));
        // The faint voice lies in what the remote side still keeps of its pause (its segmenter
        // closes 1.5 s after the last speech), the user's in what it keeps nothing of.
        ASSERT_LE(0.3 + seconds_of(faint_voice), 1.5);
        mix_in(remote_track, pause_start + 0.3, scaled(faint_voice, faint_level));
        if (pair.user_speaks) mix_in(user_track, pause_start + delay + 0.6, user_voice);
    }
    Samples mic_track = silence(delay);
    append(mic_track, scaled(remote_track, loudness));
    user_track.resize(mic_track.size(), 0);
    mix_in(mic_track, 0.0, user_track);

    // What makes the case: read from memory, the remote side's segmenter closes each first line
    // before its second begins, and the microphone's keeps the first pause open. The detector reads
    // 512-sample windows from wherever a capture begins, so a live run may fall on any alignment
    // of the tracks to them: the split must hold on each.
    const auto batch_holding = [](const std::vector<core::AudioBatch>& batches, double at) {
        return std::find_if(batches.begin(), batches.end(), [&](const core::AudioBatch& batch) {
            return batch.started_at <= at && batch.ended_at > at;
        });
    };
    for (int shift = 0; shift < 512; shift += 32) {
        SCOPED_TRACE("read from memory " + std::to_string(shift) + " samples late");
        const double late = static_cast<double>(shift) / RATE;
        const auto shifted = [shift](const Samples& track) {
            Samples out(static_cast<std::size_t>(shift), 0);
            append(out, track);
            return out;
        };
        const auto offline_remote = tindrel::testing::offline_batches(shifted(remote_track), core::Source::remote);
        const auto offline_mic = tindrel::testing::offline_batches(shifted(mic_track), core::Source::self);
        for (const Pair& pair : pairs) {
            const auto remote_first = batch_holding(offline_remote, late + pair.first_start + 0.5);
            ASSERT_NE(remote_first, offline_remote.end());
            ASSERT_LT(remote_first->ended_at, late + pair.second_start) << "the remote side kept one batch";
            const auto mic_first = batch_holding(offline_mic, late + pair.first_start + delay + 0.5);
            ASSERT_NE(mic_first, offline_mic.end());
            ASSERT_GT(mic_first->ended_at, late + pair.second_start + delay + 0.5)
                << "the microphone closed in the pause";
        }
    }

    const auto run = echo_call(remote_track, mic_track);
    ASSERT_EQ(run.player_underruns, 0) << "the player fell behind";

    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.user_speaks ? "the user speaks in the pause" : "a faint voice in the pause");
        const tindrel::testing::LiveCallBatch* mic = nullptr;
        int remote_batches = 0;
        for (const auto& entry : run.batches) {
            if (!entry.played_at) continue;
            const double start = *entry.played_at;
            const double end = start + (entry.batch.ended_at - entry.batch.started_at);
            if (entry.batch.source == core::Source::self && start < pair.first_start + delay + 0.5 &&
                end > pair.first_start + delay + 0.5)
                mic = &entry;
            if (entry.batch.source == core::Source::remote && end > pair.first_start &&
                start < pair.second_start + 1.0)
                ++remote_batches;
        }
        ASSERT_NE(mic, nullptr) << "no microphone batch\n" << describe(run);
        ASSERT_EQ(remote_batches, 2) << describe(run);
        ASSERT_GT(*mic->played_at + (mic->batch.ended_at - mic->batch.started_at), pair.second_start + delay + 0.5)
            << "the microphone batch ended before the second line\n" << describe(run);
        EXPECT_EQ(mic->decision.is_echo, !pair.user_speaks) << describe(run);
        if (!pair.user_speaks) {
            EXPECT_NEAR(mic->decision.lag_seconds.value_or(-1), delay, 0.03) << describe(run);
        }
    }
}

// An automatic gain control that moves the microphone's volume ten times a second changes
// neither the device list nor a default: it starts no pass. A new device and a new default do.
TEST_F(PulseCaptureLive, VolumeChangesStartNoPassButNewDevicesAndDefaultsDo) {
    // The real programs, counting the passes (each lists the sources once).
    class CountingCommands : public PulseCommands {
    public:
        explicit CountingCommands(std::map<std::string, std::string> environment)
            : real_(std::move(environment)) {}
        std::string list_sources() override {
            ++passes;
            return real_.list_sources();
        }
        std::optional<std::string> default_source() override { return real_.default_source(); }
        std::optional<std::string> default_sink() override { return real_.default_sink(); }
        std::string list_source_outputs() override { return real_.list_source_outputs(); }
        std::shared_ptr<core::ChildProcess> subscribe() override { return real_.subscribe(); }
        std::shared_ptr<core::ChildProcess> record(const std::string& source, int rate,
                                                   int channels) override {
            return real_.record(source, rate, channels);
        }
        std::atomic<int> passes{0};

    private:
        PulseCommandLine real_;
    };
    server().add_microphone("microphone");
    auto commands = std::make_shared<CountingCommands>(server().client_environment());
    CaptureLog log;
    // A long interval, so that every pass in the test comes from an event.
    LinuxPulseAudioBackend backend(16000, 1, 30, 60.0, std::nullopt, commands);
    backend.start(log.batch_callback(), log.status_callback(), log.activity_callback(),
                  CaptureDeviceSelection{});
    ASSERT_TRUE(log.wait_for_frames(core::Source::self));
    std::this_thread::sleep_for(1s);  // the start's own stream events are over
    const int settled = commands->passes.load();
    for (int i = 0; i < 20; ++i) {
        server().pactl({"set-source-volume", "microphone", std::to_string(60 + i) + "%"});
        server().pactl({"set-sink-volume", "microphone_input", std::to_string(60 + i) + "%"});
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(commands->passes.load(), settled) << "volume changes started passes";

    server().load_null_sink("headset");
    for (int i = 0; i < 100 && commands->passes.load() == settled; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GT(commands->passes.load(), settled) << "a new sink started no pass";
    std::this_thread::sleep_for(1s);
    const int after_new = commands->passes.load();
    server().set_default_source("headset.monitor");
    for (int i = 0; i < 100 && commands->passes.load() == after_new; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GT(commands->passes.load(), after_new) << "a new default started no pass";
    backend.stop();
}

}  // namespace
}  // namespace tindrel::audio
