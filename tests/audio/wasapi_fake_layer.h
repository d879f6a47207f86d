#pragma once

// A PortAudio layer for the Windows backend's tests: the devices, defaults and failures are the
// test's to set and change between passes; each stream delivers its device's audio as a device
// would (native 16-bit PCM in real time, nothing during pauses) and can block a read until it is
// closed, ignore its close, fail, or hand over reads short, odd-length or empty.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/wasapi/portaudio_layer.h"
#include "native_audio.h"

namespace tindrel::audio::testing {

inline PortAudioDeviceRecord wasapi_record(int index, std::string name, int channels, double rate = 48000.0,
                                           bool loopback = false, int host_api = 0) {
    PortAudioDeviceRecord record;
    record.index = index;
    record.name = std::move(name);
    record.max_input_channels = channels;
    record.default_sample_rate = rate;
    record.host_api = host_api;
    record.is_loopback = loopback;
    return record;
}

// How reads of one device's streams behave.
struct FakeReads {
    enum class Shape { whole, halves, odd, empty_between };
    Shape shape = Shape::whole;
    bool block_until_closed = false;  // every read waits for the close (no audio at all)
    bool ignore_close = false;        // a close does not end a blocked read (nor does a terminate)
    std::optional<std::string> fail_after_frames_error{};  // a read past this many frames fails with it
    std::int64_t fail_after_frames = -1;
};

class FakePortAudio : public PortAudioLayer, public std::enable_shared_from_this<FakePortAudio> {
public:
    struct Opened {
        int device = -1;
        int channels = 0;
        int rate = 0;
        int frames_per_buffer = 0;
    };

    // The state every instance and stream reads; the test changes it under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PortAudioDeviceRecord> devices;
    std::optional<PortAudioHostApiRecord> host_api = PortAudioHostApiRecord{.index = 0, .default_input_device = -1};
    std::optional<PortAudioDeviceRecord> generic_default;
    std::optional<PortAudioDeviceRecord> default_loopback;
    std::optional<std::string> host_api_error;  // "Host API not found", as PortAudio says it
    std::optional<std::string> initialise_error;
    std::optional<std::string> devices_error;
    bool defaults_throw = false;
    // Formats each device accepts: (rate, channels); a device missing here accepts every format.
    std::map<int, std::set<std::pair<int, int>>> accepted;
    // The audio of each device, native 16-bit interleaved, made when a stream opens.
    std::map<int, std::function<std::shared_ptr<PacedSource>()>> audio;
    std::map<int, FakeReads> reads;

    std::vector<Opened> opened;
    std::vector<std::weak_ptr<class FakePaStream>> streams;  // every stream opened
    int instances = 0;
    int reads_begun = 0;  // on every stream
    int terminated = 0;
    int streams_closed = 0;
    std::vector<std::shared_ptr<PacedSource>> sources;  // every source opened, in order

    void update(const std::function<void(FakePortAudio&)>& change) {
        {
            std::lock_guard lock(mutex);
            change(*this);
        }
        changed.notify_all();
    }
    template <typename Value>
    Value read(const std::function<Value(FakePortAudio&)>& look) {
        std::lock_guard lock(mutex);
        return look(*this);
    }

    std::shared_ptr<PortAudioInstance> initialise() override;
    std::string version_text() override { return "PortAudio fake"; }
    // Ends every read that still blocks, closes ignored or not (a test's clean-up).
    void release_all_streams();
};

class FakePaStream : public PortAudioStream {
public:
    FakePaStream(std::shared_ptr<FakePortAudio> layer, std::shared_ptr<PacedSource> source, FakeReads reads,
                 int channels)
        : layer_(std::move(layer)), source_(std::move(source)), reads_(reads), channels_(channels) {}

    std::vector<std::uint8_t> read(int frames) override {
        layer_->update([](FakePortAudio& fake) { ++fake.reads_begun; });
        {
            std::unique_lock lock(mutex_);
            if (closed_ && !reads_.ignore_close) throw std::runtime_error("Stream is stopped");
            if (reads_.block_until_closed || !source_) {
                changed_.wait(lock, [&] { return closed_ && !reads_.ignore_close; });
                throw std::runtime_error("Stream is stopped");
            }
        }
        if (reads_.fail_after_frames >= 0 && position_ >= reads_.fail_after_frames)
            throw std::runtime_error(reads_.fail_after_frames_error.value_or("Unanticipated host error"));
        const auto give_up = [this] {
            std::lock_guard lock(mutex_);
            return closed_ && !reads_.ignore_close;
        };
        std::int64_t wanted = frames;
        switch (reads_.shape) {
            case FakeReads::Shape::whole:
                break;
            case FakeReads::Shape::halves:
            case FakeReads::Shape::odd:
                wanted = std::max<std::int64_t>(1, frames / 2);
                break;
            case FakeReads::Shape::empty_between:
                if (++calls_ % 2 == 0) return {};
                break;
        }
        std::vector<std::uint8_t> data = source_->take(position_, wanted, give_up);
        if (give_up()) throw std::runtime_error("Stream is stopped");
        const auto frame_bytes = static_cast<std::size_t>(channels_) * 2;
        position_ += static_cast<std::int64_t>(data.size() / frame_bytes);
        if (data.empty() && position_ >= source_->total_frames()) {
            // The audio is over: nothing more arrives, as from a loopback device with nothing playing.
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return closed_ && !reads_.ignore_close; });
            throw std::runtime_error("Stream is stopped");
        }
        if (reads_.shape == FakeReads::Shape::odd && !data.empty()) {
            // An odd number of bytes: the last sample's second byte comes with the next read.
            data.insert(data.begin(), carried_.begin(), carried_.end());
            carried_.assign(data.end() - 1, data.end());
            data.pop_back();
        }
        return data;
    }

    std::optional<long> read_available() override {
        if (!source_ || reads_.block_until_closed) return 0;
        return static_cast<long>(source_->heard_from(position_));
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
        }
        changed_.notify_all();
        layer_->update([](FakePortAudio& fake) { ++fake.streams_closed; });
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            reads_.ignore_close = false;
        }
        changed_.notify_all();
    }

