// The microphones of macOS over CoreAudio: every device with input channels that is not a
// loopback device (a virtual device that also plays, which records what it plays), identified by
// its unique id, and recorded through an audio queue in 32-bit float samples.

#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/macos/microphone_provider.h"

namespace tindrel::audio {

namespace {

// While on_input() copies one buffer the queue goes on filling the others, so audio that arrives
// during the copy still has somewhere to go.
constexpr int QUEUE_BUFFERS = 3;

// Shows the status as its four characters when all of them are printable, else as a decimal
// number: 0x216F626A gives "CoreAudio error '!obj'", while -50 has bytes outside the printable
// range and gives "CoreAudio error -50".
std::string status_text(OSStatus status) {
    // Many CoreAudio errors are four printable characters.
    const auto code = static_cast<std::uint32_t>(status);
    char chars[5] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                     static_cast<char>(code), 0};
    const bool printable = std::all_of(chars, chars + 4, [](char c) { return c >= 32 && c < 127; });
    return "CoreAudio error " + (printable ? std::string("'") + chars + "'" : std::to_string(status));
}

// `what` names the step that failed and leads the message, as in "starting the microphone:
// CoreAudio error -50".
void check(OSStatus status, const char* what) {
    if (status != noErr) throw std::runtime_error(std::string(what) + ": " + status_text(status));
}

// Gives an empty string both for a null reference and for a failed conversion. The buffer is sized
// for the longest possible UTF-8 form plus the terminator, then cut to the length really written.
std::string utf8(CFStringRef text) {
    if (!text) return {};
    const CFIndex length = CFStringGetLength(text);
    const CFIndex room = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<std::size_t>(room), '\0');
    if (!CFStringGetCString(text, out.data(), room, kCFStringEncodingUTF8)) return {};
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return AudioObjectPropertyAddress{selector, scope, 0 /* the main element */};
}

// Absent when the object does not answer or gives no string. A string that cannot be converted
// comes back present but empty, so callers test for both.
std::optional<std::string> string_property(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress where = address(selector);
    CFStringRef value = nullptr;
    UInt32 size = sizeof(value);
    if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != noErr || !value) return std::nullopt;
    std::string text = utf8(value);
    // CoreAudio hands this string over with a reference the caller owns; without the release every
    // listing would leak one per property.
    CFRelease(value);
    return text;
}

// A failure throws here, whereas the helpers that read a single device turn theirs into a neutral
// value, so that one odd device does not spoil the whole listing.
std::vector<AudioObjectID> all_devices() {
    const AudioObjectPropertyAddress where = address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    check(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size), "listing devices");
    std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
    if (devices.empty()) return devices;
    check(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, devices.data()),
          "listing devices");
    // A device can vanish between the two calls, and the second one writes back the size it really
    // filled: room for 5 ids (20 bytes) with 16 bytes returned leaves 4.
    devices.resize(size / sizeof(AudioObjectID));
    return devices;
}

// Sums the channels over the device's buffers in that scope, so buffers of 2 and 1 channels give
// 3. A failed query counts as 0, which keeps the device out of microphones().
int channel_count(AudioObjectID device, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress where = address(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) != noErr || size == 0) return 0;
    // AudioBufferList ends in an array of variable length, so its storage takes the size the
    // device reported and not sizeof(AudioBufferList).
    std::vector<std::uint8_t> storage(size);
    auto* buffers = reinterpret_cast<AudioBufferList*>(storage.data());
    if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, buffers) != noErr) return 0;
    int channels = 0;
    for (UInt32 i = 0; i < buffers->mNumberBuffers; ++i) channels += static_cast<int>(buffers->mBuffers[i].mNumberChannels);
    return channels;
}

// Both conditions are needed: a headset plays and records but is not virtual, and a virtual device
// without output stays a microphone. If the transport type cannot be read, the device is kept.
bool is_loopback(AudioObjectID device) {
    const AudioObjectPropertyAddress where = address(kAudioDevicePropertyTransportType);
    UInt32 transport = 0;
    UInt32 size = sizeof(transport);
    if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, &transport) != noErr) return false;
    return transport == kAudioDeviceTransportTypeVirtual &&
           channel_count(device, kAudioObjectPropertyScopeOutput) > 0;
}

// The order of this list gives a microphone without a unique id its number, so list_microphones()
// and open_recorder() must both go through this filter.
std::vector<AudioObjectID> microphones() {
    std::vector<AudioObjectID> found;
    for (AudioObjectID device : all_devices()) {
        if (channel_count(device, kAudioObjectPropertyScopeInput) > 0 && !is_loopback(device)) found.push_back(device);
    }
    return found;
}

