#pragma once

// The capture interface the window uses for live recording: the record of one capture endpoint,
// the choice of endpoints per source, and the backend that keeps one capture worker running per
// wanted device and hands finished speech segments to a callback.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace tindrel::audio {

inline constexpr std::string_view AUDIO_DEVICE_AUTO = "__auto__";
inline constexpr std::string_view AUDIO_DEVICE_DISABLED = "__disabled__";

// On the capture thread of a device, through the gates of the run.
using BatchCallback = std::function<void(const core::AudioBatch&)>;
// On the capture thread, once for every frame handed to the segmenter.
using ActivityCallback = std::function<void(const core::ActivityUpdate&)>;
// One English status text, on whichever thread reports.
using StatusCallback = std::function<void(const std::string&)>;

// One capture endpoint.
struct CaptureDevice {
    std::string name;  // the device key, unique within one listing
    core::Source source = core::Source::self;
    std::optional<std::int64_t> index{};
    std::optional<std::string> backend_id{};
    std::optional<int> sample_rate{};
    std::optional<int> channels{};
    bool is_loopback = false;
    std::string backend = "pulseaudio";
    bool is_default = false;
    bool operator==(const CaptureDevice&) const = default;
};

// At most one wanted device per source. Absent or AUDIO_DEVICE_DISABLED switches the source off;
// AUDIO_DEVICE_AUTO takes the default device, else the first by name; any other text names one
// device by its exact key.
struct CaptureDeviceSelection {
    std::optional<std::string> self_device_name = std::string(AUDIO_DEVICE_AUTO);
    std::optional<std::string> remote_device_name = std::string(AUDIO_DEVICE_AUTO);

    const std::optional<std::string>& choice_for(core::Source source) const;
    bool operator==(const CaptureDeviceSelection&) const = default;
};

// An exactly named device is not available.
class AudioDeviceSelectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The chosen devices, at most one per source, the "self" entry first.
std::vector<CaptureDevice> select_capture_devices(const std::vector<CaptureDevice>& devices,
                                                  const CaptureDeviceSelection& selection);
std::vector<CaptureDevice> select_capture_devices(const std::map<std::string, CaptureDevice>& devices,
                                                  const CaptureDeviceSelection& selection);

struct ReconciliationPlan {
    std::set<std::string> start;  // wanted, not running
    std::set<std::string> stop;   // running, no longer wanted
    std::set<std::string> keep;   // both
    bool operator==(const ReconciliationPlan&) const = default;
};

ReconciliationPlan diff_worker_sets(const std::set<std::string>& current, const std::set<std::string>& desired);

// One per process; the window starts it for each live recording and stops it on a thread of its
// own.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // The class the platform got ("LinuxPulseAudioBackend", "UnsupportedAudioBackend"), which the
    // self-test reports.
    virtual std::string class_name() const = 0;
    // Every capture endpoint the platform offers now, sorted by key; throws what the listing throws.
    virtual std::vector<CaptureDevice> list_capture_devices() = 0;
    // Returns at once; capture begins on the watch thread. Throws std::runtime_error while the
    // watch thread of an earlier run is still stopping.
    virtual void start(BatchCallback on_batch, StatusCallback on_status = {}, ActivityCallback on_activity = {},
                       std::optional<CaptureDeviceSelection> device_selection = std::nullopt) = 0;
    // Blocks until the watch thread and every worker have stopped or been given up on; afterwards
    // no batch callback of that run runs or will run. The workers first read what their sources
    // still hold (the audio heard up to the call, at most a few seconds, all at once), so the
    // last words before the call are in the last batches. Never call it from inside a batch
    // callback.
    virtual void stop() = 0;
};

// Every platform without a capture backend of its own.
class UnsupportedAudioBackend : public AudioBackend {
public:
    explicit UnsupportedAudioBackend(std::string platform_name);
    const std::string& platform_name() const { return platform_name_; }

    std::string class_name() const override { return "UnsupportedAudioBackend"; }
    std::vector<CaptureDevice> list_capture_devices() override { return {}; }
    void start(BatchCallback on_batch, StatusCallback on_status = {}, ActivityCallback on_activity = {},
               std::optional<CaptureDeviceSelection> device_selection = std::nullopt) override;
    void stop() override {}

private:
    std::string platform_name_;
};

// The identifier of the running operating system: "linux", "win32" or "darwin" (else the
// system's own name in lower case).
std::string running_platform_name();

// The backend for a platform identifier (the running one when absent). Never lists devices or
// opens anything.
std::unique_ptr<AudioBackend> create_audio_backend(std::optional<std::string> platform_name = std::nullopt);

}  // namespace tindrel::audio
