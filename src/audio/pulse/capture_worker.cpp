#include "audio/pulse/capture_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "audio/audio_segmenter.h"
#include "audio/internal/batch_callback_gate.h"
#include "audio/internal/capture_stop.h"
#include "audio/internal/feed_segmenter.h"
#include "core/logging.h"
#include "core/wall_clock.h"

namespace tindrel::audio {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds JOIN_LIMIT = 2s;
constexpr std::chrono::milliseconds PROCESS_GRACE = 200ms;

// Room for many seconds of audio in the pipe from parec (the default is 64 KiB, two seconds of
// the working format), so that what "still buffered" counts is all there: a whole hand-over of
// the server, and what arrives while the detector is being built or the capture thread is held
// up on a busy machine. The largest size an unprivileged process may ask for by default comes
// first (about 32 s); a smaller one still works, it only holds less.
constexpr int PIPE_BYTES[] = {1024 * 1024, 256 * 1024};

void enlarge_pipe(int fd) {
    for (const int bytes : PIPE_BYTES) {
        if (::fcntl(fd, F_SETPIPE_SZ, bytes) >= 0) return;
    }
}

// A descriptor that wakes a capture thread blocked in poll(): the stop requests write to it.
class Wakeup {
public:
    Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Wakeup() {
        if (fd_ >= 0) ::close(fd_);
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    int fd() const { return fd_; }
    void ring() const {
        if (fd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    }
    void clear() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

// Bytes that have arrived in the pipe and wait to be read.
std::size_t bytes_waiting(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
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
    DetectorFactory make_detector;

    CaptureStop stop;
    Wakeup wakeup;
    // Orders the hand-over of the process between the capture thread and a stop.
    std::recursive_mutex resource_mutex;
    std::shared_ptr<core::ChildProcess> process;  // guarded by resource_mutex

    Shared(CaptureDevice device_, int sample_rate_, int channels_, int frame_ms_, BatchCallback on_batch,
           ActivityCallback on_activity_, StatusCallback on_status_, std::shared_ptr<PulseCommands> commands_,
           DetectorFactory make_detector_)
        : device(std::move(device_)),
          sample_rate(sample_rate_),
          channels(channels_),
          frame_ms(frame_ms_),
          gate(std::move(on_batch)),
          on_activity(std::move(on_activity_)),
          on_status(std::move(on_status_)),
          commands(std::move(commands_)),
          make_detector(std::move(make_detector_)) {}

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
    // The next whole frame with when it was heard, or a frame without PCM when nothing of one
    // arrived by `settle_by`; none at the end of the stream (a short last read is dropped) or when
    // capture must end.
    std::optional<CapturedFrame> read_frame(int fd, std::size_t frame_bytes, std::optional<double> settle_by,
                                            bool& stream_ended);
    // After a drain's time ran out: whether `need` more bytes of what had arrived by then are
    // still to be read (they were heard before the request; only the reader was late).
    bool backlog_holds(int fd, std::size_t need);
    // A drain that was cut by the force step tells how much audio it left unread.
    void report_unread(int fd, std::size_t partial_bytes);
    void release(const std::shared_ptr<core::ChildProcess>& parec);

    // Bytes of the backlog not taken yet; set when the drain's time runs out (capture thread only).
    std::optional<std::size_t> backlog_left;
};

void CaptureWorker::Shared::capture() {
    const std::string& key = device.name;
    // parec starts first and the detector is built while the audio collects in the pipe: building
    // it loads the speech model, which takes seconds on a busy machine, and the words said
    // meanwhile must not be lost. Their times come from their arrival like any other frame's.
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
        if (stop.must_end()) send_quietly(parec, SIGTERM);
    }
    enlarge_pipe(parec->stdout_pipe().get());

    std::optional<AudioSegmenter> segmenter;
    try {
        SegmenterOptions options;
        options.device_name = key;
        options.config.sample_rate = sample_rate;
        options.config.frame_ms = frame_ms;
        if (make_detector) options.speech_detector = make_detector();
        segmenter.emplace(device.source, std::move(options));
    } catch (const std::exception& error) {
        report("Could not start " + key + ": " + error.what());
        release(parec);
        return;
    }
    if (const auto& warning = segmenter->detector_warning()) report(*warning);

    bool stream_ended = false;
    capture_frames(*segmenter, *parec, stream_ended);
    if (!stop.requested()) {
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
    SegmenterFeed feed(segmenter, gate, on_activity);
    feed_frames(
        feed,
        [&](std::optional<double> settle_by) { return read_frame(fd, frame_bytes, settle_by, stream_ended); },
        [&](const std::string& error) { report(device.name + ": capture frame error: " + error); }, &stop);
    try {
        feed.finish();
    } catch (const std::exception& error) {
        core::get_logger()->error("{}: the last segment could not be delivered: {}", device.name, error.what());
    }
}

std::optional<CapturedFrame> CaptureWorker::Shared::read_frame(int fd, std::size_t frame_bytes,
                                                               std::optional<double> settle_by,
                                                               bool& stream_ended) {
    CapturedFrame frame;
    frame.pcm.resize(frame_bytes);
    std::size_t have = 0;
    while (have < frame_bytes) {
        if (stop.must_end()) {
            if (stop.ended_at_once() || !backlog_holds(fd, frame_bytes - have)) {
                report_unread(fd, have);
                return std::nullopt;
            }
            // The backlog holds the rest of the frame: read it without waiting for more.
            const ssize_t got = ::read(fd, frame.pcm.data() + have, frame_bytes - have);
            if (got > 0) {
                have += static_cast<std::size_t>(got);
                *backlog_left -= static_cast<std::size_t>(got);
            } else if (got == 0 || errno != EINTR) {
                stream_ended = true;
                return std::nullopt;
            }
            continue;
        }
        const double now = core::wall_clock_seconds();
        if (have == 0 && settle_by && now >= *settle_by) {
            frame.pcm.clear();
            frame.arrival.read_at = now;
            return frame;
        }
        int timeout_ms = -1;
        const auto limit = [&timeout_ms](long long ms) {
            const int bounded = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
            timeout_ms = timeout_ms < 0 ? bounded : std::min(timeout_ms, bounded);
        };
        if (const auto deadline = stop.read_deadline())
            limit(std::chrono::ceil<std::chrono::milliseconds>(*deadline - CaptureStop::Clock::now()).count());
        if (have == 0 && settle_by) limit(static_cast<long long>(std::ceil((*settle_by - now) * 1000.0)));
        struct pollfd entries[2] = {{fd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
        const int ready = ::poll(entries, wakeup.fd() >= 0 ? 2 : 1, timeout_ms);
        if (ready < 0 && errno != EINTR) {
            stream_ended = true;
            return std::nullopt;
        }
        if (ready <= 0) continue;  // a time-out or a signal: the stop and the settling are looked at again
        if (entries[1].revents != 0) wakeup.clear();
        if (entries[0].revents == 0) continue;
        const ssize_t got = ::read(fd, frame.pcm.data() + have, frame_bytes - have);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
            stop.note_progress();
        } else if (got == 0 || errno != EINTR) {
            stream_ended = true;  // a short last read is dropped
            return std::nullopt;
        }
    }
    // What waits behind the frame is counted before the clock is read: a thread held up between
    // the two then makes the frame look later, never earlier, than it arrived.
    const double bytes_per_second = static_cast<double>(sample_rate) * channels * 2;
    frame.arrival.buffered_seconds = static_cast<double>(bytes_waiting(fd)) / bytes_per_second;
    frame.arrival.read_at = core::wall_clock_seconds();
    return frame;
}

bool CaptureWorker::Shared::backlog_holds(int fd, std::size_t need) {
    if (!backlog_left) backlog_left = bytes_waiting(fd);
    return *backlog_left >= need && bytes_waiting(fd) >= need;
}

void CaptureWorker::Shared::report_unread(int fd, std::size_t partial_bytes) {
    // A plain stop drops what waits on purpose (a removed device, a pass's restart); a drain the
    // force step cut short loses audio the user said before Stop, and says so.
    if (!stop.drain_requested() || !stop.ended_at_once()) return;
    const std::size_t unread = bytes_waiting(fd) + partial_bytes;
    if (unread == 0) return;
    const double seconds = static_cast<double>(unread) / (static_cast<double>(sample_rate) * channels * 2);
    report(fmt::format("{}: capture stopped with {:.1f} s of audio not read", device.name, seconds));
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
                             std::shared_ptr<PulseCommands> commands, DetectorFactory make_detector)
    : shared_(std::make_shared<Shared>(std::move(device), sample_rate, channels, frame_ms, std::move(on_batch),
                                       std::move(on_activity), std::move(on_status), std::move(commands),
                                       std::move(make_detector))) {}

CaptureWorker::~CaptureWorker() = default;

const CaptureDevice& CaptureWorker::device() const { return shared_->device; }

std::optional<pid_t> CaptureWorker::capture_process_id() const {
    if (const auto process = shared_->current_process()) return process->pid();
    return std::nullopt;
}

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
    shared_->stop.request_now();
    shared_->wakeup.ring();
    // Ending parec ends its output, which ends the blocking read.
    send_quietly(shared_->current_process(), SIGTERM);
}

void CaptureWorker::request_drain() {
    // Audio waiting in the pipe (the capture thread is still building its detector, or was held
    // up) has been delivered: such a source is not quiet, and what it delivered is read.
    if (const auto process = shared_->current_process(); process && bytes_waiting(process->stdout_pipe().get()) > 0)
        shared_->stop.note_progress();
    // parec goes on delivering: the capture thread ends the read once the drain is done.
    if (shared_->stop.request_drain()) shared_->wakeup.ring();
}

void CaptureWorker::stop() {
    if (!shared_->stop.requested()) request_stop();
    std::unique_ptr<core::DaemonThread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread = std::move(thread_);
    }
    const auto process_before = shared_->current_process();
    // The first join also covers what is left of a drain.
    const auto first_join =
        JOIN_LIMIT + std::chrono::ceil<std::chrono::milliseconds>(shared_->stop.drain_time_left());
    bool ended = !thread || thread->join_for(first_join);
    request_stop();
    auto process = shared_->current_process();
    send_quietly(process ? process : process_before, SIGKILL);
    if (!ended) ended = thread->join_for(JOIN_LIMIT);
    shared_->gate.close();
    if (!ended) shared_->report(shared_->device.name + ": capture thread did not stop; late audio callbacks were disabled");
}

}  // namespace tindrel::audio
