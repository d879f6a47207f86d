// The real PortAudio layer: over a stand-in of PortAudio's C entry points it must keep instances
// independent, let only one caller into PortAudio at a time (never holding a read), and never
// close or terminate under a reader; over the system's own PortAudio, which has no WASAPI host
// API, its availability check gives PortAudio's own error.

#include <gtest/gtest.h>

// Without PortAudio's header (a build without portaudio19-dev) the layer over it is not built.
#if __has_include(<portaudio.h>)

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "audio/wasapi/portaudio_library_layer.h"
#include "audio/wasapi/wasapi_devices.h"
#include "audio/wasapi/windows_wasapi_backend.h"
#include "capture_fake_platform.h"
#include "pulse_fixture.h"
#include "support/self_spawn.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;

// PortAudio as this test plays it: counted initialisations, streams that a read blocks on until
// they are aborted (or, when told, until the test lets them go), and a record of every misuse.
struct StandIn {
    // Guards the state below, since blocked reads and other callers use it from several threads.
    // `changed` wakes blocked reads when a stream is aborted or a test releases one.
    std::mutex mutex;
    std::condition_variable changed;
    // Callers inside an entry other than a read right now, and the highest such number since
    // reset().
    int inside = 0;
    int most_inside = 0;
    // Successful initialisations not yet matched by a terminate; PortAudio counts them in the same
    // way.
    int initialised = 0;
    // Counts each terminate call, also one that is refused because nothing was initialised.
    int terminates = 0;
    // When set, an abort no longer ends a read, and only `released` does.
    bool reads_ignore_abort = false;
    struct Stream {
        bool aborted = false;
        // Freed entries stay in the map, so that a later use of the handle can be recognised as
        // misuse.
        bool freed = false;
        int readers = 0;
        bool released = false;
    };
    // A blocked read keeps a reference to its entry while other threads open streams. References
    // into a std::map survive insertions; in a vector they could dangle.
    std::map<int, Stream> streams;
    // Starts at 1 because the id is handed out as the stream pointer, and 0 would be a null
    // pointer.
    int next_stream = 1;
    // Misuse is written down and not stopped, so the calling thread goes on and the test compares
    // the list with an empty one at the end.
    std::vector<std::string> misuse;
    std::vector<PaDeviceInfo> devices;
    PaHostApiInfo host{};
    // Failures to play, and reads that answer at once with this result instead of blocking.
    int initialize_calls = 0;
    // Errors that the matching entry point returns as long as they are set.
    PaError initialize_error = paNoError;
    PaError open_error = paNoError;
    PaError start_error = paNoError;
    std::optional<PaError> read_answer{};
    long available = 0;

    void reset() {
        std::lock_guard lock(mutex);
        inside = most_inside = initialised = terminates = 0;
        reads_ignore_abort = false;
        streams.clear();
        next_stream = 1;
        misuse.clear();
        initialize_calls = 0;
        initialize_error = open_error = start_error = paNoError;
        read_answer.reset();
        available = 0;
        host = PaHostApiInfo{};
        host.structVersion = 1;
        host.type = paWASAPI;
        host.name = "Windows WASAPI";
        host.defaultInputDevice = 0;
        host.defaultOutputDevice = -1;
        devices.clear();
        // Comes after clear() and the new host record, because it updates the host's device count.
        add_device("Stand-in Mic", 2);
    }

    // Under the lock or before any caller: a device of the WASAPI host API.
    void add_device(const char* name, int input_channels) {
        // Takes no lock itself, since reset() already holds the mutex and std::mutex cannot be
        // locked twice by one thread. Fields not set here stay zero. The device's index is its
        // place in the vector, and adding one can move the records, so devices go in before any
        // are looked up.
        PaDeviceInfo device{};
        device.structVersion = 2;
        device.name = name;
        device.hostApi = 0;
        device.maxInputChannels = input_channels;
        device.defaultSampleRate = 48000.0;
        devices.push_back(device);
        host.deviceCount = static_cast<int>(devices.size());
    }
};

// PortAudio's entry points are plain C functions without a context argument, so their state has to
// be reachable globally.
StandIn& pa() {
    static StandIn state;
    return state;
}

// Undoes the cast in stand_in_open(). The pointer is only a number in disguise and is never
// followed.
int id_of(PaStream* stream) { return static_cast<int>(reinterpret_cast<std::intptr_t>(stream)); }

