#pragma once

// Fake platform layers of the macOS backend.
//
// FakeMicrophones: a microphone provider whose list, default and failures the test sets and
// changes between passes; its recorders deliver a paced source's float samples (fewer frames or
// more channels than asked when told), block until closed, ignore their close, or fail.
//
// FakeScreenCapture: ScreenCaptureKit as the bridge reaches it. Every start step can be held
// (until the test lets it go), fail, or never complete; once capture starts, a delivery thread of
// its own hands the delegate owner the scripted sample buffers (audio or screen, paced in real
// time or at full speed) and can stop the stream by itself.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/macos/mac_system_audio_worker.h"
#include "audio/macos/macos_audio_backend.h"
#include "audio/macos/microphone_provider.h"
#include "audio/macos/screencapturekit_bridge.h"
#include "core/wall_clock.h"
#include "native_audio.h"

namespace tindrel::audio::testing {

// ---- microphones ----

struct FakeRecorderSetup {
    std::function<std::shared_ptr<PacedSource>()> audio{};  // float32 of `channels_given` channels
    int channels_given = 1;
    int frames_given = 0;  // 0: as many as asked
    bool block_until_closed = false;
    bool block_when_over = false;  // once the audio is over, a record waits for the close
    bool ignore_close = false;
    std::optional<std::string> fail_after_blocks_error{};
    int fail_after_blocks = -1;
};

class FakeMicrophones : public MacMicrophoneProvider {
public:
    std::mutex mutex;
    std::vector<MicrophoneRecord> microphones;
    std::optional<std::string> default_id;
    std::optional<std::string> list_error;
    bool default_throws = false;
    std::map<std::string, std::string> open_errors;   // id -> error
    std::map<std::string, FakeRecorderSetup> setups;  // id -> recorder
    std::vector<std::string> opened;                  // "id rate channels block"
    std::vector<std::shared_ptr<PacedSource>> sources;
    int closes = 0;
    int records = 0;  // records begun, on every recorder
    std::vector<std::weak_ptr<class FakeRecorder>> recorders;

    void update(const std::function<void(FakeMicrophones&)>& change) {
        std::lock_guard lock(mutex);
        change(*this);
    }
    std::vector<std::string> opened_recorders() {
        std::lock_guard lock(mutex);
        return opened;
    }
    int closed_recorders() {
        std::lock_guard lock(mutex);
        return closes;
    }
    int records_begun() {
        std::lock_guard lock(mutex);
        return records;
    }

    std::vector<MicrophoneRecord> list_microphones() override {
        std::lock_guard lock(mutex);
        if (list_error) throw std::runtime_error(*list_error);
        return microphones;
    }
    std::optional<std::string> default_microphone_id() override {
        std::lock_guard lock(mutex);
        if (default_throws) throw std::runtime_error("no default device");
        return default_id;
    }
    std::shared_ptr<MicrophoneRecorder> open_recorder(const std::string& id, int rate, int channels,
                                                      int block) override;
    void release_all();
};

class FakeRecorder : public MicrophoneRecorder {
public:
    FakeRecorder(FakeMicrophones& owner, FakeRecorderSetup setup, std::shared_ptr<PacedSource> source)
        : owner_(owner), setup_(std::move(setup)), source_(std::move(source)) {}

    RecordedBlock record(int frames) override {
        owner_.update([](FakeMicrophones& p) { ++p.records; });
        {
            std::unique_lock lock(mutex_);
            if (closed_) throw std::runtime_error("the recorder is closed");
            if (setup_.block_until_closed || !source_) {
                changed_.wait(lock, [&] { return closed_; });
                if (setup_.ignore_close) changed_.wait(lock, [&] { return released_; });
                throw std::runtime_error("the recorder is closed");
            }
        }
        if (setup_.fail_after_blocks >= 0 && blocks_ >= setup_.fail_after_blocks)
            throw std::runtime_error(setup_.fail_after_blocks_error.value_or("kAudioHardwareNotRunningError"));
        ++blocks_;
        const int wanted = setup_.frames_given > 0 ? setup_.frames_given : frames;
        const core::PcmBytes bytes = source_->take(position_, wanted, [this] {
            std::lock_guard lock(mutex_);
            return closed_ && (!setup_.ignore_close || released_);
        });
        {
            std::lock_guard lock(mutex_);
            if (closed_) throw std::runtime_error("the recorder is closed");
        }
        RecordedBlock block;
        block.channels = setup_.channels_given;
        block.frames = static_cast<int>(bytes.size() / (4 * static_cast<std::size_t>(block.channels)));
        position_ += block.frames;
        block.samples.resize(bytes.size() / 4);
        if (!block.samples.empty()) std::memcpy(block.samples.data(), bytes.data(), block.samples.size() * 4);
        if (block.frames == 0 && setup_.block_when_over) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return closed_; });
            throw std::runtime_error("the recorder is closed");
        }
        if (block.frames == 0) {
            // The audio is over: a microphone hears silence from then on.
            block.frames = wanted;
            block.samples.assign(static_cast<std::size_t>(wanted) * static_cast<std::size_t>(block.channels), 0.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return block;
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
        }
        changed_.notify_all();
        std::lock_guard lock(owner_.mutex);
        ++owner_.closes;
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    FakeMicrophones& owner_;
    FakeRecorderSetup setup_;
    std::shared_ptr<PacedSource> source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool released_ = false;
    std::int64_t position_ = 0;
    int blocks_ = 0;
};

