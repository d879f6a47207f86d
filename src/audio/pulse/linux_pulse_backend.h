#pragma once

// The Linux capture backend: devices are the sound server's sources (a sink's ".monitor" is the
// remote side), followed by a pass every reconcile interval and by a pass shortly after each burst
// of server events, and each captured by one `parec` in the working format.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "audio/capture.h"
#include "audio/internal/reconciling_backend.h"
#include "audio/pulse/pulse_commands.h"
#include "core/constants.h"

namespace tindrel::audio {

// A burst of server events causes one pass this long after its first line.
inline constexpr double EVENT_RECONCILE_DELAY_SECONDS = 0.25;

class LinuxPulseAudioBackend final : public ReconcilingBackend {
public:
    // `commands` is the platform layer (the real programs when absent).
    explicit LinuxPulseAudioBackend(int sample_rate = core::SAMPLE_RATE, int channels = core::CHANNELS,
                                    int frame_ms = core::FRAME_MS,
                                    double reconcile_seconds = core::DEVICE_RECONCILE_SECONDS,
                                    std::optional<CaptureDeviceSelection> device_selection = std::nullopt,
                                    std::shared_ptr<PulseCommands> commands = nullptr);
    ~LinuxPulseAudioBackend() override;

    std::string class_name() const override { return "LinuxPulseAudioBackend"; }

protected:
    std::vector<CaptureDevice> available_devices() override;
    std::unique_ptr<CaptureWorkerHandle> make_worker(const CaptureDevice& device, BatchCallback on_batch,
                                                     ActivityCallback on_activity, StatusCallback on_status) override;
    std::set<std::string> misplaced_workers(
        const std::vector<std::pair<std::string, std::shared_ptr<CaptureWorkerHandle>>>& running) override;
    void watch_devices() override;
    void after_stop_requested() override;
    void after_first_watch_join() override;

private:
    // The running event subscription, read under the state lock.
    std::shared_ptr<core::ChildProcess> current_subscription() const;
    void forget_subscription(const std::shared_ptr<core::ChildProcess>& subscription);

    int sample_rate_;
    int channels_;
    int frame_ms_;
    std::shared_ptr<PulseCommands> commands_;
    std::shared_ptr<core::ChildProcess> subscription_;  // guarded by state_mutex()
    std::map<std::string, std::int64_t> source_indices_;  // of the last listing, guarded by state_mutex()
};

}  // namespace tindrel::audio
