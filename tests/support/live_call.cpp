/*
 * Plays a two-sided call into a Pulse server started for the run, captures it through the real
 * backend and session, and measures how faithfully it came back. The remote side goes on the left
 * channel and the microphone on the right; backend callbacks push batches into the session, and a
 * second thread drains them through the echo guard into the run's record. Once capture has stopped
 * and that thread is joined, each batch is paired with one cut offline from the same samples and
 * searched for in the played audio by correlation. Playback starts after capture is seen to work,
 * or after a fixed idle wait.
 */
#include "support/live_call.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "audio/audio_segmenter.h"
#include "audio/live_session.h"
#include "audio/pulse/linux_pulse_backend.h"
#include "core/child_process.h"
#include "core/logging.h"
#include "core/wall_clock.h"
#include "support/children_cpu.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"

namespace tindrel::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* REMOTE_SOURCE = "call_remote.monitor";
constexpr const char* MIC_SOURCE = "call_mic";
// Converts between samples and seconds throughout. The sox arguments and the backend's constructor
// spell out 16000 again, so a change here has to be made there too.
constexpr int RATE = 16000;

// User plus system time of this process with all its threads. RUSAGE_SELF leaves child processes
// out; the parec children are measured separately.
double process_cpu_seconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Builds 16-bit little-endian stereo, 4 bytes a frame, and pads the shorter side with silence.
// Left {1} and right {-2, 3} give 01 00 FE FF 00 00 03 00.
std::vector<std::uint8_t> interleaved(const std::vector<std::int16_t>& left,
                                      const std::vector<std::int16_t>& right) {
    const std::size_t frames = std::max(left.size(), right.size());
    std::vector<std::uint8_t> pcm;
    pcm.reserve(frames * 4);
    for (std::size_t i = 0; i < frames; ++i) {
        for (const auto* side : {&left, &right}) {
            const auto bits = static_cast<std::uint16_t>(i < side->size() ? (*side)[i] : 0);
            pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
    }
    return pcm;
}

// The closest batch of the same side made of the played audio.
void add_expected(LiveCallBatch& entry, const std::vector<core::AudioBatch>& expected,
                  double playback_started) {
    // Moves the batch from wall-clock time to seconds since playback began, the scale on which the
    // offline batches are stamped.
    const double start = entry.batch.started_at - playback_started;
    const core::AudioBatch* closest = nullptr;
    for (const auto& candidate : expected) {
        if (!closest || std::abs(candidate.started_at - start) < std::abs(closest->started_at - start))
            closest = &candidate;
    }
    // With no offline batch for this side, the expected times stay as they were.
    if (!closest) return;
    entry.expected_start = closest->started_at;
    entry.expected_end = closest->ended_at;
}

// Pearson correlation of two stretches, computed from running sums, so loudness and a constant
// offset don't matter. {1,2,3} against {2,4,6} gives variance terms 2 and 8 and a cross term 4,
// hence 4 / sqrt(16) = 1. The caller must keep both stretches within their vectors.
double correlation(const std::vector<double>& a, std::size_t a_at, const std::vector<double>& b,
                   std::size_t b_at, std::size_t count) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = a[a_at + i], y = b[b_at + i];
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
    }
    const double n = static_cast<double>(count);
    const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    // A flat stretch has no variance and would divide by zero. The negated test also catches the
    // NaN that a count of 0 produces.
    if (!(va > 0) || !(vb > 0)) return 0.0;
    return (sab - sa * sb / n) / std::sqrt(va * vb);
}

// Means of consecutive blocks; an incomplete last block is dropped, so 20 samples in blocks of 8
// give two means. The block size must not be 0.
std::vector<double> blocks_of(const std::vector<double>& samples, std::size_t block) {
    std::vector<double> out(samples.size() / block);
    for (std::size_t i = 0; i < out.size(); ++i) {
        double sum = 0;
        for (std::size_t j = 0; j < block; ++j) sum += samples[i * block + j];
        out[i] = sum / static_cast<double>(block);
    }
    return out;
}

}  // namespace

