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
double monotonic_seconds();

// A new live session id: the 32 lower-case hexadecimal digits of a random (version 4) UUID.
std::string random_live_session_id();

// Every operation holds one re-entrant lock for its whole run. push() is called from the capture
// threads of all devices at once; everything else belongs to the window thread. Operations called
// in the wrong state or with a stale id throw std::runtime_error and change nothing.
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

    void begin_stop(std::string_view session_id);
    void capture_stopped(std::string_view session_id);
    // Every stored envelope in push order; the store is emptied.
    std::vector<LiveBatchEnvelope> drain_ingress(std::string_view session_id);
    void finish(std::string_view session_id, bool scheduler_idle);
    // Back to idle from any state; a given id must be the current one.
    void abort(std::optional<std::string_view> session_id = std::nullopt);

private:
    void require_current(std::string_view session_id) const;
    void reset_to_idle();

    mutable std::recursive_mutex mutex_;
    LiveSessionState state_ = LiveSessionState::idle;
    std::optional<std::string> session_id_{};
    std::map<LiveDeviceKey, std::int64_t> sequences_{};
    std::vector<LiveBatchEnvelope> ingress_{};
};

}  // namespace tindrel::audio