// Every entry but a read: counts the callers inside PortAudio at once.
struct Inside {
    Inside() {
        std::lock_guard lock(pa().mutex);
        pa().most_inside = std::max(pa().most_inside, ++pa().inside);
    }
    // The pause comes before the lock: holding the mutex while sleeping would keep out the very
    // callers that are meant to be caught here.
    ~Inside() {
        // A moment inside, so that callers that are not kept apart meet here.
        std::this_thread::sleep_for(200us);
        std::lock_guard lock(pa().mutex);
        --pa().inside;
    }
};

PaError stand_in_initialize() {
    // Must be declared before the lock, here and in the entries below. Locals are destroyed in
    // reverse order, so the mutex is free again when ~Inside() takes it; the other way round the
    // thread would block on itself.
    Inside inside;
    std::lock_guard lock(pa().mutex);
    ++pa().initialize_calls;
    // A failed initialisation is not counted, as no terminate is owed for it.
    if (pa().initialize_error != paNoError) return pa().initialize_error;
    ++pa().initialised;
    return paNoError;
}
// Each call lowers the count, and only the one that reaches zero frees streams. That is why one
// instance's terminate must leave another instance's stream alone as long as both have
// initialised.
PaError stand_in_terminate() {
    Inside inside;
    std::lock_guard lock(pa().mutex);
    ++pa().terminates;
    if (pa().initialised == 0) return paNotInitialized;
    if (--pa().initialised == 0) {
        // The last terminate frees every stream still open.
        for (auto& [id, stream] : pa().streams) {
            if (stream.freed) continue;
            if (stream.readers > 0) pa().misuse.push_back("stream " + std::to_string(id) + " freed under a reader");
            stream.freed = true;
        }
    }
    return paNoError;
}
// Does not count as being inside. The tests expect these texts word for word in the exceptions the
// layer throws.
const char* stand_in_error_text(PaError error) {
    switch (error) {
        case paHostApiNotFound: return "Host API not found";
        case paInsufficientMemory: return "Insufficient memory";
        case paInvalidSampleRate: return "Invalid sample rate";
        case paDeviceUnavailable: return "Device unavailable";
        case paUnanticipatedHostError: return "Unanticipated host error";
        default: return "stand-in error";
    }
}
const char* stand_in_version_text() { return "PortAudio stand-in"; }
// There is a single host API, at index 0; any other type is reported as not found.
PaHostApiIndex stand_in_host_api_index(PaHostApiTypeId type) {
    Inside inside;
    return type == paWASAPI ? 0 : paHostApiNotFound;
}
const PaHostApiInfo* stand_in_host_api_info(PaHostApiIndex index) {
    Inside inside;
    return index == 0 ? &pa().host : nullptr;
}
// With one host API, a device's number within it is also its global index.
PaDeviceIndex stand_in_device_of(PaHostApiIndex, int i) {
    Inside inside;
    return i;
}
const PaDeviceInfo* stand_in_device_info(PaDeviceIndex index) {
    Inside inside;
    std::lock_guard lock(pa().mutex);
    // An index outside the list gives null: with one device, index 5 does.
    if (index < 0 || static_cast<std::size_t>(index) >= pa().devices.size()) return nullptr;
    return &pa().devices[static_cast<std::size_t>(index)];
}
PaDeviceIndex stand_in_default_input() {
    Inside inside;
    return 0;
}
// Device and format are ignored; only the count of initialisations and open_error decide.
PaError stand_in_open(PaStream** stream, const PaStreamParameters*, const PaStreamParameters*, double, unsigned long,
                      PaStreamFlags, PaStreamCallback*, void*) {
    Inside inside;
    std::lock_guard lock(pa().mutex);
    if (pa().initialised == 0) return paNotInitialized;
    // Returns before an entry is made, so a refused opening leaves the stream map empty.
    if (pa().open_error != paNoError) return pa().open_error;
    const int id = pa().next_stream++;
    // Indexing the map creates the entry with its default state.
    pa().streams[id];
    *stream = reinterpret_cast<PaStream*>(static_cast<std::intptr_t>(id));
    return paNoError;
}
PaError stand_in_start(PaStream*) {
    Inside inside;
    std::lock_guard lock(pa().mutex);
    // On an error the stream stays open, as after a successful open, and the caller has to close
    // it.
    return pa().start_error;
}
// Marks the stream and wakes the waiting reads, but does not free it; that is left to close or to
// the last terminate.
PaError stand_in_abort(PaStream* stream) {
    Inside inside;
    {
        std::lock_guard lock(pa().mutex);
        auto& s = pa().streams[id_of(stream)];
        if (s.freed) pa().misuse.push_back("abort after free");
        s.aborted = true;
    }
    // Wakes all waiting threads, since reads of different streams share this one condition; each
    // checks its own stream again.
    pa().changed.notify_all();
    return paNoError;
}
PaError stand_in_close(PaStream* stream) {
    Inside inside;
    std::lock_guard lock(pa().mutex);
    auto& s = pa().streams[id_of(stream)];
    if (s.freed) pa().misuse.push_back("close after free");
    // Both kinds of misuse are noted before the stream is marked as freed, so a second close and a
    // close under a read can be told apart.
    if (s.readers > 0) pa().misuse.push_back("close under a reader");
    s.freed = true;
    return paNoError;
}
// Has no Inside on purpose: a read may block for long, and other callers are allowed into
// PortAudio meanwhile.
PaError stand_in_read(PaStream* stream, void*, unsigned long) {
    std::unique_lock lock(pa().mutex);
    auto& s = pa().streams[id_of(stream)];
    if (s.freed) {
        pa().misuse.push_back("read after free");
        return paBadStreamPtr;
    }
    // Answers before the reader is counted and without touching the buffer, so such a read never
    // blocks.
    if (pa().read_answer) return *pa().read_answer;
    ++s.readers;
    pa().changed.notify_all();
    // Waiting gives up the mutex, so other entries go on working while this read blocks. An abort
    // ends it unless reads_ignore_abort is set; `released` ends it either way.
    pa().changed.wait(lock, [&] { return s.released || (s.aborted && !pa().reads_ignore_abort); });
    --s.readers;
    // Finds a stream that was freed during the wait, whichever entry did it.
    if (s.freed) pa().misuse.push_back("freed while read");
    // An ended read reports an error and not data, which the layer has to pass on as a failure.
    return paStreamIsStopped;
}
// Like the read, not counted as being inside. The value may be negative, which stands for an error
// code.
signed long stand_in_read_available(PaStream*) {
    std::lock_guard lock(pa().mutex);
    return pa().available;
}