// What the queue's callback thread shares with readers; lives until the queue has been disposed.
struct RecorderCore {
    std::mutex mutex;
    std::condition_variable changed;
    // Interleaved samples not read yet: on_input() appends at the back, record() takes from the
    // front.
    std::deque<float> samples;
    // Set once by close() and never cleared; from then on on_input() drops its audio and record()
    // throws.
    bool closed = false;
    // Fixed before the queue is created, which is why record() reads it without the lock.
    int channels = 1;
};

// Runs on the queue's own thread for every filled buffer. The audio is copied out because the
// buffer goes straight back to the queue to be filled again.
void on_input(void* user, AudioQueueRef queue, AudioQueueBufferRef buffer, const AudioTimeStamp*, UInt32,
              const AudioStreamPacketDescription*) {
    auto* core = static_cast<RecorderCore*>(user);
    bool closed = false;
    {
        std::lock_guard lock(core->mutex);
        closed = core->closed;
        if (!closed) {
            const auto* data = static_cast<const float*>(buffer->mAudioData);
            // The size is in bytes: 4096 bytes append 1024 floats, whatever the channel count.
            core->samples.insert(core->samples.end(), data, data + buffer->mAudioDataByteSize / sizeof(float));
        }
    }
    core->changed.notify_all();
    // Without this the queue would run dry once its QUEUE_BUFFERS buffers had been delivered.
    // After close() the buffer is kept back, as the queue is being stopped.
    if (!closed) AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
}

// Turns the buffers CoreAudio pushes into blocking reads: on_input() fills the shared core,
// record() waits there for a full block, and close() wakes the waiting reader before it takes the
// queue down.
class QueueRecorder final : public MicrophoneRecorder {
public:
    QueueRecorder(const std::string& device_id, int sample_rate, int channels, int block_size)
        : core_(std::make_shared<RecorderCore>()) {
        core_->channels = std::max(1, channels);
        AudioStreamBasicDescription format{};
        format.mSampleRate = sample_rate;
        format.mFormatID = kAudioFormatLinearPCM;
        format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
        format.mBitsPerChannel = 32;
        format.mChannelsPerFrame = static_cast<UInt32>(core_->channels);
        // Packed interleaved floats take 4 bytes per channel, so 4 for mono and 8 for stereo;
        // uncompressed audio has one frame in each packet, hence the equal packet size below.
        format.mBytesPerFrame = 4 * format.mChannelsPerFrame;
        format.mFramesPerPacket = 1;
        format.mBytesPerPacket = format.mBytesPerFrame;
        // No run loop given: the queue calls back on a thread of its own.
        check(AudioQueueNewInput(&format, on_input, core_.get(), nullptr, nullptr, 0, &queue_), "opening the microphone");
        // A constructor that throws does not run the destructor, so from here on a failure has to
        // dispose of the queue itself.
        try {
            if (!device_id.empty()) {
                CFStringRef uid = CFStringCreateWithCString(nullptr, device_id.c_str(), kCFStringEncodingUTF8);
                // The property's value is the string reference itself, hence its address and
                // pointer size. The status is kept until the reference has been released, because
                // check() may throw.
                const OSStatus status = AudioQueueSetProperty(queue_, kAudioQueueProperty_CurrentDevice, &uid, sizeof(uid));
                CFRelease(uid);
                check(status, "choosing the microphone");
            }
            // Room for one block per buffer, at least one frame: 1024 mono frames make 4096 bytes.
            // record() may ask for another size, since the deque lies in between.
            const UInt32 bytes = static_cast<UInt32>(std::max(1, block_size)) * format.mBytesPerFrame;
            for (int i = 0; i < QUEUE_BUFFERS; ++i) {
                AudioQueueBufferRef buffer = nullptr;
                check(AudioQueueAllocateBuffer(queue_, bytes, &buffer), "preparing the microphone");
                check(AudioQueueEnqueueBuffer(queue_, buffer, 0, nullptr), "preparing the microphone");
            }
            // Asks for the microphone permission the first time.
            check(AudioQueueStart(queue_, nullptr), "starting the microphone");
        } catch (...) {
            AudioQueueDispose(queue_, true);
            throw;
        }
    }
    ~QueueRecorder() override { close(); }

