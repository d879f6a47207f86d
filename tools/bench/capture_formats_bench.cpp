// Capture benchmark of the Windows and macOS workers: each runs with its real normaliser,
// segmenter (Silero), gate and frame clock over a fake platform layer that hands it the same audio
// in the device's own format at fifty times real time, looped to the length asked for:
//   wasapi            the Windows worker reading 48 kHz stereo 16-bit, 1,440 frames a read
//   coreaudio         the macOS microphone worker recording 48 kHz mono float blocks of 1,440
//   screencapturekit  the macOS system-audio worker (with its bridge and queue) taking 48 kHz
//                     stereo float payloads of 1,024 frames
// and, as peers, the normaliser alone on the Windows path's audio and sox converting that audio
// to 16 kHz mono.
//
// Prints one JSON object per batch {"path","start_s","end_s"} (seconds of audio from the start
// of the path's run, by its frame clock), then one line with "audio_s", the CPU seconds per
// second of audio of each path and of the peers, "rss_growth_mb" (the largest growth of resident
// memory of a path between a tenth of its run and its end) and "peak_rss_mb"; each path's
// resident memory and heap in use at a tenth and at the end go to standard error. Asserts nothing.
//
// The fake devices deliver at DEVICE_SPEED times real time, and hand over nothing while they are
// AHEAD_LIMIT_SECONDS of audio ahead of the frames the worker's segmenter has taken. The frame
// clock (feed_segmenter.h) keeps each frame it read until 0.3 s of wall time have passed, so that
// the arrivals after it can settle its time: a real device delivers 0.3 s of audio meanwhile,
// these fakes 15 s. Handing audio over as fast as the worker read it, they put up to four minutes
// of audio (8 MB) there in bursts, and resident memory rose with the largest burst so far (the
// allocator keeps what it once took): 3 to 8 MB from a tenth to the end of a run, while the heap
// in use after each path was the same after 600 s as after 3600 s and LeakSanitizer found
// nothing. A limit alone is not enough: a device that stops delivering until the worker has
// caught up looks to the frame clock like a stalled one, which anchors it anew and cuts the
// segment open then. So the pace is steady, the audio held stays under one bound all through a
// run (reached within its first seconds), and growth between a tenth and the end is what the
// worker itself adds; the limit bounds what a worker held up on a busy machine is handed. The
// CPU the fake delivery thread of the system-audio path spends waiting is left out of that
// path's figure; what it spends delivering is counted.
//
//   tindrel_capture_formats_bench WAV [--seconds N]

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_segmenter.h"
#include "audio/macos/mac_capture_devices.h"
#include "audio/macos/mac_microphone_worker.h"
#include "audio/macos/mac_system_audio_worker.h"
#include "audio/pcm_frame_normalizer.h"
#include "audio/wasapi/windows_wasapi_worker.h"
#include "bench_main.h"
#include "core/child_process.h"
#include "core/logging.h"

namespace {

using namespace std::chrono_literals;
namespace audio = tindrel::audio;
namespace core = tindrel::core;

constexpr const char* USAGE = "usage: tools/bench-capture-formats WAV [--seconds N]";
// How fast the fake devices deliver: seconds of audio per second of wall time.
constexpr double DEVICE_SPEED = 50.0;
// How much audio a fake device may have handed over beyond what the worker's segmenter has taken.
constexpr double AHEAD_LIMIT_SECONDS = 30.0;
// Every path's device runs at this rate, and every worker's frames are this long.
constexpr int DEVICE_RATE = 48000;
constexpr double FRAME_SECONDS = 0.03;

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Bytes handed out by malloc and not freed, in all arenas.
double heap_in_use_mb() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

void run_checked(std::vector<std::string> argv) {
    core::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    core::RunOptions options;
    options.timeout = std::chrono::hours(2);
    const auto result = core::run_process(std::move(spawn), options);
    if (!result.status.success()) throw std::runtime_error("sox failed: " + result.stderr_text);
}

// The WAV in one device format, by sox: raw little-endian interleaved samples.
core::PcmBytes converted(const std::string& wav, const std::string& folder, int rate, int channels, bool is_float) {
    const std::string raw = folder + "/clip-" + std::to_string(rate) + "-" + std::to_string(channels) +
                            (is_float ? "-f32" : "-s16") + ".raw";
    run_checked({"sox", wav, "-t", "raw", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b",
                 is_float ? "32" : "16", "-e", is_float ? "floating-point" : "signed-integer", "-L", raw});
    std::ifstream in(raw, std::ios::binary);
    core::PcmBytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.empty()) throw std::runtime_error("sox made no audio of " + wav);
    return bytes;
}

