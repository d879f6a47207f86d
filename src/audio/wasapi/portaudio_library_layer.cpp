/*
 * Captures through PortAudio's WASAPI host API using a table of functions resolved at run time. A
 * layer hands out instances, and each instance has a core that counts its open streams; the
 * streams share ownership of that core, so it outlives the instance object while they exist. The
 * shared `api` mutex covers opening, closing and device queries, while a mutex in each core and
 * stream guards its own flags and counts, and the two kinds are not held together. Terminating an
 * instance closes its streams, and PortAudio's own terminate follows once the count reaches zero,
 * possibly on a reader's thread.
 */
#include "audio/wasapi/portaudio_library_layer.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tindrel::audio {

namespace {

// What every instance and stream of one loaded library shares.
struct Library {
    Library(PortAudioFunctions f, std::unique_ptr<WasapiExtension> e) : fns(f), extension(std::move(e)) {}

    const PortAudioFunctions fns;
    // May be null: then no device is marked as loopback and the device list is not refreshed.
    const std::unique_ptr<WasapiExtension> extension;
    // Held around every call into PortAudio but a read.
    std::mutex api;
    // A count above 1 tells a device listing that another instance is keeping PortAudio
    // initialised.
    int initialised = 0;  // instances that initialised PortAudio and have not terminated it, under `api`

    std::string text_of(PaError error) const {
        const char* text = fns.error_text(error);
        return text ? text : "PortAudio error " + std::to_string(error);
    }
    [[noreturn]] void fail(PaError error) const { throw std::runtime_error(text_of(error)); }

    // Under `api`.
    PaHostApiIndex wasapi_index() const {
        const PaHostApiIndex index = fns.host_api_type_to_index(paWASAPI);
        // A negative result is itself a PortAudio error code, so it can be turned into text
        // directly.
        if (index < 0) fail(index);
        return index;
    }
    // The reference points into PortAudio's own tables, so callers hold `api` for as long as they
    // use it.
    const PaHostApiInfo& wasapi_info(PaHostApiIndex index) const {
        const PaHostApiInfo* info = fns.host_api_info(index);
        if (!info) throw std::runtime_error("PortAudio gave no information on its WASAPI host API");
        return *info;
    }
    std::optional<PortAudioDeviceRecord> record_of(PaDeviceIndex device) const {
        // PortAudio reports "no device" as a negative index, so a missing default ends here as an
        // absent record.
        if (device < 0) return std::nullopt;
        const PaDeviceInfo* info = fns.device_info(device);
        if (!info) return std::nullopt;
        PortAudioDeviceRecord record;
        record.index = device;
        // The name is copied because PortAudio owns the text behind `info`.
        if (info->name) record.name = std::string(info->name);
        record.max_input_channels = info->maxInputChannels;
        record.default_sample_rate = info->defaultSampleRate;
        record.host_api = info->hostApi;
        record.is_loopback = extension && extension->is_loopback(device);
        return record;
    }
    std::vector<PortAudioDeviceRecord> wasapi_records(PaHostApiIndex index) const {
        const PaHostApiInfo& info = wasapi_info(index);
        std::vector<PortAudioDeviceRecord> records;
        for (int i = 0; i < info.deviceCount; ++i) {
            // `i` counts within the host API and is translated to the global device index that the
            // other calls expect. A device without information is left out.
            if (auto record = record_of(fns.host_api_device_to_device(index, i))) records.push_back(std::move(*record));
        }
        return records;
    }
};

// The state of one instance, shared with the streams it opened.
class InstanceCore : public std::enable_shared_from_this<InstanceCore> {
public:
    // Only a successful initialise is counted. A failed one throws before the object exists, so no
    // terminate is ever made for it, which keeps PortAudio's initialise and terminate calls
    // paired.
    explicit InstanceCore(std::shared_ptr<Library> library) : library_(std::move(library)) {
        std::lock_guard api(library_->api);
        const PaError error = library_->fns.initialize();
        if (error != paNoError) library_->fail(error);
        ++library_->initialised;
    }

    const std::shared_ptr<Library>& library() const { return library_; }