// Returns where the batch's first sample lies in the played audio, in seconds, or nothing if
// either is shorter than half a second or no position matches well enough. The guess is on the
// same scale. The result can be negative: just the loudest window has to lie inside the played
// audio, not the start of the batch.
std::optional<double> locate_in(const core::PcmBytes& pcm, const std::vector<std::int16_t>& played,
                                double guess, double search_seconds) {
    std::vector<double> own(pcm.size() / 2);
    for (std::size_t i = 0; i < own.size(); ++i)
        own[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8));
    const std::vector<double> heard(played.begin(), played.end());
    // The loudest half second of the batch is what is looked for.
    constexpr std::size_t WINDOW = RATE / 2;
    if (own.size() < WINDOW || heard.size() < WINDOW) return std::nullopt;
    std::size_t window_at = 0;
    double loudest = -1;
    // Steps of 1600 samples are a multiple of the 8-sample block, so window_at / BLOCK below loses
    // nothing.
    for (std::size_t at = 0; at + WINDOW <= own.size(); at += RATE / 10) {
        double energy = 0;
        for (std::size_t i = at; i < at + WINDOW; ++i) energy += own[i] * own[i];
        if (energy > loudest) {
            loudest = energy;
            window_at = at;
        }
    }
    // Coarse on means of 8 samples, then sample by sample around the best coarse position. The
    // blocks of what was played are taken at every one of the 8 phases: the batch starts anywhere
    // on the sample grid, and means taken a few samples off match a high voice poorly.
    constexpr std::size_t BLOCK = 8;
    const auto own_blocks = blocks_of(own, BLOCK);
    const auto first = static_cast<long long>(std::floor((guess - search_seconds) * RATE));
    const auto last = static_cast<long long>(std::ceil((guess + search_seconds) * RATE));
    const auto window_block = static_cast<long long>(window_at / BLOCK);
    const auto window_blocks = WINDOW / BLOCK;
    const auto block = static_cast<long long>(BLOCK);
    long long best_coarse = 0;
    // Below the lowest possible correlation, so the first position tried is accepted; if none
    // fits, it stays at -2 and fails the threshold.
    double best = -2;
    for (std::size_t phase = 0; phase < BLOCK && phase < heard.size(); ++phase) {
        const auto heard_blocks =
            blocks_of(std::vector<double>(heard.begin() + static_cast<long long>(phase), heard.end()), BLOCK);
        // Division rounds towards zero, so a negative first would begin too late: -12 / 8 is -1,
        // which is sample -8. One block earlier covers it.
        for (long long start = first / block - 1; start <= last / block; ++start) {
            const long long at = start + window_block;
            // The sign is tested before the cast: -1 as size_t plus 1000 blocks would wrap round
            // to 999 and pass the size check.
            if (at < 0 || static_cast<std::size_t>(at) + window_blocks > heard_blocks.size()) continue;
            const double c = correlation(own_blocks, static_cast<std::size_t>(window_block), heard_blocks,
                                         static_cast<std::size_t>(at), window_blocks);
            if (c > best) {
                best = c;
                best_coarse = start * block + static_cast<long long>(phase);
            }
        }
    }
    if (best < 0.5) return std::nullopt;
    long long best_start = 0;
    best = -2;
    // Two blocks either side of the coarse position, 33 starts in all, now compared on the raw
    // samples.
    for (long long start = best_coarse - 16; start <= best_coarse + 16; ++start) {
        const long long at = start + static_cast<long long>(window_at);
        if (at < 0 || static_cast<std::size_t>(at) + WINDOW > heard.size()) continue;
        const double c = correlation(own, window_at, heard, static_cast<std::size_t>(at), WINDOW);
        if (c > best) {
            best = c;
            best_start = start;
        }
    }
    if (best < 0.9) return std::nullopt;
    return static_cast<double>(best_start) / RATE;
}

