#pragma once

// The thread-safe entry of finished speech batches into one live recording at a time, and the
// stop/drain walk of that recording. Capture threads push batches straight in, so that the last
// batch a segmenter flushes while capture is stopping is already stored before the window hears
// of it; the window drains what was stored and steps the session back to idle.

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/monotonic_clock.h"
#include "core/records.h"

namespace tindrel::audio {

// One capture device: its source and its name. A batch without a name counts as the device
// "<self>" or "<remote>", so that all unnamed batches of one source share a key.
struct LiveDeviceKey {
    core::Source source = core::Source::self;
    std::string device_name{};
    auto operator<=>(const LiveDeviceKey&) const = default;
};

LiveDeviceKey live_device_key(const core::AudioBatch& batch);

// A batch as the live session accepted it.
struct LiveBatchEnvelope {
    std::string session_id{};
    std::int64_t sequence = 0;  // from 1 per device key in each live session
    core::AudioBatch batch{};
    double captured_at = 0.0;  // steady-clock seconds when the batch was pushed

    LiveDeviceKey device_key() const { return live_device_key(batch); }
    bool operator==(const LiveBatchEnvelope&) const = default;
};

enum class LiveSessionState { idle, listening, stopping_capture, draining };

// "idle", "listening", "stopping_capture", "draining": the texts error messages show.
std::string_view to_text(LiveSessionState state);

// Seconds of std::chrono::steady_clock, the clock captured_at is read from.
using core::monotonic_seconds;

// A new live session id: the 32 lower-case hexadecimal digits of a random (version 4) UUID.
std::string random_live_session_id();

// A drained group in time order, with the remote batches first within every run of batches that
// overlap one another, so that a remote batch reaches the echo guard before the microphone
// batches that overlap it are classified.
std::vector<LiveBatchEnvelope> remote_first_among_overlapping(std::vector<LiveBatchEnvelope> group);

// A microphone batch waits in the session until the remote capture has heard past its end by the
// echo guard's lag window, so that the remote batch it may merely echo is there to compare it
// with: the two captures hand their audio over at different moments (the server delivers in
// chunks), and a microphone batch drained before its remote original would pass the guard. It
// waits at most LIVE_ECHO_HOLD_SECONDS after its push, and nothing waits once capture has stopped.
inline constexpr double LIVE_ECHO_HOLD_SECONDS = 2.5;
inline constexpr double LIVE_ECHO_HOLD_MARGIN_SECONDS = 0.3;

// Every operation holds one re-entrant lock for its whole run. push() and note_capture_progress()
// are called from the capture threads of all devices at once; everything else belongs to the
// window thread. Operations called in the wrong state or with a stale id throw std::runtime_error
// and change nothing.
class LiveSession {
public:
    LiveSessionState state() const;
    std::optional<std::string> session_id() const;

    // From idle only. The id is stripped of blanks; absent or empty gives a random one, blanks
    // only are refused (std::invalid_argument). Returns the id now current.
    std::string start(std::optional<std::string_view> session_id = std::nullopt);

    // Accepts the batch while listening or stopping capture for the current id, numbering it per
    // device and storing it before returning; anything else returns absent (not an error).
    std::optional<LiveBatchEnvelope> push(std::string_view session_id, core::AudioBatch batch,
                                          std::optional<double> captured_at = std::nullopt);

    // The capture callback's activity of one frame (its `updated_at` is where the device's frame
    // clock stands): the progress of a remote device lets held microphone batches go. True when
    // this made a held batch ready, so that the caller wakes the window to drain it. Anything but
    // a remote update of the current session while capturing is ignored (false). `now` is the
    // steady clock in monotonic_seconds() (read when absent).
    bool note_capture_progress(std::string_view session_id, const core::ActivityUpdate& update,
                               std::optional<double> now = std::nullopt);

    void begin_stop(std::string_view session_id);
    void capture_stopped(std::string_view session_id);
    // Every stored envelope that is ready, in push order; the store keeps only the microphone
    // batches still held (none once capture has stopped).
    std::vector<LiveBatchEnvelope> drain_ingress(std::string_view session_id,
                                                 std::optional<double> now = std::nullopt);
    // When (monotonic_seconds()) the first held batch will be let go whatever the remote side
    // does; absent when nothing is held. The window arms a timer for it.
    std::optional<double> next_release_at() const;
    void finish(std::string_view session_id, bool scheduler_idle);
    // Back to idle from any state; a given id must be the current one.
    void abort(std::optional<std::string_view> session_id = std::nullopt);

private:
    struct Stored {
        LiveBatchEnvelope envelope;
        bool held = false;
    };
    // How far a remote device's capture has got: `settled` is where its clock stood at the note
    // before the latest one, so every batch that device closed up to there has been pushed (a
    // frame's activity comes before the batch it closes).
    struct RemoteProgress {
        double settled = 0.0;
        double latest = 0.0;
        double noted_at = 0.0;
    };

    void require_current(std::string_view session_id) const;
    void reset_to_idle();
    bool capturing() const;
    bool still_held(const LiveBatchEnvelope& envelope, double now) const;
    // Lets go every held batch that no longer needs to wait; true when one was let go.
    bool release_ready(double now);

    mutable std::recursive_mutex mutex_;
    LiveSessionState state_ = LiveSessionState::idle;
    std::optional<std::string> session_id_{};
    std::map<LiveDeviceKey, std::int64_t> sequences_{};
    std::vector<Stored> ingress_{};
    std::map<std::string, RemoteProgress> remote_progress_{};
};

}  // namespace tindrel::audio