    // Throws when this instance may no longer be used.
    void check_open() {
        std::lock_guard lock(mutex_);
        if (terminate_requested_) throw std::runtime_error("the PortAudio instance was terminated");
    }

    // A stream is about to be opened: counted from now, so that a terminate meanwhile waits for it.
    void reserve_stream() {
        std::lock_guard lock(mutex_);
        // Checked again under the lock that guards the count, because a terminate may have come in
        // since check_open().
        if (terminate_requested_) throw std::runtime_error("the PortAudio instance was terminated");
        ++open_streams_;
    }
    // The opening failed.
    void unreserve_stream() {
        {
            std::lock_guard lock(mutex_);
            --open_streams_;
        }
        // A terminate that arrived during the failed opening found this stream still counted and
        // left the release to this call.
        release_when_done();
    }
    // The stream exists; false when the instance was terminated meanwhile (the caller closes it).
    bool register_stream(std::weak_ptr<PortAudioStream> stream) {
        std::lock_guard lock(mutex_);
        // The check and the insertion share one lock with the swap in terminate(): either
        // terminate finds the stream in the list, or the caller learns here that it must close it.
        if (terminate_requested_) return false;
        streams_.push_back(std::move(stream));
        return true;
    }

    // A stream of this instance was closed by PortAudio.
    void stream_closed() {
        {
            std::lock_guard lock(mutex_);
            --open_streams_;
        }
        // After a terminate, the closing that brings the count to zero is the one that releases
        // PortAudio.
        release_when_done();
    }

    void terminate() {
        std::vector<std::weak_ptr<PortAudioStream>> streams;
        {
            std::lock_guard lock(mutex_);
            if (terminate_requested_) return;
            terminate_requested_ = true;
            // The list is taken out so that the streams are closed without the mutex: close() can
            // reach stream_closed(), which locks the same mutex and would deadlock.
            streams.swap(streams_);
        }
        for (const auto& weak : streams) {
            // A stream whose last owner is gone cannot be locked here. Its destructor closes it,
            // and until then the open count holds the release back.
            if (auto stream = weak.lock()) stream->close();
        }
        // Releases at once when nothing is open, otherwise the last stream_closed() does it.
        release_when_done();
    }

private:
    // PortAudio's own terminate, once, after every stream of this instance has been closed: a
    // last terminate of the process would free streams that a reader may still be inside.
    void release_when_done() {
        {
            std::lock_guard lock(mutex_);
            // Terminate and several closings can all arrive here, and `released_` lets one of them
            // through. With one reader still blocked, terminate() sees a count of 1 and returns;
            // when the reader leaves, the stream is closed, the count drops to 0 and that thread
            // goes on.
            if (!terminate_requested_ || released_ || open_streams_ > 0) return;
            released_ = true;
        }
        std::lock_guard api(library_->api);
        // PortAudio counts its initialisations, so this shuts the library down only when no other
        // one is outstanding.
        library_->fns.terminate();
        --library_->initialised;
    }

    std::shared_ptr<Library> library_;
    std::mutex mutex_;
    bool terminate_requested_ = false;
    bool released_ = false;
    // Counts reservations as well as existing streams, so it can be above zero before any stream
    // is registered.
    int open_streams_ = 0;
    // Weak, because each stream owns this core: strong pointers would form a cycle and keep
    // streams alive that their users have dropped.
    std::vector<std::weak_ptr<PortAudioStream>> streams_;
};

// A stream that counts the threads inside its PortAudio calls. The count and the two flags decide
// who closes the PaStream: close() itself when nobody is inside, otherwise the last reader on its
// way out.
class LibraryStream final : public PortAudioStream {
public:
    LibraryStream(std::shared_ptr<InstanceCore> owner, PaStream* stream, int channels)
        : owner_(std::move(owner)), library_(owner_->library()), stream_(stream), channels_(channels) {}
    // Dropping the last reference closes the stream and gives its place in the owner's count back;
    // after an explicit close() this does nothing.
    ~LibraryStream() override { close(); }