// Runs one side through a segmenter without any capture, stamping frames from 0: the frame
// starting at sample 24000 gets 1.5 s. Samples after the last whole frame are not fed in; flush()
// hands over a batch still open at the end.
std::vector<core::AudioBatch> offline_batches(const std::vector<std::int16_t>& pcm, core::Source source) {
    audio::AudioSegmenter segmenter(source);
    const auto frame_samples = static_cast<std::size_t>(segmenter.frame_bytes() / 2);
    std::vector<core::AudioBatch> batches;
    std::vector<std::uint8_t> frame(frame_samples * 2);
    std::size_t at = 0;
    for (; at + frame_samples <= pcm.size(); at += frame_samples) {
        for (std::size_t i = 0; i < frame_samples; ++i) {
            const auto bits = static_cast<std::uint16_t>(pcm[at + i]);
            frame[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
            frame[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        }
        if (auto batch = segmenter.process_frame(frame, static_cast<double>(at) / RATE))
            batches.push_back(*batch);
    }
    if (auto batch = segmenter.flush()) batches.push_back(*batch);
    return batches;
}

std::vector<std::int16_t> mono_16k_samples(const std::string& wav) {
    TempDir scratch;
    const fs::path raw = scratch / "samples.raw";
    core::SpawnOptions spawn;
    spawn.argv = {"sox", wav,         "-t", "raw", "-r", "16000",
                  "-c",  "1",         "-b", "16",  "-e", "signed-integer",
                  "-L",  raw.string()};
    const auto result = core::run_process(std::move(spawn));
    if (!result.status.success())
        throw std::runtime_error("sox could not read " + wav + ": " + result.stderr_text);
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Bytes pass through uint8_t first, because a signed char of 0xFE would extend its sign
        // over the high byte. FE FF thus becomes 0xFFFE, which is -2.
        samples[i] = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i])) |
            static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i + 1])) << 8);
    }
    return samples;
}