// The set of calls handed to the layer in place of the library's own, so that the tests run
// without sound hardware.
PortAudioFunctions stand_in_functions() {
    PortAudioFunctions f;
    f.initialize = stand_in_initialize;
    f.terminate = stand_in_terminate;
    f.error_text = stand_in_error_text;
    f.version_text = stand_in_version_text;
    f.host_api_type_to_index = stand_in_host_api_index;
    f.host_api_info = stand_in_host_api_info;
    f.host_api_device_to_device = stand_in_device_of;
    f.device_info = stand_in_device_info;
    f.default_input_device = stand_in_default_input;
    f.open_stream = stand_in_open;
    f.start_stream = stand_in_start;
    f.abort_stream = stand_in_abort;
    f.close_stream = stand_in_close;
    f.read_stream = stand_in_read;
    f.read_available = stand_in_read_available;
    return f;
}

int readers_of(int id) {
    std::lock_guard lock(pa().mutex);
    // An unknown id answers 0 but also adds an entry to the map, which would upset a test that
    // counts streams. Ask only for streams that were opened.
    return pa().streams[id].readers;
}

// Call this before closing or terminating under a read; otherwise the thread may not have reached
// the read yet, and the test would not meet the case it is about.
bool wait_for_reader(int id) {
    return testing::eventually([&] { return readers_of(id) > 0; });
}

// A thread that reads the stream once; `failed` tells whether the read failed.
std::thread reading(const std::shared_ptr<PortAudioStream>& stream, std::atomic<bool>* failed = nullptr) {
    // Holds its own share of the stream, so the object outlives the read even if the test lets go
    // of it. The exception is caught here because one that leaves a thread function ends the
    // program.
    return std::thread([stream, failed] {
        try {
            stream->read(1440);
        } catch (const std::runtime_error&) {
            if (failed) *failed = true;
        }
    });
}

class PortAudioLibraryLayerTest : public ::testing::Test {
protected:
    void SetUp() override { pa().reset(); }
};