// The clip, looped: frame after frame until `total_frames` have been taken, delivered at
// DEVICE_SPEED from the first look at it on.
class Looped {
public:
    Looped(const core::PcmBytes& clip, int bytes_per_frame, std::int64_t total_frames)
        : clip_(clip), bytes_per_frame_(bytes_per_frame), clip_frames_(static_cast<std::int64_t>(clip.size()) / bytes_per_frame),
          total_frames_(total_frames) {}

    // Up to `frames` frames; empty once all were taken.
    core::PcmBytes take(std::int64_t frames) {
        frames = std::min(frames, total_frames_ - taken_);
        core::PcmBytes out;
        out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, frames) * bytes_per_frame_));
        while (frames > 0) {
            const std::int64_t at = taken_ % clip_frames_;
            const std::int64_t run = std::min(frames, clip_frames_ - at);
            const auto begin = clip_.begin() + at * bytes_per_frame_;
            out.insert(out.end(), begin, begin + run * bytes_per_frame_);
            taken_ += run;
            frames -= run;
        }
        return out;
    }
    // Frames delivered by now and not taken yet.
    std::int64_t ready() {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - since()).count();
        const auto delivered = static_cast<std::int64_t>(elapsed * DEVICE_SPEED * DEVICE_RATE);
        return std::max<std::int64_t>(0, std::min(delivered, total_frames_) - taken_);
    }
    // Returns once `frames` more frames (or all that are left) have been delivered.
    void wait_until_ready(std::int64_t frames) {
        const std::int64_t until = std::min(total_frames_, taken_ + frames);
        std::this_thread::sleep_until(since() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    std::chrono::duration<double>(static_cast<double>(until) /
                                                                                  (DEVICE_SPEED * DEVICE_RATE))));
    }
    std::int64_t taken() const { return taken_; }
    double seconds_taken() const { return static_cast<double>(taken_) / DEVICE_RATE; }
    std::int64_t total() const { return total_frames_; }
    bool done() const { return taken_ >= total_frames_; }

private:
    std::chrono::steady_clock::time_point since() {
        if (!started_) started_ = std::chrono::steady_clock::now();
        return *started_;
    }

    const core::PcmBytes& clip_;
    int bytes_per_frame_;
    std::int64_t clip_frames_;
    std::int64_t total_frames_;
    std::int64_t taken_ = 0;
    std::optional<std::chrono::steady_clock::time_point> started_;
};

// What one path's run gives.
struct PathRun {
    std::string path;
    double cpu_seconds = 0.0;
    double rss_at_tenth = 0.0;
    double rss_at_end = 0.0;
    double heap_at_tenth = 0.0;
    double heap_at_end = 0.0;
    std::vector<std::pair<double, double>> batches;  // start and end; the audio is not kept
    std::optional<double> clock_start;               // where the frame clock put the first frame
};

// The callbacks of a run, and the moment a tenth of the audio has been handed over.
struct Collector {
    explicit Collector(PathRun& r) : run(r) {}

    PathRun& run;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::atomic<bool> tenth_seen{false};
    std::atomic<std::int64_t> frames_taken{0};  // by the worker's segmenter: one activity each