// Throws if capture of both sides doesn't begin (unless idle_seconds is set) or if the window
// thread failed.
LiveCallRun run_live_call(const LiveCallOptions& options) {
    const auto report = [&](const std::string& text) {
        if (options.on_status) options.on_status(text);
    };
    PulseServer server;
    if (options.suspend_after_seconds) server.load_suspend_on_idle(*options.suspend_after_seconds);
    // Both sides travel in one stereo stream and are split again by channel, so they keep their
    // alignment to the sample.
    server.load_null_sink("call", 2);
    server.load_remap_source(REMOTE_SOURCE, "call.monitor", "front-left");
    server.load_remap_source(MIC_SOURCE, "call.monitor", "front-right");
    server.set_default_sink("call");
    server.set_default_source(MIC_SOURCE);
    const std::vector<std::uint8_t> call = interleaved(options.remote, options.mic);

    // Declared before the backend, as are the two flags below: its callbacks hold references to
    // them, so they must outlive it.
    audio::LiveSession session;
    const std::string session_id = session.start();
    std::atomic<bool> remote_frames{false};
    std::atomic<bool> self_frames{false};
    // The default sink's own monitor (both channels mixed) would be the automatic remote choice,
    // so the remote side is named; the microphone is the automatic choice.
    const audio::CaptureDeviceSelection selection{.self_device_name = std::string(audio::AUDIO_DEVICE_AUTO),
                                                  .remote_device_name = std::string(REMOTE_SOURCE)};
    audio::LinuxPulseAudioBackend backend(
        16000, 1, 30, 2.0, std::nullopt,
        std::make_shared<audio::PulseCommandLine>(server.client_environment()));
    backend.start([&](const core::AudioBatch& batch) { session.push(session_id, batch); }, report,
                  [&](const core::ActivityUpdate& update) {
                      (update.source == core::Source::remote ? remote_frames : self_frames).store(true);
                      session.note_capture_progress(session_id, update);
                  },
                  selection);
    if (options.idle_seconds) {
        // The idle wait doesn't check that any frames arrived.
        std::this_thread::sleep_for(std::chrono::duration<double>(*options.idle_seconds));
    } else {
        // Waits up to 30 seconds (1200 rounds of 25 ms) for activity from both sides.
        for (int i = 0; i < 1200 && !(remote_frames.load() && self_frames.load()); ++i)
            std::this_thread::sleep_for(25ms);
        if (!(remote_frames.load() && self_frames.load()))
            throw std::runtime_error("the backend did not capture both sides");
    }

    LiveCallRun run;
    run.audio_seconds = static_cast<double>(call.size() / 4) / RATE;
    ChildrenCpu parec_cpu([](const std::string& name) { return name == "parec"; });
    // A jthread, so a run that fails midway still stops and joins it on the way out.
    std::jthread sampler(core::logged_thread("live-call-cpu", [&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            parec_cpu.sample();
            std::this_thread::sleep_for(100ms);
        }
    }));
    // Read once capture is under way, so start-up cost is left out.
    const double cpu_before = process_cpu_seconds();

    // Window thread only, as in the window: the guard and the record of what it decided.
    audio::LiveEchoGuard echo_guard;
    std::mutex batches_mutex;
    auto drain = [&] {
        for (auto& envelope : audio::remote_first_among_overlapping(session.drain_ingress(session_id))) {
            // The guard must look at the batch before it is moved into the record below.
            auto decision = echo_guard.observe(envelope.batch);
            std::lock_guard lock(batches_mutex);
            run.batches.push_back(
                LiveCallBatch{.batch = std::move(envelope.batch), .decision = std::move(decision)});
        }
    };
    // Carries a failure out of the thread; it is written before the thread ends and read after the
    // join.
    std::exception_ptr window_failure;
    // Declared after everything it refers to, so an early exit joins it before those objects are
    // destroyed.
    std::jthread window(core::logged_thread("live-call-window", [&](std::stop_token stop) {
        try {
            while (!stop.stop_requested()) {
                drain();
                std::this_thread::sleep_for(20ms);
            }
            drain();  // nothing is held or pushed any more once capture was declared stopped
            session.finish(session_id, true);
        } catch (...) {
            window_failure = std::current_exception();
        }
    }));

    // A gap in what is played would end every copy's exactness: the player's buffer rides out a
    // busy machine (and underruns() tells if it did not).
    RealTimeFeed feed(server, "call", call, RATE, 2);
    run.playback_started = feed.started_at();
    feed.wait_written();
    // Capture runs on for this long after the audio ends; if that moment has already passed,
    // stopping begins at once.
    const double stop_at = feed.ends_at() + options.stop_after_seconds;
    if (const double wait = stop_at - core::wall_clock_seconds(); wait > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    // A last reading while capture still runs, covering the time since the sampler's latest round.
    parec_cpu.sample();
    run.stopped_at = core::wall_clock_seconds();
    // The order matters: the session learns of the stop, the backend stops, and then capture is
    // declared stopped. The window thread is asked to end after that, so its final drain picks up
    // the last batches.
    session.begin_stop(session_id);
    backend.stop();
    session.capture_stopped(session_id);
    feed.wait();
    run.player_underruns = feed.underruns();
    window.request_stop();
    window.join();
    if (window_failure) std::rethrow_exception(window_failure);
    // Taken before the offline segmentation and the correlation search, whose heavy work would
    // otherwise count as the cost of the live call.
    run.process_cpu_seconds = process_cpu_seconds() - cpu_before;
    sampler.request_stop();
    sampler.join();
    run.parec_cpu_seconds = parec_cpu.total();

    const auto expected_remote = offline_batches(options.remote, core::Source::remote);
    const auto expected_mic = offline_batches(options.mic, core::Source::self);
    // The window thread has been joined, so the batches are used here without the lock.
    for (auto& entry : run.batches) {
        const bool remote = entry.batch.source == core::Source::remote;
        add_expected(entry, remote ? expected_remote : expected_mic, run.playback_started);
        // The batch's own timestamp serves as the guess; the position found comes from the sound
        // itself, so the two can be compared.
        entry.played_at = locate_in(entry.batch.pcm_bytes, remote ? options.remote : options.mic,
                                    run.relative(entry.batch.started_at));
    }
    return run;
}

}  // namespace tindrel::testing