    std::vector<std::uint8_t> read(int frames) override {
        // Returns empty without looking at the stream, even one that is closed.
        if (frames <= 0) return {};
        enter();
        // Two bytes per sample: 480 frames of 2 channels take 1920 bytes.
        std::vector<std::uint8_t> data(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_) * 2);
        // Made without `api`: the call blocks until the samples arrive, and holding the mutex
        // would stall every call that needs it, including the abort that is meant to end this
        // read.
        const PaError error = library_->fns.read_stream(stream_, data.data(), static_cast<unsigned long>(frames));
        const bool interrupted = leave();
        // Checked before the error code, so that a read ended by close() reports the closing and
        // not whatever PortAudio returned for it.
        if (interrupted) throw std::runtime_error("the WASAPI stream was closed");
        // An overflow lost older input, but what was read is good.
        if (error != paNoError && error != paInputOverflowed) library_->fail(error);
        return data;
    }

    std::optional<long> read_available() override {
        enter();
        const long available = library_->fns.read_available(stream_);
        if (leave()) throw std::runtime_error("the WASAPI stream was closed");
        // Negative values are PortAudio error codes; they are passed on as "cannot tell" and not
        // thrown.
        if (available < 0) return std::nullopt;
        return available;
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            // A second caller returns at once, possibly before the first one has finished closing.
            if (close_requested_) return;
            close_requested_ = true;
        }
        {
            // Ends a read that blocks on another thread.
            std::lock_guard api(library_->api);
            library_->fns.abort_stream(stream_);
        }
        bool close_now = false;
        {
            std::lock_guard lock(mutex_);
            // With a reader inside, the closing is left to leave(). Setting `closed_` under the
            // same lock lets just one of the two do it.
            close_now = readers_ == 0 && !closed_;
            if (close_now) closed_ = true;
        }
        if (close_now) finish_close();
    }

private:
    // Counts the caller as a reader, which puts off closing the stream until the matching leave().
    // Once a close is requested nobody new gets in.
    void enter() {
        std::lock_guard lock(mutex_);
        if (close_requested_) throw std::runtime_error("the WASAPI stream was closed");
        ++readers_;
    }
    // True when the stream was closed meanwhile; the last reader out then closes it.
    bool leave() {
        bool close_now = false;
        bool interrupted = false;
        {
            std::lock_guard lock(mutex_);
            --readers_;
            interrupted = close_requested_;
            close_now = close_requested_ && readers_ == 0 && !closed_;
            if (close_now) closed_ = true;
        }
        if (close_now) finish_close();
        return interrupted;
    }
    // Runs once per stream, on the thread that set `closed_`. The owner is told only after `api`
    // is released, because stream_closed() may go on to PortAudio's terminate, which locks that
    // same non-recursive mutex.
    void finish_close() {
        {
            std::lock_guard api(library_->api);
            library_->fns.close_stream(stream_);
        }
        owner_->stream_closed();
    }

    // Must stay declared before `library_`, whose initialiser reads it; the constructor's own
    // `owner` argument has been moved from by then.
    std::shared_ptr<InstanceCore> owner_;
    std::shared_ptr<Library> library_;
    PaStream* const stream_;
    const int channels_;
    std::mutex mutex_;
    int readers_ = 0;
    bool close_requested_ = false;
    bool closed_ = false;
};

class LibraryInstance final : public PortAudioInstance {
public:
    explicit LibraryInstance(std::shared_ptr<Library> library)
        : core_(std::make_shared<InstanceCore>(std::move(library))) {}
    // The core can live on after this, held by streams that are still in use.
    ~LibraryInstance() override { core_->terminate(); }

    PortAudioHostApiRecord wasapi_host_api() override {
        core_->check_open();
        const Library& library = *core_->library();
        // Locked through the shared pointer because `library` is a const reference, through which
        // a mutex cannot be locked.
        std::lock_guard api(core_->library()->api);
        const PaHostApiIndex index = library.wasapi_index();
        const PaHostApiInfo& info = library.wasapi_info(index);
        return PortAudioHostApiRecord{.index = index, .default_input_device = info.defaultInputDevice};
    }

    std::vector<PortAudioDeviceRecord> wasapi_devices() override {
        core_->check_open();
        Library& library = *core_->library();
        std::lock_guard api(library.api);
        const PaHostApiIndex index = library.wasapi_index();
        // Other instances hold PortAudio initialised (capture runs), so it has not enumerated anew.
        if (library.initialised > 1 && library.extension) library.extension->update_device_list();
        return library.wasapi_records(index);
    }