    audio::BatchCallback on_batch() {
        return [this](const core::AudioBatch& batch) {
            std::lock_guard lock(mutex);
            run.batches.emplace_back(batch.started_at, batch.ended_at);
        };
    }
    audio::ActivityCallback on_activity() {
        return [this](const core::ActivityUpdate& update) {
            ++frames_taken;
            std::lock_guard lock(mutex);
            if (!run.clock_start) run.clock_start = update.updated_at - FRAME_SECONDS;
        };
    }
    audio::StatusCallback on_status() {
        return [](const std::string& text) { std::fprintf(stderr, "status: %s\n", text.c_str()); };
    }
    // The device has handed over as much as it may until the worker takes more.
    bool ahead(const Looped& source) const {
        return source.seconds_taken() - static_cast<double>(frames_taken.load()) * FRAME_SECONDS >=
               AHEAD_LIMIT_SECONDS;
    }
    // From the fake layer, as it hands audio over.
    void handed(const Looped& source) {
        if (!tenth_seen && source.taken() * 10 >= source.total()) {
            tenth_seen = true;
            run.rss_at_tenth = rss_mb();
            run.heap_at_tenth = heap_in_use_mb();
        }
        if (source.done()) {
            std::lock_guard lock(mutex);
            if (!done) {
                done = true;
                ended.notify_all();
            }
        }
    }
    void wait_until_handed() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [this] { return done; });
    }
};

// The looped clip as a device hands it over: as it is delivered while it lasts (nothing while the
// worker is too far behind), then nothing until closed.
class DeviceReads {
public:
    DeviceReads(Looped& source, Collector& collector) : source_(source), collector_(collector) {}

    // `frames` frames once delivered (fewer at the end), none at once while the worker is too far
    // behind; throws `closed_text` once closed (waiting for that when the clip is over).
    core::PcmBytes take(std::int64_t frames, const char* closed_text) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) throw std::runtime_error(closed_text);
        }
        if (!source_.done()) {
            if (collector_.ahead(source_)) return {};
            source_.wait_until_ready(frames);
            core::PcmBytes data = source_.take(frames);
            collector_.handed(source_);
            return data;
        }
        std::unique_lock lock(mutex_);
        closed_changed_.wait(lock, [this] { return closed_; });
        throw std::runtime_error(closed_text);
    }
    // Frames to be had now: none while the worker is too far behind.
    long ready() const { return collector_.ahead(source_) ? 0L : static_cast<long>(source_.ready()); }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        closed_changed_.notify_all();
    }

private:
    Looped& source_;
    Collector& collector_;
    std::mutex mutex_;
    std::condition_variable closed_changed_;
    bool closed_ = false;
};

// ---- the Windows path: a PortAudio layer whose stream hands over the looped clip ----

class BenchStream final : public audio::PortAudioStream {
public:
    BenchStream(Looped& source, Collector& collector) : reads_(source, collector) {}
    std::vector<std::uint8_t> read(int frames) override { return reads_.take(frames, "Stream is stopped"); }
    std::optional<long> read_available() override { return reads_.ready(); }
    void close() override { reads_.close(); }

private:
    DeviceReads reads_;
};

class BenchInstance final : public audio::PortAudioInstance {
public:
    BenchInstance(Looped& source, Collector& collector) : source_(source), collector_(collector) {}
    audio::PortAudioHostApiRecord wasapi_host_api() override { return {.index = 0, .default_input_device = -1}; }
    std::vector<audio::PortAudioDeviceRecord> wasapi_devices() override { return {}; }
    std::shared_ptr<audio::PortAudioStream> open_input_stream(int, int channels, int rate, int) override {
        if (rate != DEVICE_RATE || channels != 2) throw std::runtime_error("Invalid sample rate");
        stream_ = std::make_shared<BenchStream>(source_, collector_);
        return stream_;
    }
    void terminate() override {
        if (stream_) stream_->close();
    }

private:
    Looped& source_;
    Collector& collector_;
    std::shared_ptr<BenchStream> stream_;
};

class BenchLayer final : public audio::PortAudioLayer {
public:
    BenchLayer(Looped& source, Collector& collector) : source_(source), collector_(collector) {}
    std::shared_ptr<audio::PortAudioInstance> initialise() override {
        return std::make_shared<BenchInstance>(source_, collector_);
    }

private:
    Looped& source_;
    Collector& collector_;
};

