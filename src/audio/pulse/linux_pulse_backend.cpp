#include "audio/pulse/linux_pulse_backend.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string_view>

#include "audio/pulse/capture_worker.h"
#include "audio/pulse/pulse_listing.h"
#include "core/logging.h"

namespace tindrel::audio {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
constexpr std::chrono::milliseconds SUBSCRIPTION_GRACE{200};

BackendProfile pulse_profile(double reconcile_seconds) {
    return BackendProfile{
        .watch_thread_name = "tindrel-device-watch",
        .listening_status = "Listening through PulseAudio devices",
        .still_stopping_error = "Previous PulseAudio capture watcher is still stopping.",
        .listing_failure_prefix = "Could not list PulseAudio devices: ",
        .counts_label = "PulseAudio: {n} inputs, {m} outputs",
        .reports_worker_statuses = true,
        .reconcile_seconds = reconcile_seconds,
    };
}

// Terminate, up to 0.2 s, then kill and reap; errors of the system are of no use to anyone here.
void end_subscription(const std::shared_ptr<core::ChildProcess>& subscription) {
    if (!subscription) return;
    try {
        if (subscription->running()) subscription->terminate(SUBSCRIPTION_GRACE);
    } catch (const std::exception&) {
    }
}

// Events about clients and streams never change the device list, and every pass causes some:
// each pactl of a pass connects as a client, each parec adds a stream. Reacting to them would
// make every pass trigger the next one. A "change" of a source or sink (its volume, its mute, its
// state) changes neither the list nor a default: an automatic gain control that moves the
// microphone volume ten times a second would otherwise keep the passes coming. Their "new" and
// "remove" do count, and so does a "change" of the server, which is how a new default is told.
// Lines of any other shape count.
bool event_may_change_devices(std::string_view line) {
    for (const std::string_view facility : {"client #", "sink-input #", "source-output #"}) {
        if (line.find(std::string(" on ") + std::string(facility)) != std::string_view::npos) return false;
    }
    for (const std::string_view facility : {"source #", "sink #"}) {
        if (line.find(std::string("'change' on ") + std::string(facility)) != std::string_view::npos)
            return false;
    }
    return true;
}

// The event stream of `pactl subscribe`, read a line at a time with a time limit.
class EventLines {
public:
    explicit EventLines(int fd) : fd_(fd) {}

    bool open() const { return fd_ >= 0; }

    // Waits up to `timeout` for one line; true when one arrived that is not empty and not about a
    // client or stream. The end of the stream closes it for good.
    bool next_line_within(Seconds timeout) {
        if (!has_line()) {
            struct pollfd entry {
                fd_, POLLIN, 0
            };
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, Seconds(0)));
            const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(ms.count(), 60'000)));
            if (ready <= 0) return false;  // an error of the wait counts as nothing readable
            char chunk[4096];
            ssize_t got;
            do {
                got = ::read(fd_, chunk, sizeof chunk);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                fd_ = -1;
                // A last line without its newline still counts.
                return counts(std::exchange(pending_, std::string()));
            }
            pending_.append(chunk, static_cast<std::size_t>(got));
            if (!has_line()) return false;
        }
        const auto newline = pending_.find('\n');
        const bool relevant = counts(std::string_view(pending_).substr(0, newline));
        pending_.erase(0, newline + 1);
        return relevant;
    }

private:
    static bool counts(std::string_view line) { return !line.empty() && event_may_change_devices(line); }
    bool has_line() const { return pending_.find('\n') != std::string::npos; }

    int fd_;
    std::string pending_;
};

}  // namespace

LinuxPulseAudioBackend::LinuxPulseAudioBackend(int sample_rate, int channels, int frame_ms,
                                               double reconcile_seconds,
                                               std::optional<CaptureDeviceSelection> device_selection,
                                               std::shared_ptr<PulseCommands> commands)
    : ReconcilingBackend(pulse_profile(reconcile_seconds), std::move(device_selection)),
      sample_rate_(sample_rate),
      channels_(channels),
      frame_ms_(frame_ms),
      commands_(commands ? std::move(commands) : std::make_shared<PulseCommandLine>()) {}

LinuxPulseAudioBackend::~LinuxPulseAudioBackend() {
    shutdown();
}

std::vector<CaptureDevice> LinuxPulseAudioBackend::available_devices() {
    const std::string listing = commands_->list_sources();
    const auto default_source = commands_->default_source();
    const auto default_sink = commands_->default_sink();
    const auto sources = parse_pulseaudio_sources(listing);
    {
        std::lock_guard lock(state_mutex());
        source_indices_.clear();
        for (const auto& source : sources) source_indices_[source.name] = source.index;
    }
    return build_capture_devices(sources, default_source, default_sink);
}