private:
    std::shared_ptr<FakePortAudio> layer_;
    std::shared_ptr<PacedSource> source_;
    FakeReads reads_;
    int channels_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::int64_t position_ = 0;  // frames taken, on the reading thread
    int calls_ = 0;
    std::vector<std::uint8_t> carried_;
};

class FakePaInstance : public PortAudioInstance {
public:
    explicit FakePaInstance(std::shared_ptr<FakePortAudio> layer) : layer_(std::move(layer)) {}

    PortAudioHostApiRecord wasapi_host_api() override {
        std::lock_guard lock(layer_->mutex);
        if (layer_->host_api_error) throw std::runtime_error(*layer_->host_api_error);
        if (!layer_->host_api) throw std::runtime_error("no host API information");
        return *layer_->host_api;
    }
    std::vector<PortAudioDeviceRecord> wasapi_devices() override {
        std::lock_guard lock(layer_->mutex);
        if (layer_->devices_error) throw std::runtime_error(*layer_->devices_error);
        return layer_->devices;
    }
    std::optional<PortAudioDeviceRecord> default_input_device() override {
        std::lock_guard lock(layer_->mutex);
        if (layer_->defaults_throw) throw std::runtime_error("Invalid device");
        return layer_->generic_default;
    }
    std::optional<PortAudioDeviceRecord> default_loopback_device() override {
        std::lock_guard lock(layer_->mutex);
        if (layer_->defaults_throw) throw std::runtime_error("Invalid device");
        return layer_->default_loopback;
    }
    std::shared_ptr<PortAudioStream> open_input_stream(int device, int channels, int rate, int frames) override {
        std::function<std::shared_ptr<PacedSource>()> make;
        FakeReads reads;
        {
            std::lock_guard lock(layer_->mutex);
            if (terminated_) throw std::runtime_error("PortAudio not initialized");
            const auto accepted = layer_->accepted.find(device);
            if (accepted != layer_->accepted.end() && !accepted->second.contains({rate, channels}))
                throw std::runtime_error("Invalid sample rate");
            layer_->opened.push_back({device, channels, rate, frames});
            if (auto found = layer_->audio.find(device); found != layer_->audio.end()) make = found->second;
            if (auto found = layer_->reads.find(device); found != layer_->reads.end()) reads = found->second;
        }
        std::shared_ptr<PacedSource> source = make ? make() : nullptr;
        if (source) {
            source->begin();
            layer_->update([&](FakePortAudio& fake) { fake.sources.push_back(source); });
        }
        auto stream = std::make_shared<FakePaStream>(layer_, source, reads, channels);
        layer_->update([&](FakePortAudio& fake) { fake.streams.push_back(stream); });
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
        ignore_close_ = reads.ignore_close;
        return stream;
    }
    void terminate() override {
        std::vector<std::shared_ptr<FakePaStream>> streams;
        {
            std::lock_guard lock(mutex_);
            if (terminated_) return;
            terminated_ = true;
            streams.swap(streams_);
        }
        // A layer whose streams ignore their close also ignores a terminate.
        if (!ignore_close_) {
            for (const auto& stream : streams) stream->close();
        }
        layer_->update([](FakePortAudio& fake) { ++fake.terminated; });
    }
    ~FakePaInstance() override { terminate(); }

private:
    std::shared_ptr<FakePortAudio> layer_;
    std::mutex mutex_;
    bool terminated_ = false;
    bool ignore_close_ = false;
    std::vector<std::shared_ptr<FakePaStream>> streams_;
};

inline std::shared_ptr<PortAudioInstance> FakePortAudio::initialise() {
    {
        std::lock_guard lock(mutex);
        if (initialise_error) throw std::runtime_error(*initialise_error);
        ++instances;
    }
    return std::make_shared<FakePaInstance>(shared_from_this());
}

inline void FakePortAudio::release_all_streams() {
    std::vector<std::weak_ptr<FakePaStream>> all;
    {
        std::lock_guard lock(mutex);
        all = streams;
    }
    for (const auto& weak : all) {
        if (auto stream = weak.lock()) stream->release();
    }
}

// A loader that hands out the fake.
inline PortAudioLayerLoader loader_of(const std::shared_ptr<FakePortAudio>& fake) {
    return [fake]() -> std::shared_ptr<PortAudioLayer> { return fake; };
}

// The loader of a missing layer.
inline PortAudioLayerLoader missing_layer() {
    return []() -> std::shared_ptr<PortAudioLayer> { return nullptr; };
}

}  // namespace tindrel::audio::testing