// ---- the macOS microphone path: a recorder of the looped clip ----

class BenchRecorder final : public audio::MicrophoneRecorder {
public:
    BenchRecorder(Looped& source, Collector& collector) : reads_(source, collector) {}
    audio::RecordedBlock record(int frames) override {
        const core::PcmBytes bytes = reads_.take(frames, "the recorder is closed");
        audio::RecordedBlock block;
        block.channels = 1;
        block.frames = static_cast<int>(bytes.size() / 4);
        block.samples.resize(bytes.size() / 4);
        if (!bytes.empty()) std::memcpy(block.samples.data(), bytes.data(), block.samples.size() * 4);
        return block;
    }
    void close() override { reads_.close(); }

private:
    DeviceReads reads_;
};

class BenchMicrophones final : public audio::MacMicrophoneProvider {
public:
    BenchMicrophones(Looped& source, Collector& collector) : source_(source), collector_(collector) {}
    std::vector<audio::MicrophoneRecord> list_microphones() override { return {{.id = "bench", .name = "Bench"}}; }
    std::shared_ptr<audio::MicrophoneRecorder> open_recorder(const std::string&, int, int, int) override {
        return std::make_shared<BenchRecorder>(source_, collector_);
    }

private:
    Looped& source_;
    Collector& collector_;
};

// ---- the macOS system-audio path: a framework whose delivery thread hands over the clip ----

struct BenchBuffer final : audio::SampleBufferAccess {
    core::PcmBytes bytes;
    std::optional<audio::AudioStreamDescription> stream_description() const override {
        return audio::AudioStreamDescription{.sample_rate = static_cast<double>(DEVICE_RATE), .channels_per_frame = 2.0,
                                             .format_flags = audio::AUDIO_FORMAT_FLAG_IS_FLOAT};
    }
    std::size_t data_length() const override { return bytes.size(); }
    int copy_data(std::uint8_t* destination, std::size_t length) const override {
        std::memcpy(destination, bytes.data(), std::min(length, bytes.size()));
        return 0;
    }
};

struct BenchContent final : audio::ShareableContent {
    std::size_t display_count() const override { return 1; }
};

class BenchScreenCapture final : public audio::ScreenCaptureNative {
public:
    BenchScreenCapture(Looped& source, Collector& collector) : source_(source), collector_(collector) {}
    ~BenchScreenCapture() override {
        stopped_ = true;
        if (delivery_.joinable()) delivery_.join();
    }
    // Set once the worker exists: the delivery keeps its queue from running over (full speed
    // without dropping audio).
    std::function<std::size_t()> queued;
    // CPU seconds the delivery thread spent waiting for the worker: the fake's, not the path's.
    double waiting_cpu_seconds() const { return waiting_cpu_seconds_.load(); }

    void load() override {}
    void request_shareable_content(audio::ShareableContentCompletion done) override {
        done(std::make_shared<BenchContent>(), std::nullopt);
    }
    std::shared_ptr<audio::NativeCaptureStream> make_stream(const audio::ShareableContent&,
                                                            const audio::SystemAudioStreamConfiguration&,
                                                            std::shared_ptr<audio::ScreenCaptureDelegateOwner> owner) override {
        return std::make_shared<Stream>(*this, std::move(owner));
    }

private:
    class Stream final : public audio::NativeCaptureStream {
    public:
        Stream(BenchScreenCapture& capture, std::shared_ptr<audio::ScreenCaptureDelegateOwner> owner)
            : capture_(capture), owner_(std::move(owner)) {}
        audio::AddOutputResult add_audio_output() override { return {.success = true}; }
        void start_capture(audio::CaptureCompletion done) override {
            done(std::nullopt);
            capture_.delivery_ = std::thread([&capture = capture_, owner = owner_] { capture.deliver(*owner); });
        }
        void stop_capture(audio::CaptureCompletion done) override {
            capture_.stopped_ = true;
            done(std::nullopt);
        }

