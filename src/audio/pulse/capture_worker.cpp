#include "audio/pulse/capture_worker.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <vector>

#include "audio/audio_segmenter.h"
#include "audio/internal/batch_callback_gate.h"
#include "audio/internal/feed_segmenter.h"
#include "core/logging.h"

namespace tindrel::audio {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds JOIN_LIMIT = 2s;
constexpr std::chrono::milliseconds PROCESS_GRACE = 200ms;

// Reads until `size` bytes arrived or the stream ended; the count read.
std::size_t read_exactly(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t have = 0;
    while (have < size) {
        const ssize_t got = ::read(fd, data + have, size - have);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    return have;
}

void send_quietly(const std::shared_ptr<core::ChildProcess>& process, int signal_number) {
    if (!process) return;
    try {
        if (process->running()) process->send_signal(signal_number);
    } catch (const std::exception&) {
    }
}

}  // namespace

// Everything the capture thread touches: it may outlive the worker object when it was given up on.
struct CaptureWorker::Shared {
    CaptureDevice device;
    int sample_rate;
    int channels;
    int frame_ms;
    BatchCallbackGate gate;
    ActivityCallback on_activity;
    StatusCallback on_status;
    std::shared_ptr<PulseCommands> commands;

    std::atomic<bool> stop_requested{false};
    // Orders the hand-over of the process between the capture thread and a stop.
    std::recursive_mutex resource_mutex;
    std::shared_ptr<core::ChildProcess> process;  // guarded by resource_mutex

    Shared(CaptureDevice device_, int sample_rate_, int channels_, int frame_ms_, BatchCallback on_batch,
           ActivityCallback on_activity_, StatusCallback on_status_, std::shared_ptr<PulseCommands> commands_)
        : device(std::move(device_)),
          sample_rate(sample_rate_),
          channels(channels_),
          frame_ms(frame_ms_),
          gate(std::move(on_batch)),
          on_activity(std::move(on_activity_)),
          on_status(std::move(on_status_)),
          commands(std::move(commands_)) {}

    void report(const std::string& text) {
        if (!on_status) return;
        try {
            on_status(text);
        } catch (const std::exception& error) {
            core::get_logger()->error("status callback of {} failed: {}", device.name, error.what());
        }
    }

    std::shared_ptr<core::ChildProcess> current_process() {
        std::lock_guard lock(resource_mutex);
        return process;
    }

    void capture();
    // Reads parec in whole frames into the segmenter, then flushes the open segment.
    void capture_frames(AudioSegmenter& segmenter, core::ChildProcess& parec, bool& stream_ended);
    void release(const std::shared_ptr<core::ChildProcess>& parec);
};

void CaptureWorker::Shared::capture() {
    const std::string& key = device.name;
    std::optional<AudioSegmenter> segmenter;
    try {
        SegmenterOptions options;
        options.device_name = key;
        options.config.sample_rate = sample_rate;
        options.config.frame_ms = frame_ms;
        segmenter.emplace(device.source, std::move(options));
    } catch (const std::exception& error) {
        report("Could not start " + key + ": " + error.what());
        return;
    }
    if (const auto& warning = segmenter->detector_warning()) report(*warning);

    std::shared_ptr<core::ChildProcess> parec;
    try {
        parec = commands->record(key, sample_rate, channels);
    } catch (const std::exception& error) {
        report("Could not start " + key + ": " + error.what());
        return;
    }
    {
        // A stop requested while parec was being started finds no process to end: end it here.
        std::lock_guard lock(resource_mutex);
        process = parec;
        if (stop_requested.load()) send_quietly(parec, SIGTERM);
    }

    bool stream_ended = false;
    capture_frames(*segmenter, *parec, stream_ended);
    if (!stop_requested.load()) {
        // At the end of the stream parec is about to exit; give it the moment it needs to be reaped.
        const auto status = stream_ended ? parec->wait_for(PROCESS_GRACE) : parec->poll();
        if (status && !status->success())
            report(key + ": capture exited with code " + std::to_string(status->returncode()));
    }
    release(parec);
}

void CaptureWorker::Shared::capture_frames(AudioSegmenter& segmenter, core::ChildProcess& parec, bool& stream_ended) {
    const auto frame_bytes = static_cast<std::size_t>(segmenter.frame_bytes());
    const int fd = parec.stdout_pipe().get();
    const FrameReader read_frame = [&]() -> std::optional<std::vector<std::uint8_t>> {
        if (stop_requested.load()) return std::nullopt;
        std::vector<std::uint8_t> frame(frame_bytes);
        if (read_exactly(fd, frame.data(), frame_bytes) < frame_bytes) {
            stream_ended = true;  // a short last read is dropped
            return std::nullopt;
        }
        return frame;
    };
    SegmenterFeed feed(segmenter, gate, on_activity, core::wall_clock_seconds());
    feed_frames(feed, read_frame, [&](const std::string& error) { report(device.name + ": capture frame error: " + error); });
    try {
        feed.finish();
    } catch (const std::exception& error) {
        core::get_logger()->error("{}: the last segment could not be delivered: {}", device.name, error.what());
    }
}

void CaptureWorker::Shared::release(const std::shared_ptr<core::ChildProcess>& parec) {
    {
        std::lock_guard lock(resource_mutex);
        if (process == parec) process.reset();
    }
    try {
        if (parec->running()) parec->terminate(PROCESS_GRACE);
    } catch (const std::exception&) {
    }
}

CaptureWorker::CaptureWorker(CaptureDevice device, int sample_rate, int channels, int frame_ms,
                             BatchCallback on_batch, ActivityCallback on_activity, StatusCallback on_status,
                             std::shared_ptr<PulseCommands> commands)
    : shared_(std::make_shared<Shared>(std::move(device), sample_rate, channels, frame_ms, std::move(on_batch),
                                       std::move(on_activity), std::move(on_status), std::move(commands))) {}

CaptureWorker::~CaptureWorker() = default;

const CaptureDevice& CaptureWorker::device() const { return shared_->device; }

std::string CaptureWorker::thread_name() const {
    return "tindrel-" + std::string(core::to_text(shared_->device.source)) + "-" + shared_->device.name;
}

void CaptureWorker::start() {
    std::lock_guard lock(thread_mutex_);
    if (started_) return;
    started_ = true;
    thread_ = std::make_unique<core::DaemonThread>(thread_name(), [shared = shared_] { shared->capture(); });
}

bool CaptureWorker::is_alive() const {
    std::lock_guard lock(thread_mutex_);
    return thread_ && thread_->is_alive();
}

void CaptureWorker::request_stop() {
    shared_->stop_requested.store(true);
    // Ending parec ends its output, which ends the blocking read.
    send_quietly(shared_->current_process(), SIGTERM);
}

void CaptureWorker::stop() {
    request_stop();
    std::unique_ptr<core::DaemonThread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread = std::move(thread_);
    }
    const auto process_before = shared_->current_process();
    bool ended = !thread || thread->join_for(JOIN_LIMIT);
    auto process = shared_->current_process();
    send_quietly(process ? process : process_before, SIGKILL);
    if (!ended) ended = thread->join_for(JOIN_LIMIT);
    shared_->gate.close();
    if (!ended) shared_->report(shared_->device.name + ": capture thread did not stop; late audio callbacks were disabled");
}

}  // namespace tindrel::audio