    RecordedBlock record(int frames) override {
        // Holds the mutex and the condition variable alive through the wait even if the recorder
        // is destroyed meanwhile; declared before the lock, it is released after it.
        const std::shared_ptr<RecorderCore> core = core_;
        const auto wanted = static_cast<std::size_t>(std::max(1, frames)) * static_cast<std::size_t>(core->channels);
        std::unique_lock lock(core->mutex);
        // There is no time limit: a reader stays here until enough samples have come or close() is
        // called.
        core->changed.wait(lock, [&] { return core->closed || core->samples.size() >= wanted; });
        // Closing wins over stored audio: samples still queued are not handed out, even if they
        // would fill the block.
        if (core->closed) throw std::runtime_error("the microphone recorder was closed");
        RecordedBlock block;
        block.frames = std::max(1, frames);
        block.channels = core->channels;
        block.samples.assign(core->samples.begin(), core->samples.begin() + static_cast<std::ptrdiff_t>(wanted));
        // What exceeds the block stays for the next call: with 1500 samples stored and 1024
        // wanted, 476 remain.
        core->samples.erase(core->samples.begin(), core->samples.begin() + static_cast<std::ptrdiff_t>(wanted));
        return block;
    }

    void close() override {
        {
            // The lock must be gone before the queue is stopped: the synchronous stop waits for a
            // running on_input(), which itself needs this mutex, and the two would wait for each
            // other.
            std::lock_guard lock(core_->mutex);
            // Later calls, the destructor's included, end here, so the queue is disposed of once.
            if (core_->closed) return;
            core_->closed = true;
        }
        core_->changed.notify_all();
        std::lock_guard dispose(dispose_mutex_);
        // Synchronous: no callback runs once it returns.
        AudioQueueStop(queue_, true);
        AudioQueueDispose(queue_, true);
    }

private:
    std::shared_ptr<RecorderCore> core_;
    std::mutex dispose_mutex_;
    AudioQueueRef queue_ = nullptr;
};

}  // namespace

std::vector<MicrophoneRecord> CoreAudioMicrophoneProvider::list_microphones() {
    std::vector<MicrophoneRecord> records;
    const std::vector<AudioObjectID> devices = microphones();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        MicrophoneRecord record;
        const std::optional<std::string> uid = string_property(devices[i], kAudioDevicePropertyDeviceUID);
        // The position counts within the filtered list, so the third microphone without a unique
        // id gets "2"; open_recorder() resolves such an id by the same rule.
        record.id = uid && !uid->empty() ? *uid : std::to_string(i);
        const std::optional<std::string> name = string_property(devices[i], kAudioObjectPropertyName);
        record.name = name && !name->empty() ? *name : "Microphone " + std::to_string(i);
        records.push_back(std::move(record));
    }
    return records;
}

std::shared_ptr<MicrophoneRecorder> CoreAudioMicrophoneProvider::open_recorder(const std::string& device_id,
                                                                               int sample_rate, int channels,
                                                                               int block_size) {
    // Only a microphone that is listed now (loopback devices excluded) is opened; one without a
    // unique id is known by its list position.
    const std::vector<AudioObjectID> devices = microphones();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string uid = string_property(devices[i], kAudioDevicePropertyDeviceUID).value_or("");
        // A position matches only a device that has no unique id: "1" does not open the second
        // microphone if that one has an id of its own.
        if (uid == device_id || (uid.empty() && device_id == std::to_string(i)))
            return std::make_shared<QueueRecorder>(uid, sample_rate, channels, block_size);
    }
    throw std::runtime_error("no microphone " + device_id);
}

// Never throws: a failed query, no default input or one without a unique id all give absent. The
// loopback filter is not applied, so the id may belong to a device that list_microphones() leaves
// out.
std::optional<std::string> CoreAudioMicrophoneProvider::default_microphone_id() {
    try {
        const AudioObjectPropertyAddress where = address(kAudioHardwarePropertyDefaultInputDevice);
        AudioObjectID device = kAudioObjectUnknown;
        UInt32 size = sizeof(device);
        if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, &device) != noErr ||
            device == kAudioObjectUnknown)
            return std::nullopt;
        std::optional<std::string> uid = string_property(device, kAudioDevicePropertyDeviceUID);
        if (!uid || uid->empty()) return std::nullopt;
        return uid;
    } catch (...) {
        return std::nullopt;
    }
}

void CoreAudioMicrophoneProvider::check_available() {
    // CoreAudio is part of every macOS; what is checked is that it answers.
    all_devices();
}

}  // namespace tindrel::audio