    private:
        BenchScreenCapture& capture_;
        std::shared_ptr<audio::ScreenCaptureDelegateOwner> owner_;
    };

    void deliver(audio::ScreenCaptureDelegateOwner& owner) {
        BenchBuffer buffer;
        while (!stopped_ && !source_.done()) {
            const double waiting_from = thread_cpu_seconds();
            while (!stopped_ &&
                   ((queued && queued() >= audio::SYSTEM_AUDIO_QUEUE_ITEMS / 2) || collector_.ahead(source_)))
                std::this_thread::sleep_for(200us);
            source_.wait_until_ready(1024);
            waiting_cpu_seconds_ = waiting_cpu_seconds_.load() + (thread_cpu_seconds() - waiting_from);
            buffer.bytes = source_.take(1024);
            owner.did_output_sample_buffer(buffer, true);
            collector_.handed(source_);
        }
    }

    Looped& source_;
    Collector& collector_;
    std::atomic<bool> stopped_{false};
    std::atomic<double> waiting_cpu_seconds_{0.0};
    std::thread delivery_;
};

// Runs one worker over its source until the source is used up and the worker has been stopped.
// `start` returns the CPU seconds the fake layer spent on waiting of its own, left out of the path's.
template <typename Start>
PathRun run_path(const std::string& path, const core::PcmBytes& clip, int bytes_per_frame, double seconds, Start&& start) {
    PathRun run;
    run.path = path;
    Looped source(clip, bytes_per_frame, static_cast<std::int64_t>(seconds * DEVICE_RATE));
    Collector collector(run);
    const double cpu_before = process_cpu_seconds();
    const double fake_waiting_cpu = start(source, collector, [&] {
        collector.wait_until_handed();
        run.rss_at_end = rss_mb();
        run.heap_at_end = heap_in_use_mb();
    });
    run.cpu_seconds = process_cpu_seconds() - cpu_before - fake_waiting_cpu;
    return run;
}

double normalizer_cpu(const core::PcmBytes& clip, double seconds) {
    Looped source(clip, 4, static_cast<std::int64_t>(seconds * 48000));
    audio::PcmFrameNormalizer normalizer(48000, 2, 16000, 30, audio::PcmSampleFormat::int16);
    const double before = thread_cpu_seconds();
    std::size_t frames = 0;
    while (!source.done()) frames += normalizer.feed(source.take(1440)).size();
    frames += normalizer.flush(true).size();
    if (frames == 0) throw std::runtime_error("the normaliser gave no frame");
    return thread_cpu_seconds() - before;
}

double sox_cpu(const std::string& folder, double seconds, double clip_seconds) {
    const std::string raw = folder + "/clip-48000-2-s16.raw";
    const auto repeats = static_cast<long>(std::max(0.0, std::ceil(seconds / clip_seconds) - 1));
    const double before = children_cpu_seconds();
    run_checked({"sox", "-t", "raw", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", "-L", raw, "-t",
                 "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L", "/dev/null", "repeat",
                 std::to_string(repeats)});
    return children_cpu_seconds() - before;
}