TEST_F(PortAudioLibraryLayerTest, AStreamClosedUnderABlockedReadIsFreedOnlyAfterTheReadReturned) {
    auto layer = make_portaudio_library_layer(stand_in_functions(), nullptr);
    auto instance = layer->initialise();
    // The first stream after reset() gets id 1, which the checks below rely on.
    auto stream = instance->open_input_stream(0, 1, 48000, 1440);
    std::atomic<bool> failed{false};
    std::thread reader = reading(stream, &failed);
    ASSERT_TRUE(wait_for_reader(1));
    stream->close();
    reader.join();
    EXPECT_TRUE(failed) << "the read did not fail after its stream was closed";
    stream->close();  // a second close does nothing
    // A closed stream must refuse the read itself. Had it reached PortAudio, the misuse list would
    // hold "read after free".
    EXPECT_THROW(stream->read(1440), std::runtime_error);
    // Called twice on purpose: the count of terminates below must still be 1.
    instance->terminate();
    instance->terminate();
    std::lock_guard lock(pa().mutex);
    EXPECT_TRUE(pa().streams[1].freed);
    EXPECT_EQ(pa().misuse, std::vector<std::string>{});
    EXPECT_EQ(pa().initialised, 0);
    EXPECT_EQ(pa().terminates, 1);
}

// A read that an abort does not end: terminating its instance from another thread frees nothing
// under it; once the read returns, the stream is closed and PortAudio terminated.
TEST_F(PortAudioLibraryLayerTest, ATerminateUnderAReadThatDoesNotEndWaitsForTheReaderBeforeFreeing) {
    // Set before the reader starts, while no other thread uses the state.
    pa().reads_ignore_abort = true;
    auto layer = make_portaudio_library_layer(stand_in_functions(), nullptr);
    auto instance = layer->initialise();
    auto stream = instance->open_input_stream(0, 1, 48000, 1440);
    std::thread reader = reading(stream);
    ASSERT_TRUE(wait_for_reader(1));
    // Has to return although the read is still blocked: the test lets the read go only further
    // down, so a terminate that waited for it would hang here.
    instance->terminate();
    stream->close();
    // Dropping the last handle to the instance must not free anything either while the read goes
    // on.
    instance.reset();
    {
        std::lock_guard lock(pa().mutex);
        EXPECT_FALSE(pa().streams[1].freed) << "freed while a reader is inside";
        EXPECT_EQ(pa().terminates, 0) << "PortAudio was terminated while a reader is inside";
        EXPECT_TRUE(pa().streams[1].aborted);
        // Changed under the lock and announced afterwards, so the waiting read cannot miss it.
        pa().streams[1].released = true;
    }
    pa().changed.notify_all();
    // Once the reader has ended, the closing and the terminate that were put off must have been
    // done, without another call from the test.
    reader.join();
    std::lock_guard lock(pa().mutex);
    EXPECT_TRUE(pa().streams[1].freed);
    EXPECT_EQ(pa().terminates, 1);
    EXPECT_EQ(pa().initialised, 0);
    EXPECT_EQ(pa().misuse, std::vector<std::string>{});
}

TEST_F(PortAudioLibraryLayerTest, InstancesAreIndependentAndOnlyOneCallerIsInsidePortAudioAtATime) {
    auto layer = make_portaudio_library_layer(stand_in_functions(), nullptr);
    // A capture that reads all along, on its own instance.
    auto capture = layer->initialise();
    auto stream = capture->open_input_stream(0, 1, 48000, 1440);
    std::thread reader = reading(stream);
    ASSERT_TRUE(wait_for_reader(1));

    // Listings, openings and closings on other threads meanwhile, each on an instance of its own.
    std::vector<std::thread> others;
    std::atomic<int> listed{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread goes through the full life of an instance 20 times, so initialising,
        // listing, opening and closing of different threads overlap with one another and with the
        // capture's read.
        others.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto instance = layer->initialise();
                if (instance->wasapi_devices().size() == 1) ++listed;
                // The results do not matter here; these calls only add more callers that have to
                // be kept apart.
                instance->wasapi_host_api();
                instance->default_input_device();
                auto other = instance->open_input_stream(0, 1, 48000, 1440);
                other->close();
                instance->terminate();
            }
        });
    }
    for (auto& thread : others) thread.join();
    // 4 threads with 20 rounds each, and each listing must have found the one microphone.
    EXPECT_EQ(listed.load(), 80);
    {
        std::lock_guard lock(pa().mutex);
        // Reads are not in this count, so the capture's blocked read does not raise it. Exactly 1
        // means that the others came in one after another.
        EXPECT_EQ(pa().most_inside, 1) << "two callers were inside PortAudio at once";
        EXPECT_FALSE(pa().streams[1].freed) << "another instance's terminate closed the capture's stream";
        EXPECT_EQ(pa().streams[1].readers, 1);
        // Only the capture's own initialisation is left. Had the count dropped to zero in between,
        // its stream would have been freed.
        EXPECT_EQ(pa().initialised, 1);
    }
    // The stream was not closed first, so terminate has to end the blocked read by itself, or the
    // join below would not return.
    capture->terminate();
    reader.join();
    std::lock_guard lock(pa().mutex);
    EXPECT_EQ(pa().initialised, 0);
    EXPECT_EQ(pa().misuse, std::vector<std::string>{});
}