    std::optional<PortAudioDeviceRecord> default_input_device() override {
        core_->check_open();
        const Library& library = *core_->library();
        std::lock_guard api(core_->library()->api);
        return library.record_of(library.fns.default_input_device());
    }

    std::optional<PortAudioDeviceRecord> default_loopback_device() override {
        core_->check_open();
        const Library& library = *core_->library();
        // Without the extension no record is marked as loopback, so a search could find nothing.
        if (!library.extension) return std::nullopt;
        std::lock_guard api(core_->library()->api);
        const PaHostApiIndex index = library.wasapi_index();
        const std::optional<PortAudioDeviceRecord> output = library.record_of(library.wasapi_info(index).defaultOutputDevice);
        if (!output || !output->name) return std::nullopt;
        const std::vector<PortAudioDeviceRecord> records = library.wasapi_records(index);
        // The records hold no link from an output to its loopback input, so the two are matched by
        // name.
        const std::optional<PaDeviceIndex> loopback = loopback_for_output(records, *output->name);
        if (!loopback) return std::nullopt;
        return library.record_of(*loopback);
    }

    std::shared_ptr<PortAudioStream> open_input_stream(int device_index, int channels, int sample_rate,
                                                       int frames_per_buffer) override {
        core_->check_open();
        if (channels <= 0 || sample_rate <= 0 || frames_per_buffer <= 0)
            throw std::invalid_argument("invalid WASAPI stream format");
        const Library& library = *core_->library();
        PaStream* stream = nullptr;
        // From here until the stream exists, every failure has to give the reservation back, or a
        // later terminate would wait for a stream that never comes.
        core_->reserve_stream();
        try {
            // Locked inside the try block so that it is released before the handler runs:
            // unreserve_stream() may lock `api` itself.
            std::lock_guard api(core_->library()->api);
            const PaDeviceInfo* info = library.fns.device_info(device_index);
            if (!info) throw std::runtime_error("no PortAudio device " + std::to_string(device_index));
            PaStreamParameters input{};
            input.device = device_index;
            input.channelCount = channels;
            input.sampleFormat = paInt16;
            input.suggestedLatency = info->defaultLowInputLatency;
            input.hostApiSpecificStreamInfo = nullptr;
            // The null output parameters make this an input-only stream, and the null callback
            // makes it one that is read with blocking calls.
            PaError error = library.fns.open_stream(&stream, &input, nullptr, sample_rate,
                                                    static_cast<unsigned long>(frames_per_buffer), paNoFlag,
                                                    nullptr, nullptr);
            if (error != paNoError) library.fail(error);
            error = library.fns.start_stream(stream);
            if (error != paNoError) {
                // No LibraryStream owns the opened stream yet, so it has to be closed here before
                // the error is thrown.
                library.fns.close_stream(stream);
                library.fail(error);
            }
        } catch (...) {
            core_->unreserve_stream();
            throw;
        }
        // The reservation now belongs to this object and is given back when it closes, no longer
        // through unreserve_stream().
        auto opened = std::make_shared<LibraryStream>(core_, stream, channels);
        if (!core_->register_stream(opened)) {
            // A terminate came after the reservation and did not find this stream in its list.
            // Closing it here lowers the count, which lets the pending release go ahead.
            opened->close();
            throw std::runtime_error("the PortAudio instance was terminated");
        }
        return opened;
    }

    void terminate() override { core_->terminate(); }

private:
    std::shared_ptr<InstanceCore> core_;
};

// Its instances share one Library, and with it one `api` mutex and one count of initialisations.
class LibraryLayer final : public PortAudioLayer {
public:
    explicit LibraryLayer(std::shared_ptr<Library> library) : library_(std::move(library)) {}

    std::shared_ptr<PortAudioInstance> initialise() override { return std::make_shared<LibraryInstance>(library_); }

    std::string version_text() override {
        const char* text = library_->fns.version_text();
        return text ? text : "PortAudio";
    }

private:
    std::shared_ptr<Library> library_;
};