int run(int argc, char** argv) {
    tindrel::bench::CommandLine line(argc, argv);
    std::optional<std::string> wav;
    int seconds = 600;
    while (line.more()) {
        const std::string_view arg = line.next();
        if (arg == "--seconds") {
            seconds = tindrel::bench::whole_number_argument(arg, line.value_of(arg), 1, 24 * 3600);
        } else if (arg.starts_with("--") || wav) {
            throw tindrel::bench::UsageError("unexpected argument " + std::string(arg));
        } else {
            wav = std::string(arg);
        }
    }
    if (!wav) throw tindrel::bench::UsageError("a WAV file is needed");

    char folder_template[] = "/tmp/tindrel-capture-bench-XXXXXX";
    if (!mkdtemp(folder_template)) throw std::runtime_error("no scratch folder");
    const std::string folder = folder_template;
    const core::PcmBytes stereo16 = converted(*wav, folder, 48000, 2, false);
    const core::PcmBytes mono_float = converted(*wav, folder, 48000, 1, true);
    const core::PcmBytes stereo_float = converted(*wav, folder, 48000, 2, true);
    const double clip_seconds = static_cast<double>(stereo16.size()) / 4 / 48000;

    // The speech model is loaded once per process: loaded here, it is not counted to the first path,
    // whose device would meanwhile hand over minutes of audio at full speed to wait for it.
    { const audio::AudioSegmenter warm_up(core::Source::remote); }

    std::vector<PathRun> runs;
    runs.push_back(run_path("wasapi", stereo16, 4, seconds, [](Looped& source, Collector& collector, auto&& wait) {
        auto layer = std::make_shared<BenchLayer>(source, collector);
        audio::CaptureDevice device{.name = "wasapi:remote:0:Bench [Loopback]", .source = core::Source::remote,
                                    .index = 0, .sample_rate = DEVICE_RATE, .channels = 2, .is_loopback = true,
                                    .backend = "wasapi"};
        audio::WindowsWasapiCaptureWorker worker(device, 16000, 1, 30, collector.on_batch(), collector.on_activity(),
                                                 collector.on_status(), [layer] { return layer; });
        worker.start();
        wait();
        worker.stop();
        return 0.0;
    }));
    runs.push_back(run_path("coreaudio", mono_float, 4, seconds, [](Looped& source, Collector& collector, auto&& wait) {
        auto provider = std::make_shared<BenchMicrophones>(source, collector);
        const audio::CaptureDevice device = audio::build_macos_capture_devices(provider->list_microphones(), false).at(0);
        audio::MacMicrophoneCaptureWorker worker(device, provider, collector.on_batch(), collector.on_activity(),
                                                 collector.on_status());
        worker.start();
        wait();
        worker.stop();
        return 0.0;
    }));
    runs.push_back(run_path("screencapturekit", stereo_float, 8, seconds,
                            [](Looped& source, Collector& collector, auto&& wait) {
        auto native = std::make_shared<BenchScreenCapture>(source, collector);
        audio::MacSystemAudioCaptureWorker worker(
            audio::build_macos_capture_devices({}, true).at(0), collector.on_batch(), collector.on_activity(),
            collector.on_status(), [native] { return std::make_unique<audio::ScreenCaptureKitBridge>(native); });
        native->queued = [&worker] { return worker.queued_payloads(); };
        worker.start();
        wait();
        worker.stop();
        native->queued = nullptr;
        return native->waiting_cpu_seconds();
    }));

    double growth = 0.0;
    nlohmann::ordered_json summary{{"audio_s", seconds}};
    for (const PathRun& run : runs) {
        const double start = run.clock_start.value_or(0.0);
        for (const auto& [started_at, ended_at] : run.batches) {
            std::printf("%s\n", nlohmann::ordered_json{{"path", run.path},
                                                       {"start_s", started_at - start},
                                                       {"end_s", ended_at - start}}
                                    .dump()
                                    .c_str());
        }
        summary[run.path + "_cpu_s_per_audio_s"] = run.cpu_seconds / seconds;
        growth = std::max(growth, run.rss_at_end - run.rss_at_tenth);
        std::fprintf(stderr, "%s: resident %.1f MB at a tenth, %.1f MB at the end; heap in use %.1f MB, %.1f MB\n",
                     run.path.c_str(), run.rss_at_tenth, run.rss_at_end, run.heap_at_tenth, run.heap_at_end);
    }
    summary["normalizer_cpu_s_per_audio_s"] = normalizer_cpu(stereo16, seconds) / seconds;
    summary["sox_cpu_s_per_audio_s"] = sox_cpu(folder, seconds, clip_seconds) / seconds;
    summary["rss_growth_mb"] = std::round(growth * 10.0) / 10.0;
    summary["peak_rss_mb"] = tindrel::bench::peak_rss_mb();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::printf("%s\n", summary.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tindrel::bench::bench_main("tools/bench-capture-formats", USAGE, [&] { return run(argc, argv); });
}