TEST_F(PortAudioLibraryLayerTest, ListsTheWasapiDevicesAndTheLoopbackOfAnOutputByItsName) {
    auto layer = make_portaudio_library_layer(stand_in_functions(), nullptr);
    auto instance = layer->initialise();
    const auto devices = instance->wasapi_devices();
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(devices[0].name, "Stand-in Mic");
    EXPECT_EQ(devices[0].index, 0.0);
    EXPECT_EQ(devices[0].max_input_channels, 2.0);
    EXPECT_EQ(devices[0].default_sample_rate, 48000.0);
    EXPECT_FALSE(devices[0].is_loopback) << "without the WASAPI extension no device is a loopback device";
    EXPECT_EQ(instance->wasapi_host_api().default_input_device, 0.0);
    EXPECT_FALSE(instance->default_loopback_device()) << "without the extension there is no default loopback";
    EXPECT_EQ(layer->version_text(), "PortAudio stand-in");
    instance->terminate();
    // A terminated instance must not reach into PortAudio again.
    EXPECT_THROW(instance->wasapi_devices(), std::runtime_error) << "a terminated instance was still used";

    const auto loopback = [](int index, std::string name) {
        PortAudioDeviceRecord record;
        record.index = index;
        record.name = std::move(name);
        record.is_loopback = true;
        return record;
    };
    PortAudioDeviceRecord output;
    output.index = 1;
    output.name = "Speakers (Realtek)";
    const std::vector<PortAudioDeviceRecord> all = {output, loopback(7, "Speakers (Realtek) 2 [Loopback]"),
                                                    loopback(8, "Speakers (Realtek) [Loopback]"),
                                                    loopback(9, "Headphones [Loopback]")};
    // The record at index 7 comes first and its name starts with the same words, so a search by
    // prefix would give 7. Only the whole name followed by " [Loopback]" counts.
    EXPECT_EQ(loopback_for_output(all, "Speakers (Realtek)"), 8);
    EXPECT_EQ(loopback_for_output(all, "Headphones"), 9);
    EXPECT_EQ(loopback_for_output(all, "Speakers (Realtek) 2"), 7);
    EXPECT_EQ(loopback_for_output(all, "HDMI"), std::nullopt);
    // An empty name matches nothing, although it is a prefix of each record's name.
    EXPECT_EQ(loopback_for_output(all, ""), std::nullopt);
}

// The WASAPI additions as a test plays them: which devices are loopback devices, and how often
// the device list was refreshed.
class StandInExtension final : public WasapiExtension {
public:
    // The layer takes ownership of the extension, so the counter is shared and the test can still
    // read it afterwards.
    StandInExtension(bool offered, std::set<PaDeviceIndex> loopbacks, std::shared_ptr<std::atomic<int>> updates)
        : offered_(offered), loopbacks_(std::move(loopbacks)), updates_(std::move(updates)) {}
    bool offers_loopback() const override { return offered_; }
    bool is_loopback(PaDeviceIndex device) override { return loopbacks_.contains(device); }
    bool update_device_list() override {
        ++*updates_;
        return true;
    }

private:
    bool offered_;
    std::set<PaDeviceIndex> loopbacks_;
    std::shared_ptr<std::atomic<int>> updates_;
};

