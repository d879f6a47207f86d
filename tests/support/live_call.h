#pragma once

// A call played through a private sound server into the real capture backend, with every batch
// on the road the window gives it: the batch callback pushes it into a live session (whose
// activity callback tells the session how far the remote capture has got), a "window" thread
// drains the session, orders each drained group so that remote batches come first among
// overlapping ones, and runs every batch through one echo guard.
//
// Both sides play in lock-step from one two-channel sink in real time (a call's player: each
// sample written when it is due): channel 1 is the remote side, heard through the
// source "call_remote.monitor", channel 2 the microphone, heard through "call_mic". A copy of the
// remote side on channel 2 is an echo with an exact, known delay and gain.
//
// Used by the capture tests and by tools/bench-live.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/live_echo_guard.h"
#include "core/records.h"

namespace tindrel::testing {

struct LiveCallOptions {
    std::vector<std::int16_t> remote;  // 16 kHz mono
    std::vector<std::int16_t> mic;     // 16 kHz mono; the shorter side is padded with silence
    // Seconds between the start of capture and the start of playback, not waiting for the first
    // audio of either side (the sinks sit idle meanwhile); absent: playback starts as soon as both
    // sides deliver frames.
    std::optional<double> idle_seconds{};
    // Sinks and sources nobody uses are suspended after this many seconds (module-suspend-on-idle).
    std::optional<int> suspend_after_seconds{};
    // Seconds between the end of playback and Stop.
    double stop_after_seconds = 4.0;
    std::function<void(const std::string&)> on_status{};
};

struct LiveCallBatch {
    core::AudioBatch batch;
    audio::LiveEchoDecision decision;
    // When the batch's first sample was played, in seconds from the start of playback: where its
    // sound lies in what its side played (found by its content), when it could be found.
    std::optional<double> played_at{};
    // The closest batch the segmenter makes of the same side's audio read from memory, in seconds
    // from the start of playback, when there is one.
    std::optional<double> expected_start{};
    std::optional<double> expected_end{};
};

struct LiveCallRun {
    double playback_started = 0.0;  // wall-clock seconds
    double stopped_at = 0.0;        // wall-clock seconds when Stop was called
    double audio_seconds = 0.0;
    std::vector<LiveCallBatch> batches;  // in the order the window saw them
    double process_cpu_seconds = 0.0;    // from the start of playback to the end of Stop
    double parec_cpu_seconds = 0.0;
    // How often the player ran dry: each time, all it played afterwards sounded late.
    int player_underruns = 0;

    // Seconds from the start of playback.
    double relative(double wall) const { return wall - playback_started; }
};

// Throws std::runtime_error when the run cannot be made (no server, a side never delivering).
LiveCallRun run_live_call(const LiveCallOptions& options);

// The batches the segmenter (with its default detector) makes of 16 kHz mono audio, with times
// in seconds from its first sample.
std::vector<core::AudioBatch> offline_batches(const std::vector<std::int16_t>& pcm, core::Source source);

// Where `pcm` (16-bit little-endian, 16 kHz) lies in `played`: the position of its first sample in
// seconds, searched within `search_seconds` of `guess`; absent when no stretch of it matches.
std::optional<double> locate_in(const core::PcmBytes& pcm, const std::vector<std::int16_t>& played,
                                double guess, double search_seconds = 3.0);

// 16 kHz mono samples of a WAV file, converted by sox when it is in another format.
std::vector<std::int16_t> mono_16k_samples(const std::string& wav);

}  // namespace tindrel::testing