inline std::shared_ptr<MicrophoneRecorder> FakeMicrophones::open_recorder(const std::string& id, int rate,
                                                                          int channels, int block) {
    FakeRecorderSetup setup;
    {
        std::lock_guard lock(mutex);
        opened.push_back(id + " " + std::to_string(rate) + " " + std::to_string(channels) + " " + std::to_string(block));
        if (auto error = open_errors.find(id); error != open_errors.end()) throw std::runtime_error(error->second);
        if (auto found = setups.find(id); found != setups.end()) setup = found->second;
    }
    std::shared_ptr<PacedSource> source = setup.audio ? setup.audio() : nullptr;
    if (source) source->begin();
    auto recorder = std::make_shared<FakeRecorder>(*this, setup, source);
    std::lock_guard lock(mutex);
    if (source) sources.push_back(source);
    recorders.push_back(recorder);
    return recorder;
}

inline void FakeMicrophones::release_all() {
    std::vector<std::weak_ptr<FakeRecorder>> all;
    {
        std::lock_guard lock(mutex);
        all = recorders;
    }
    for (const auto& weak : all)
        if (auto recorder = weak.lock()) recorder->release();
}

// ---- ScreenCaptureKit ----

// One sample buffer as the delegate sees it.
struct FakeSampleBuffer final : SampleBufferAccess {
    std::optional<AudioStreamDescription> description;
    core::PcmBytes bytes;
    int copy_status = 0;
    bool is_audio = true;
    double seconds = 0.0;  // how long it plays, for pacing
    std::string waits_for;  // a gate: delivery goes on once the test releases this step

    std::optional<AudioStreamDescription> stream_description() const override { return description; }
    std::size_t data_length() const override { return bytes.size(); }
    int copy_data(std::uint8_t* destination, std::size_t length) const override {
        if (copy_status != 0) return copy_status;
        std::memcpy(destination, bytes.data(), std::min(length, bytes.size()));
        return 0;
    }
};