TEST_F(PortAudioLibraryLayerTest, EachFailingCallGivesPortAudiosOwnTextAndLeavesNothingOpen) {
    // Gives the text of the exception, or "no error" when there was none, so a call that wrongly
    // succeeds shows up as a plain difference in text.
    const auto text_of = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    };
    auto layer = make_portaudio_library_layer(stand_in_functions(), nullptr);

    pa().initialize_error = paInsufficientMemory;
    EXPECT_EQ(text_of([&] { layer->initialise(); }), "Insufficient memory");
    EXPECT_EQ(pa().terminates, 0) << "a PortAudio that did not initialise was terminated";
    // Cleared by hand, as this part runs before the first reset() of the loop.
    pa().initialize_error = paNoError;

    const struct {
        const char* what;
        // Runs after reset(), which would otherwise wipe the error it sets.
        std::function<void()> arrange;
        int device;
        int channels;
        std::string expected;
        bool opened;  // PortAudio opened a stream, which must have been closed again
    } cases[] = {
        {"open refused", [] { pa().open_error = paInvalidSampleRate; }, 0, 1, "Invalid sample rate", false},
        {"start refused", [] { pa().start_error = paDeviceUnavailable; }, 0, 1, "Device unavailable", true},
        {"no such device", [] {}, 5, 1, "no PortAudio device 5", false},
        {"no channels", [] {}, 0, 0, "invalid WASAPI stream format", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's error and streams, so the next stream is number 1 again.
        pa().reset();
        c.arrange();
        auto instance = layer->initialise();
        EXPECT_EQ(text_of([&] { instance->open_input_stream(c.device, c.channels, 48000, 1440); }), c.expected);
        instance->terminate();
        std::lock_guard lock(pa().mutex);
        EXPECT_EQ(pa().initialised, 0) << "the failed opening kept PortAudio initialised";
        // Of these cases only the refused start gets as far as an open stream. A refused opening,
        // a missing device and a format without channels must leave none.
        EXPECT_EQ(pa().streams.size(), c.opened ? 1U : 0U);
        if (c.opened) {
            EXPECT_TRUE(pa().streams[1].freed) << "a stream that did not start stayed open";
        }
        EXPECT_EQ(pa().misuse, std::vector<std::string>{});
    }
}

TEST_F(PortAudioLibraryLayerTest, ReadsKeepTheirDataThroughAnOverflowAndFailWithPortAudiosText) {
    auto layer = make_portaudio_library_layer(stand_in_functions(), nullptr);
    auto instance = layer->initialise();
    auto stream = instance->open_input_stream(0, 2, 48000, 1440);
    pa().read_answer = paInputOverflowed;
    // 480 frames of 2 channels and 2 bytes are 1,920 bytes. An overflow is reported together with
    // valid data, so it must not be treated as a failed read.
    EXPECT_EQ(stream->read(480).size(), 480U * 2 * 2) << "an overflow lost older input, not this read's";
    // Zero frames give an empty result and no error, with the overflow answer still set.
    EXPECT_TRUE(stream->read(0).empty());
    pa().read_answer = paUnanticipatedHostError;
    try {
        stream->read(480);
        ADD_FAILURE() << "a failed read returned data";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unanticipated host error");
    }
    pa().available = 960;
    EXPECT_EQ(stream->read_available(), 960);
    pa().available = paUnanticipatedHostError;  // a negative answer is an error code, not a count
    // The error becomes "unknown" and is not thrown, unlike the error of a read.
    EXPECT_EQ(stream->read_available(), std::nullopt);
    stream->close();
    // On a closed stream, by contrast, the question itself is an error.
    EXPECT_THROW(stream->read_available(), std::runtime_error);
    instance->terminate();
    std::lock_guard lock(pa().mutex);
    EXPECT_EQ(pa().initialised, 0);
    EXPECT_EQ(pa().misuse, std::vector<std::string>{});
}

// With the WASAPI additions: loopback devices are marked, the default output's loopback is the
// default "remote" device, and the device list is refreshed only while another instance keeps
// PortAudio from enumerating anew.
TEST_F(PortAudioLibraryLayerTest, TheExtensionMarksLoopbackDevicesAndRefreshesTheListWhileCaptureRuns) {
    // Becomes index 1, after the microphone that reset() added at 0; the loopback device gets 2.
    // With no input channels it is an output only.
    pa().add_device("Speakers (Realtek)", 0);
    pa().add_device("Speakers (Realtek) [Loopback]", 2);
    // Points at the output and not at its loopback, which the layer has to find by name.
    pa().host.defaultOutputDevice = 1;
    auto updates = std::make_shared<std::atomic<int>>(0);
    auto layer = make_wasapi_capture_layer(stand_in_functions(),
                                           std::make_unique<StandInExtension>(true, std::set<PaDeviceIndex>{2}, updates));
    const auto devices = list_wasapi_devices(*layer);
    ASSERT_EQ(devices.size(), 2U) << "the output without inputs is no capture device";
    // The name holds the side, the device index and PortAudio's own name: microphones are "self",
    // loopback devices "remote".
    EXPECT_EQ(devices[0].name, "wasapi:self:0:Stand-in Mic");
    EXPECT_TRUE(devices[0].is_default);
    EXPECT_EQ(devices[1].name, "wasapi:remote:2:Speakers (Realtek) [Loopback]");
    EXPECT_TRUE(devices[1].is_loopback);
    // It is the default because its name is that of the default output, index 1, with "
    // [Loopback]" added.
    EXPECT_TRUE(devices[1].is_default);
    EXPECT_EQ(updates->load(), 0) << "a listing of its own enumerates anew without a refresh";

    // While this instance lives, the count of initialisations stays above zero. PortAudio builds
    // its device list only on the first one, so a listing now would see an old list unless it is
    // refreshed.
    auto capture = layer->initialise();
    auto stream = capture->open_input_stream(2, 2, 48000, 1440);
    EXPECT_EQ(list_wasapi_devices(*layer).size(), 2U);
    EXPECT_EQ(updates->load(), 1) << "while capture holds PortAudio the list must be refreshed";
    stream->close();
    capture->terminate();
    std::lock_guard lock(pa().mutex);
    EXPECT_EQ(pa().initialised, 0);
}