// parec cannot ask the server to leave its stream where it is, and the server moves a stream that
// followed the default source to a new default: from then on the worker would deliver another
// microphone's audio under its device's name. Such a worker is found by its parec's stream and
// started anew on its own device (where the server then leaves it).
std::set<std::string> LinuxPulseAudioBackend::misplaced_workers(
    const std::vector<std::pair<std::string, std::shared_ptr<CaptureWorkerHandle>>>& running) {
    std::map<std::int64_t, std::int64_t> source_of_process;
    for (const auto& stream : parse_pulseaudio_source_outputs(commands_->list_source_outputs())) {
        if (stream.process_id) source_of_process[*stream.process_id] = stream.source_index;
    }
    std::map<std::string, std::int64_t> indices;
    {
        std::lock_guard lock(state_mutex());
        indices = source_indices_;
    }
    std::set<std::string> misplaced;
    for (const auto& [key, handle] : running) {
        const auto* worker = dynamic_cast<const CaptureWorker*>(handle.get());
        if (!worker) continue;
        const auto pid = worker->capture_process_id();
        const auto own = indices.find(key);
        if (!pid || own == indices.end()) continue;
        const auto recorded = source_of_process.find(*pid);
        if (recorded != source_of_process.end() && recorded->second != own->second) {
            core::get_logger()->info("capture moved by the sound server device={} source_index={}", key,
                                     recorded->second);
            misplaced.insert(key);
        }
    }
    if (misplaced.empty()) return misplaced;
    // A source being removed has its streams moved away first: such a worker is not restarted
    // here, the pass that sees its device gone stops it.
    std::map<std::string, std::int64_t> now_listed;
    for (const auto& source : parse_pulseaudio_sources(commands_->list_sources()))
        now_listed[source.name] = source.index;
    std::erase_if(misplaced, [&](const std::string& key) {
        const auto found = now_listed.find(key);
        return found == now_listed.end() || found->second != indices.at(key);
    });
    return misplaced;
}

std::unique_ptr<CaptureWorkerHandle> LinuxPulseAudioBackend::make_worker(const CaptureDevice& device,
                                                                         BatchCallback on_batch,
                                                                         ActivityCallback on_activity,
                                                                         StatusCallback on_status) {
    return std::make_unique<CaptureWorker>(device, sample_rate_, channels_, frame_ms_, std::move(on_batch),
                                           std::move(on_activity), std::move(on_status), commands_);
}

std::shared_ptr<core::ChildProcess> LinuxPulseAudioBackend::current_subscription() const {
    std::lock_guard lock(state_mutex());
    return subscription_;
}

void LinuxPulseAudioBackend::forget_subscription(const std::shared_ptr<core::ChildProcess>& subscription) {
    std::lock_guard lock(state_mutex());
    if (subscription_ == subscription) subscription_.reset();
}

void LinuxPulseAudioBackend::watch_devices() {
    reconcile_once();
    if (stop_requested()) return;

    std::shared_ptr<core::ChildProcess> subscription;
    try {
        auto started = commands_->subscribe();
        std::unique_lock lock(state_mutex());
        if (stop_requested()) {
            lock.unlock();
            end_subscription(started);
            return;
        }
        subscription_ = started;
        subscription = std::move(started);
    } catch (const std::exception& error) {
        report_status(std::string("Could not subscribe to PulseAudio events: ") + error.what());
    }

    EventLines events(subscription ? subscription->stdout_pipe().get() : -1);
    const Seconds interval(profile().reconcile_seconds);
    const Seconds event_delay(EVENT_RECONCILE_DELAY_SECONDS);
    auto periodic_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(interval);
    std::optional<Clock::time_point> event_deadline;

    while (!stop_requested()) {
        const auto next = event_deadline ? std::min(periodic_deadline, *event_deadline) : periodic_deadline;
        const Seconds wait = std::max(Seconds(next - Clock::now()), Seconds(0));
        if (events.open()) {
            if (events.next_line_within(wait) && !event_deadline)
                event_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(event_delay);
        } else {
            wait_for_stop(wait);
        }
        const auto now = Clock::now();
        const bool periodic_due = now >= periodic_deadline;
        const bool event_due = event_deadline && now >= *event_deadline;
        if (!periodic_due && !event_due) continue;
        if (stop_requested()) break;
        reconcile_once();
        if (periodic_due) periodic_deadline = now + std::chrono::duration_cast<Clock::duration>(interval);
        if (event_due) event_deadline.reset();
    }

    end_subscription(subscription);
    forget_subscription(subscription);
}

void LinuxPulseAudioBackend::after_stop_requested() {
    // The watch loop waits on the event stream: ending the subscription ends that wait at once.
    if (auto subscription = current_subscription()) {
        try {
            if (subscription->running()) subscription->send_signal(SIGTERM);
        } catch (const std::exception&) {
        }
    }
}

void LinuxPulseAudioBackend::after_first_watch_join() {
    if (auto subscription = current_subscription()) {
        try {
            if (subscription->running()) subscription->send_signal(SIGKILL);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace tindrel::audio