// Audio of `spec` cut into buffers of `frames` frames (interleaved, or planar when asked).
inline std::vector<FakeSampleBuffer> audio_buffers(const core::PcmBytes& interleaved, const NativeSpec& spec,
                                                   std::size_t frames, bool as_planar = false) {
    std::vector<FakeSampleBuffer> buffers;
    const std::size_t step = frames * static_cast<std::size_t>(spec.bytes_per_frame());
    for (std::size_t at = 0; at < interleaved.size(); at += step) {
        FakeSampleBuffer buffer;
        std::uint32_t flags = spec.sample == NativeSample::float32 ? AUDIO_FORMAT_FLAG_IS_FLOAT : 0;
        if (as_planar) flags |= AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED;
        buffer.description = AudioStreamDescription{.sample_rate = static_cast<double>(spec.rate),
                                                    .channels_per_frame = static_cast<double>(spec.channels),
                                                    .format_flags = flags};
        const std::size_t end = std::min(interleaved.size(), at + step);
        core::PcmBytes chunk(interleaved.begin() + static_cast<std::ptrdiff_t>(at),
                             interleaved.begin() + static_cast<std::ptrdiff_t>(end));
        buffer.seconds = static_cast<double>(chunk.size()) / spec.bytes_per_frame() / spec.rate;
        buffer.bytes = as_planar ? planar(chunk, spec) : std::move(chunk);
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

// A pause in which nothing is delivered.
inline FakeSampleBuffer pause_of(double seconds) {
    FakeSampleBuffer pause;
    pause.is_audio = false;
    pause.seconds = seconds;
    pause.description.reset();
    return pause;
}

// A gate in which nothing is delivered until the test calls release(step).
inline FakeSampleBuffer gate_until_released(std::string step) {
    FakeSampleBuffer gate = pause_of(0.0);
    gate.waits_for = std::move(step);
    return gate;
}

// What one step of a start does.
enum class Step { answer, fail, hold, never };

struct FakeCaptureScript {
    std::optional<std::string> load_error;
    Step content = Step::answer;
    std::size_t displays = 1;
    std::string content_error = "The user declined TCCs for application, window, display capture";
    AddOutputResult add_output{.success = true};
    Step start = Step::answer;
    std::string start_error = "Failed to start the stream";
    Step stop = Step::answer;  // fail: the stop completes with an error; never: it never completes
    std::vector<FakeSampleBuffer> buffers;
    bool real_time = true;
    // After the buffers: the stream stops by itself with this error (none: it stays quiet).
    std::optional<std::optional<std::string>> stops_by_itself;
    std::size_t screen_buffer_every = 0;  // a screen buffer after every n-th audio buffer
    bool delivers_after_stop = false;     // the delivery thread goes on after the stream's stop
};

// The test keeps it until every bridge over it has been stopped (declare it before them): its
// threads and streams refer to it, and its destruction joins its threads (let held steps go first).
class FakeScreenCapture : public ScreenCaptureNative {
public:
    using Script = std::shared_ptr<const FakeCaptureScript>;

    // Each start of a bridge takes the next script; the last one serves every later start.
    explicit FakeScreenCapture(std::vector<FakeCaptureScript> scripts) {
        for (auto& script : scripts) scripts_.push_back(std::make_shared<const FakeCaptureScript>(std::move(script)));
    }
    ~FakeScreenCapture() override { join_all(); }

    void load() override {
        std::lock_guard lock(mutex_);
        current_ = scripts_.at(std::min(starts_, scripts_.size() - 1));
        ++starts_;
        if (current_->load_error) throw std::runtime_error(*current_->load_error);
    }

    void request_shareable_content(ShareableContentCompletion done) override {
        const Script current = script();
        if (current->content == Step::never) {
            keep(std::make_shared<ShareableContentCompletion>(std::move(done)));
            return;
        }
        threads_push([this, current, done = std::move(done)] {
            if (current->content == Step::hold) wait_released("content");
            if (current->content == Step::fail) {
                done(nullptr, current->content_error);
                return;
            }
            done(std::make_shared<Content>(current->displays), std::nullopt);
        });
    }

    std::shared_ptr<NativeCaptureStream> make_stream(const ShareableContent&, const SystemAudioStreamConfiguration& configuration,
                                                     std::shared_ptr<ScreenCaptureDelegateOwner> owner) override {
        const Script current = script();
        std::lock_guard lock(mutex_);
        configurations.push_back(configuration);
        return std::make_shared<Stream>(this, std::move(owner), current);
    }

    // Lets a held step of the current start go on.
    void release(const std::string& step) {
        {
            std::lock_guard lock(mutex_);
            released_.insert(step);
        }
        changed_.notify_all();
    }
    bool holding(const std::string& step) {
        std::lock_guard lock(mutex_);
        return held_.contains(step);
    }
    int starts() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(starts_);
    }
    int deliveries_running() { return running_.load(); }
    std::vector<double> delivered_at() {
        std::lock_guard lock(mutex_);
        return delivered_at_;
    }
    // When the stream of the n-th capture start began delivering.
    std::vector<double> capture_started_at() {
        std::lock_guard lock(mutex_);
        return capture_started_at_;
    }

    std::vector<SystemAudioStreamConfiguration> configurations;  // under mutex_

private:
    struct Content final : ShareableContent {
        explicit Content(std::size_t n) : count(n) {}
        std::size_t display_count() const override { return count; }
        std::size_t count;
    };

    class Stream final : public NativeCaptureStream {
    public:
        Stream(FakeScreenCapture* fake, std::shared_ptr<ScreenCaptureDelegateOwner> owner, Script script)
            : fake_(fake), owner_(std::move(owner)), script_(std::move(script)) {}

        AddOutputResult add_audio_output() override { return script_->add_output; }

        void start_capture(CaptureCompletion done) override {
            if (script_->start == Step::never) {
                fake_->keep(std::make_shared<CaptureCompletion>(std::move(done)));
                return;
            }
            fake_->threads_push([fake = fake_, done = std::move(done), owner = owner_, stopped = stopped_,
                                 script = script_] {
                if (script->start == Step::hold) fake->wait_released("start");
                if (script->start == Step::fail) {
                    done(script->start_error);
                    return;
                }
                done(std::nullopt);
                fake->deliver(owner, stopped, *script);
            });
        }

        void stop_capture(CaptureCompletion done) override {
            stopped_->store(true);
            if (script_->stop == Step::never) {
                // Held for the rest of the fake's life, as the framework would hold it.
                fake_->keep(std::make_shared<CaptureCompletion>(std::move(done)));
                return;
            }
            const bool fails = script_->stop == Step::fail;
            fake_->threads_push([done = std::move(done), fails] {
                done(fails ? std::optional<std::string>("stop failed") : std::nullopt);
            });
        }

    private:
        FakeScreenCapture* fake_;
        std::shared_ptr<ScreenCaptureDelegateOwner> owner_;  // as the delegate object holds it
        Script script_;
        std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    };

    Script script() {
        std::lock_guard lock(mutex_);
        return current_;
    }

    void wait_released(const std::string& step) {
        std::unique_lock lock(mutex_);
        held_.insert(step);
        changed_.wait(lock, [&] { return released_.contains(step); });
        held_.erase(step);
        released_.erase(step);
    }

    // The framework's delivery thread.
    void deliver(const std::shared_ptr<ScreenCaptureDelegateOwner>& owner,
                 const std::shared_ptr<std::atomic<bool>>& stopped, const FakeCaptureScript& script) {
        ++running_;
        const double began = core::wall_clock_seconds();
        {
            std::lock_guard lock(mutex_);
            capture_started_at_.push_back(began);
        }
        double due = began;
        std::size_t audio = 0;
        const auto ended = [&] { return stopped->load() && !script.delivers_after_stop; };
        for (const FakeSampleBuffer& buffer : script.buffers) {
            if (ended()) break;
            due += buffer.seconds;
            if (script.real_time) {
                while (!ended() && core::wall_clock_seconds() < due)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (ended()) break;
            if (!buffer.waits_for.empty()) {
                wait_released(buffer.waits_for);
                due = core::wall_clock_seconds();
                continue;
            }
            if (!buffer.description && !buffer.is_audio && buffer.bytes.empty()) continue;  // a pause
            owner->did_output_sample_buffer(buffer, buffer.is_audio);
            {
                std::lock_guard lock(mutex_);
                delivered_at_.push_back(core::wall_clock_seconds());
            }
            if (buffer.is_audio && script.screen_buffer_every > 0 && ++audio % script.screen_buffer_every == 0) {
                FakeSampleBuffer screen = buffer;
                screen.is_audio = false;
                owner->did_output_sample_buffer(screen, false);
            }
        }
        if (script.stops_by_itself && !stopped->load()) owner->did_stop_with_error(*script.stops_by_itself);
        --running_;
    }

    template <typename Body>
    void threads_push(Body body) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(body));
    }
    void keep(std::shared_ptr<void> held) {
        std::lock_guard lock(mutex_);
        kept_.push_back(std::move(held));
    }
    void join_all() {
        for (;;) {
            std::thread thread;
            {
                std::lock_guard lock(mutex_);
                if (threads_.empty()) return;
                thread = std::move(threads_.back());
                threads_.pop_back();
            }
            if (thread.joinable()) thread.join();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Script> scripts_;
    Script current_ = std::make_shared<const FakeCaptureScript>();
    std::size_t starts_ = 0;
    std::set<std::string> held_;
    std::set<std::string> released_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<void>> kept_;
    std::atomic<int> running_{0};
    std::vector<double> delivered_at_;
    std::vector<double> capture_started_at_;
};

inline SystemAudioBridgeFactory bridges_over(const std::shared_ptr<FakeScreenCapture>& fake) {
    return [fake] { return std::make_unique<ScreenCaptureKitBridge>(fake); };
}

// The macOS backend's system-audio workers, each with a bridge over the fake.
inline SystemWorkerFactory system_workers_over(const std::shared_ptr<FakeScreenCapture>& fake) {
    return [fake](const CaptureDevice& device, BatchCallback on_batch, ActivityCallback on_activity,
                  StatusCallback on_status) -> std::unique_ptr<CaptureWorkerHandle> {
        return std::make_unique<MacSystemAudioCaptureWorker>(device, std::move(on_batch), std::move(on_activity),
                                                             std::move(on_status), bridges_over(fake));
    };
}

}  // namespace tindrel::audio::testing