// A PortAudio without loopback devices cannot capture what the computer plays: to every start it
// is a capture package that is not installed, and PortAudio itself is never initialised.
TEST_F(PortAudioLibraryLayerTest, APortAudioWithoutLoopbackDevicesIsNotInstalledForCapture) {
    const std::string expected =
        "The WASAPI capture package is not installed: this PortAudio build offers no WASAPI loopback devices. "
        "Install Tindrel's Windows audio components again with the Windows installer, which puts portaudio.dll "
        "beside tindrel.exe.";
    const auto updates = std::make_shared<std::atomic<int>>(0);
    // Two ways to lack loopback: no extension at all, and an extension that says it offers none.
    // Both must lead to the same message.
    std::shared_ptr<PortAudioLayer> layers[] = {
        make_wasapi_capture_layer(stand_in_functions(), nullptr),
        make_wasapi_capture_layer(stand_in_functions(),
                                  std::make_unique<StandInExtension>(false, std::set<PaDeviceIndex>{}, updates)),
    };
    for (const auto& layer : layers) {
        const PortAudioLayerLoader loader = [layer] { return layer; };
        EXPECT_EQ(layer->version_text(), "PortAudio stand-in");
        try {
            // The check and the backend's start below are separate ways in, and both must fail
            // with the same text.
            ensure_wasapi_available(loader);
            ADD_FAILURE() << "available without loopback devices";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), expected);
        }
        CaptureLog log;
        WindowsWasapiBackend backend(16000, 1, 30, 0.2, std::nullopt, loader);
        try {
            backend.start(log.batch_callback(), log.status_callback());
            ADD_FAILURE() << "started without loopback devices";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), expected);
        }
        // The start must fail before any status is sent, so the exception is the only report.
        EXPECT_TRUE(log.statuses().empty());
    }
    // Holds over both layers and both ways in: the refusal comes before PortAudio is touched.
    EXPECT_EQ(pa().initialize_calls, 0);

    // With them, the same PortAudio passes the check.
    auto usable = make_wasapi_capture_layer(stand_in_functions(),
                                            std::make_unique<StandInExtension>(true, std::set<PaDeviceIndex>{}, updates));
    // The set of loopback devices is empty here, yet the check passes: it asks whether loopback is
    // offered, not whether such a device is present. The one device counted is the microphone from
    // reset().
    EXPECT_EQ(check_wasapi_available([usable] { return usable; }), "PortAudio stand-in, WASAPI host API with 1 devices");
}