// A PortAudio that loads but cannot serve WASAPI capture: every use fails with why.
class UnusableLayer final : public PortAudioLayer {
public:
    UnusableLayer(std::string error, std::string version)
        : error_(std::move(error)), version_(std::move(version)) {}

    std::shared_ptr<PortAudioInstance> initialise() override { throw std::runtime_error(error_); }
    std::string version_text() override { return version_; }

private:
    std::string error_;
    std::string version_;
};

}  // namespace

// The first missing function throws with its name, so a table that is returned has each slot below
// filled.
PortAudioFunctions resolve_portaudio_functions(const std::function<void*(const char*)>& symbol) {
    PortAudioFunctions fns;
    const auto find = [&](auto& slot, const char* name) {
        void* found = symbol(name);
        if (!found) throw std::runtime_error(std::string("PortAudio lacks ") + name);
        // `slot` is deduced as a reference, so the reference is stripped to get the function
        // pointer type to cast to.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(found);
    };
    find(fns.initialize, "Pa_Initialize");
    find(fns.terminate, "Pa_Terminate");
    find(fns.error_text, "Pa_GetErrorText");
    find(fns.version_text, "Pa_GetVersionText");
    find(fns.host_api_type_to_index, "Pa_HostApiTypeIdToHostApiIndex");
    find(fns.host_api_info, "Pa_GetHostApiInfo");
    find(fns.host_api_device_to_device, "Pa_HostApiDeviceIndexToDeviceIndex");
    find(fns.device_info, "Pa_GetDeviceInfo");
    find(fns.default_input_device, "Pa_GetDefaultInputDevice");
    find(fns.open_stream, "Pa_OpenStream");
    find(fns.start_stream, "Pa_StartStream");
    find(fns.abort_stream, "Pa_AbortStream");
    find(fns.close_stream, "Pa_CloseStream");
    find(fns.read_stream, "Pa_ReadStream");
    find(fns.read_available, "Pa_GetStreamReadAvailable");
    return fns;
}

std::optional<PaDeviceIndex> loopback_for_output(const std::vector<PortAudioDeviceRecord>& devices,
                                                 const std::string& output_name) {
    // Every name starts with the empty string, so an empty one would match the first named
    // loopback device in the second pass.
    if (output_name.empty()) return std::nullopt;
    const auto index_of = [](const PortAudioDeviceRecord& record) -> std::optional<PaDeviceIndex> {
        if (!record.index) return std::nullopt;
        return static_cast<PaDeviceIndex>(*record.index);
    };
    // Exact names are tried over the whole list first. For the output "Speakers", a mixed pass
    // could stop at "Speakers 2 [Loopback]" if that was listed before "Speakers [Loopback]".
    const std::string exact = output_name + " [Loopback]";
    for (const auto& record : devices) {
        if (record.is_loopback && record.name == exact) return index_of(record);
    }
    for (const auto& record : devices) {
        // Falls back to the first loopback device whose name merely begins with the output's name,
        // whatever follows it.
        if (record.is_loopback && record.name && record.name->starts_with(output_name)) return index_of(record);
    }
    return std::nullopt;
}

std::shared_ptr<PortAudioLayer> make_wasapi_capture_layer(PortAudioFunctions functions,
                                                          std::unique_ptr<WasapiExtension> extension) {
    // The problem is returned as a layer and not thrown, so that the caller still gets a version
    // text and meets the reason when it initialises.
    if (!extension || !extension->offers_loopback()) {
        // The version is read now because the layer returned here keeps no function table; a table
        // without this function is accepted too.
        const char* version = functions.version_text ? functions.version_text() : nullptr;
        return std::make_shared<UnusableLayer>(
            wasapi_not_installed_message("this PortAudio build offers no WASAPI loopback devices"),
            version ? version : "PortAudio");
    }
    return make_portaudio_library_layer(functions, std::move(extension));
}

// Makes no check for loopback support: a null extension is accepted, and ordinary inputs can still
// be listed and opened.
std::shared_ptr<PortAudioLayer> make_portaudio_library_layer(PortAudioFunctions functions,
                                                             std::unique_ptr<WasapiExtension> extension) {
    return std::make_shared<LibraryLayer>(std::make_shared<Library>(functions, std::move(extension)));
}

}  // namespace tindrel::audio