TEST(PortAudioEntryPoints, EveryOneIsFoundOrTheFirstMissingOneIsNamed) {
    const PortAudioFunctions all = stand_in_functions();
    const std::map<std::string, void*> exported = {
        {"Pa_Initialize", reinterpret_cast<void*>(all.initialize)},
        {"Pa_Terminate", reinterpret_cast<void*>(all.terminate)},
        {"Pa_GetErrorText", reinterpret_cast<void*>(all.error_text)},
        {"Pa_GetVersionText", reinterpret_cast<void*>(all.version_text)},
        {"Pa_HostApiTypeIdToHostApiIndex", reinterpret_cast<void*>(all.host_api_type_to_index)},
        {"Pa_GetHostApiInfo", reinterpret_cast<void*>(all.host_api_info)},
        {"Pa_HostApiDeviceIndexToDeviceIndex", reinterpret_cast<void*>(all.host_api_device_to_device)},
        {"Pa_GetDeviceInfo", reinterpret_cast<void*>(all.device_info)},
        {"Pa_GetDefaultInputDevice", reinterpret_cast<void*>(all.default_input_device)},
        {"Pa_OpenStream", reinterpret_cast<void*>(all.open_stream)},
        {"Pa_StartStream", reinterpret_cast<void*>(all.start_stream)},
        {"Pa_AbortStream", reinterpret_cast<void*>(all.abort_stream)},
        {"Pa_CloseStream", reinterpret_cast<void*>(all.close_stream)},
        {"Pa_ReadStream", reinterpret_cast<void*>(all.read_stream)},
        {"Pa_GetStreamReadAvailable", reinterpret_cast<void*>(all.read_available)},
    };
    const auto lookup_without = [&](const std::string& missing) {
        // The name to leave out is captured by value because this lambda outlives the parameter it
        // comes from; `exported` lives in the test and can be held by reference.
        return [&exported, missing](const char* name) -> void* {
            // Compares the text and not the pointers, since one side is a std::string.
            if (name == missing) return nullptr;
            const auto found = exported.find(name);
            return found == exported.end() ? nullptr : found->second;
        };
    };
    const PortAudioFunctions found = resolve_portaudio_functions(lookup_without(""));
    EXPECT_EQ(found.read_stream, all.read_stream);
    EXPECT_EQ(found.read_available, all.read_available);
    // Leaves out one entry at a time. Each must be needed, and the error must name exactly the one
    // that is missing.
    for (const auto& [name, entry] : exported) {
        try {
            resolve_portaudio_functions(lookup_without(name));
            ADD_FAILURE() << name << " was not needed";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), "PortAudio lacks " + name);
        }
    }
}

// Environment variable that tells the child test it runs in a process of its own.
constexpr const char* REAL_PORTAUDIO_CHILD = "TINDREL_TEST_REAL_PORTAUDIO_CHILD";

TEST(PortAudioLibraryLayerChild, TheSystemsOwnPortAudioHasNoWasapiHostApiAndSaysSo) {
    // In an ordinary run of the whole program this test skips itself, so that the system's library
    // is not loaded into that process.
    if (!std::getenv(REAL_PORTAUDIO_CHILD)) GTEST_SKIP() << "run in a new process by PortAudioLibraryLayer";
#ifdef TINDREL_PORTAUDIO_LIBRARY
    const std::string file = TINDREL_PORTAUDIO_LIBRARY;
    std::shared_ptr<PortAudioLayer> layer;
    // An ASSERT, because the lines below use the layer and it stays null if loading throws.
    ASSERT_NO_THROW(layer = load_portaudio_library_layer(file)) << file;
    EXPECT_NE(layer->version_text().find("PortAudio"), std::string::npos) << layer->version_text();
    try {
        ensure_wasapi_available([layer] { return layer; });
        ADD_FAILURE() << "Linux's PortAudio offered a WASAPI host API";
    } catch (const std::runtime_error& error) {
        // The text comes from the library itself, through its error function, and has to arrive
        // unchanged.
        EXPECT_STREQ(error.what(), "Host API not found");
    }
    // A file that is not there must be an exception too, not a null layer.
    EXPECT_THROW(load_portaudio_library_layer("/nonexistent/libportaudio.so.2"), std::runtime_error);
#endif
}

// In a process of its own: the system's PortAudio (its ALSA and JACK host APIs) leaves a few bytes
// allocated at exit from a library it has unloaded by then, which LeakSanitizer reports but cannot
// name for a suppression. Every other check of the sanitizers stays on.
TEST(PortAudioLibraryLayer, TheSystemsOwnPortAudioHasNoWasapiHostApiAndSaysSo) {
#ifndef TINDREL_PORTAUDIO_LIBRARY
    GTEST_SKIP() << "PortAudio's library was not found when the tests were built";
#else
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Keeps the options already set and adds one after a colon: "a=1" becomes
    // "a=1:detect_leaks=0", while an unset or empty variable gives "detect_leaks=0" alone.
    const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    // The variable has to be passed along: without it the child would skip its test, and a skipped
    // test also ends with 0.
    EXPECT_EQ(tindrel::testing::run_this_test_program(
                  "PortAudioLibraryLayerChild.TheSystemsOwnPortAudioHasNoWasapiHostApiAndSaysSo",
                  {std::string(REAL_PORTAUDIO_CHILD) + "=1", "ASAN_OPTIONS=" + options}),
              0);
#endif
}

}  // namespace
}  // namespace tindrel::audio

#endif
