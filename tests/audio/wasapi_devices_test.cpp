// The WASAPI listing from the records the layer reports: keys, skipped records, rates, defaults,
// and what a missing or failing layer gives.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/wasapi/wasapi_devices.h"
#include "wasapi_fake_layer.h"

namespace tindrel::audio {
namespace {

using testing::FakePortAudio;
using testing::wasapi_record;

// Each ordered comparison with NaN is false, so a check such as "below 0 is invalid" would let it
// through; the rows using it need an explicit test for a number.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// One record in, the device it gives out (or none).
TEST(WasapiDevices, EachRecordGivesItsDeviceOrNone) {
    // Starts from one valid record and applies a single change, so a failing row points to the
    // field it touched.
    const auto with = [](const std::function<void(PortAudioDeviceRecord&)>& change) {
        PortAudioDeviceRecord record = wasapi_record(3, "Headset Microphone", 2, 44100.0);
        change(record);
        return record;
    };
    // Index and channel count decide whether a record is skipped; name and rate fall back instead.
    // An index of 3.5 is skipped, but 2.7 channels become 2 and a rate of 44100.9 becomes 44100. A
    // rate that is missing, not positive, not finite or as large as 1e15 becomes 48000. Control
    // characters count as blanks and the ends are trimmed, so "Mic\nArray\x1b" gives "Mic Array",
    // and a name with nothing left becomes "Device 3".
    const struct {
        const char* what;
        PortAudioDeviceRecord record;
        std::optional<std::string> key;  // none: skipped
        int rate;
        int channels;
    } cases[] = {
        {"a microphone", with([](auto&) {}), "wasapi:self:3:Headset Microphone", 44100, 2},
        {"a loopback device", with([](auto& r) { r.is_loopback = true; r.name = "Speakers [Loopback]"; }),
         "wasapi:remote:3:Speakers [Loopback]", 44100, 2},
        {"no index", with([](auto& r) { r.index.reset(); }), std::nullopt, 0, 0},
        {"an index that is not whole", with([](auto& r) { r.index = 3.5; }), std::nullopt, 0, 0},
        {"an index that is not a number", with([](auto& r) { r.index = NaN; }), std::nullopt, 0, 0},
        {"an index beyond int", with([](auto& r) { r.index = 1e12; }), std::nullopt, 0, 0},
        {"no input channels (an output)", with([](auto& r) { r.max_input_channels = 0; }), std::nullopt, 0, 0},
        {"negative channels", with([](auto& r) { r.max_input_channels = -2; }), std::nullopt, 0, 0},
        {"channels not a number", with([](auto& r) { r.max_input_channels = NaN; }), std::nullopt, 0, 0},
        {"channels missing", with([](auto& r) { r.max_input_channels.reset(); }), std::nullopt, 0, 0},
        {"no name", with([](auto& r) { r.name.reset(); }), "wasapi:self:3:Device 3", 44100, 2},
        {"an empty name", with([](auto& r) { r.name = ""; }), "wasapi:self:3:Device 3", 44100, 2},
        {"a name of blanks", with([](auto& r) { r.name = " \t "; }), "wasapi:self:3:Device 3", 44100, 2},
        {"a padded name", with([](auto& r) { r.name = "  Mic  "; }), "wasapi:self:3:Mic", 44100, 2},
        {"control characters in the name", with([](auto& r) { r.name = "Mic\nArray\x1b"; }),
         "wasapi:self:3:Mic Array", 44100, 2},
        {"a name of control characters only", with([](auto& r) { r.name = "\r\n"; }), "wasapi:self:3:Device 3",
         44100, 2},
        {"a fractional rate", with([](auto& r) { r.default_sample_rate = 44100.9; }),
         "wasapi:self:3:Headset Microphone", 44100, 2},
        {"no rate", with([](auto& r) { r.default_sample_rate.reset(); }), "wasapi:self:3:Headset Microphone", 48000, 2},
        {"a rate of 0", with([](auto& r) { r.default_sample_rate = 0.0; }), "wasapi:self:3:Headset Microphone", 48000, 2},
        {"a negative rate", with([](auto& r) { r.default_sample_rate = -44100.0; }),
         "wasapi:self:3:Headset Microphone", 48000, 2},
        {"a rate that is not a number", with([](auto& r) { r.default_sample_rate = NaN; }),
         "wasapi:self:3:Headset Microphone", 48000, 2},
        {"an infinite rate", with([](auto& r) { r.default_sample_rate = INF; }),
         "wasapi:self:3:Headset Microphone", 48000, 2},
        {"a huge rate", with([](auto& r) { r.default_sample_rate = 1e15; }), "wasapi:self:3:Headset Microphone",
         48000, 2},
        {"fractional channels", with([](auto& r) { r.max_input_channels = 2.7; }), "wasapi:self:3:Headset Microphone",
         44100, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto devices = build_wasapi_capture_devices({c.record});
        // The zeros for rate and channels in the skipped rows are placeholders that are not
        // compared, as the loop moves on here.
        if (!c.key) {
            EXPECT_TRUE(devices.empty());
            continue;
        }
        ASSERT_EQ(devices.size(), 1U);
        const CaptureDevice& device = devices[0];
        EXPECT_EQ(device.name, *c.key);
        // The base record has index 3 and no row that yields a device changes it.
        EXPECT_EQ(device.index, 3);
        EXPECT_EQ(device.sample_rate, c.rate);
        EXPECT_EQ(device.channels, c.channels);
        EXPECT_EQ(device.backend, "wasapi");
        EXPECT_EQ(device.source, c.record.is_loopback ? core::Source::remote : core::Source::self);
        EXPECT_EQ(device.is_loopback, c.record.is_loopback);
        EXPECT_FALSE(device.backend_id.has_value());
        // No default indices are passed and no row sets the record's own flag, so nothing may be
        // marked.
        EXPECT_FALSE(device.is_default);
    }
}

// The key is built from source, index and name, so two records that differ only in rate and
// channels collide.
TEST(WasapiDevices, KeepTheRecordOrderAndALaterDuplicateReplacesTheEarlierInItsPlace) {
    const auto devices = build_wasapi_capture_devices({
        wasapi_record(5, "Mic", 1, 16000.0),
        wasapi_record(2, "Speakers [Loopback]", 2, 48000.0, true),
        wasapi_record(5, "Mic", 2, 44100.0),  // the same key again
    });
    // Three records give two devices: "wasapi:self:5:Mic" keeps place 0 but takes 44100 Hz and 2
    // channels from the third record, in place of 16000 Hz and 1.
    ASSERT_EQ(devices.size(), 2U);
    EXPECT_EQ(devices[0].name, "wasapi:self:5:Mic");
    EXPECT_EQ(devices[0].sample_rate, 44100);
    EXPECT_EQ(devices[0].channels, 2);
    EXPECT_EQ(devices[1].name, "wasapi:remote:2:Speakers [Loopback]");
}

TEST(WasapiDevices, DefaultsMarkTheDefaultMicrophoneAndTheLoopbackOfTheDefaultOutput) {
    // Neither default index below is 7, so this device can be marked only through the record's own
    // flag. The flag adds to the indices, which is why two microphones end up as defaults.
    auto flagged = wasapi_record(7, "USB Mic", 1);
    flagged.is_default = true;
    const auto devices = build_wasapi_capture_devices(
        {wasapi_record(1, "Mic", 1), wasapi_record(2, "Speakers [Loopback]", 2, 48000, true),
         wasapi_record(3, "Headphones [Loopback]", 2, 48000, true), flagged},
        /*default_self_index=*/1, /*default_remote_index=*/3);
    std::map<std::string, bool> defaults;
    for (const auto& device : devices) defaults[device.name] = device.is_default;
    // Comparing the whole map also catches a missing or an extra device, not just a wrong mark.
    EXPECT_EQ(defaults, (std::map<std::string, bool>{{"wasapi:self:1:Mic", true},
                                                     {"wasapi:remote:2:Speakers [Loopback]", false},
                                                     {"wasapi:remote:3:Headphones [Loopback]", true},
                                                     {"wasapi:self:7:USB Mic", true}}));
    // The indices apply to their own source only: the "self" default index on a loopback device
    // does not make it the default.
    const auto crossed = build_wasapi_capture_devices({wasapi_record(2, "Speakers [Loopback]", 2, 48000, true)}, 2, 9);
    EXPECT_FALSE(crossed.at(0).is_default);
}

TEST(WasapiDevices, TheDefaultMicrophoneIsTheHostApisOwnElseAGenericDefaultOfWasapiOnly) {
    const auto host = [](std::optional<double> index, std::optional<double> default_input) {
        return PortAudioHostApiRecord{.index = index, .default_input_device = default_input};
    };
    // The arguments are the device index and the host API it belongs to: generic(9, 2) is device 9
    // of host API 2.
    const auto generic = [](double index, double host_api) {
        return wasapi_record(static_cast<int>(index), "Generic", 1, 48000, false, static_cast<int>(host_api));
    };
    // The host API's own default wins if it is a whole number of at least 0, so 0 is valid while
    // -1, 4.5, NaN and a missing value count as none. Only then is the generic default looked at,
    // and it must belong to the same host API: with host index 2, generic(9, 2) gives 9 and
    // generic(9, 0) gives nothing. Without a host API index there is nothing to compare, so the
    // result is empty.
    const struct {
        const char* what;
        std::optional<PortAudioHostApiRecord> host;
        std::optional<PortAudioDeviceRecord> generic;
        std::optional<int> expected;
    } cases[] = {
        {"the host API's own default", host(2, 4), generic(9, 2), 4},
        {"the host API's default 0", host(2, 0), std::nullopt, 0},
        {"no own default: a generic one of WASAPI", host(2, -1), generic(9, 2), 9},
        {"no own default: a generic one of another host API", host(2, -1), generic(9, 0), std::nullopt},
        {"an own default that is not whole counts as none", host(2, 4.5), generic(9, 2), 9},
        {"an own default that is not a number counts as none", host(2, NaN), generic(9, 2), 9},
        {"an own default that is missing", host(2, std::nullopt), generic(9, 2), 9},
        {"a negative generic default", host(2, -1), generic(-1, 2), std::nullopt},
        {"no generic default", host(2, -1), std::nullopt, std::nullopt},
        {"no host API information", std::nullopt, generic(9, 2), std::nullopt},
        {"a host API without an index", host(std::nullopt, -1), generic(9, 2), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(wasapi_default_input_index(c.host, c.generic), c.expected) << c.what;

    EXPECT_EQ(optional_device_index(wasapi_record(4, "x", 1)), 4);
    EXPECT_EQ(optional_device_index(std::nullopt), std::nullopt);
    auto not_whole = wasapi_record(4, "x", 1);
    not_whole.index = 4.25;
    EXPECT_EQ(optional_device_index(not_whole), std::nullopt);
    // A lookup that throws is turned into "no default", so a failing optional query cannot fail
    // the listing around it.
    EXPECT_EQ(call_optional_device_info([]() -> std::optional<PortAudioDeviceRecord> { throw std::runtime_error("x"); }),
              std::nullopt);
}

TEST(WasapiDevices, AListingAsksAFreshInstanceAndTerminatesItWhateverHappens) {
    auto fake = std::make_shared<FakePortAudio>();
    fake->devices = {wasapi_record(0, "Mic", 1), wasapi_record(1, "Other API Mic", 1, 48000, false, 1),
                     wasapi_record(4, "Speakers [Loopback]", 2, 48000, true)};
    // With no own default the generic one is considered, but it belongs to host API 1, not 0, so
    // no microphone may be marked.
    fake->host_api = PortAudioHostApiRecord{.index = 0, .default_input_device = -1};
    fake->generic_default = wasapi_record(1, "Other API Mic", 1, 48000, false, 1);  // of another host API
    fake->default_loopback = wasapi_record(4, "Speakers [Loopback]", 2, 48000, true);

    auto devices = list_wasapi_devices(*fake);
    // The fake returns its device list unfiltered, so the record of host API 1 is listed as well;
    // only its claim to be the default is refused.
    ASSERT_EQ(devices.size(), 3U);
    EXPECT_FALSE(devices[0].is_default);
    EXPECT_FALSE(devices[1].is_default) << "a default of another host API was taken";
    EXPECT_TRUE(devices[2].is_default);
    // One listing makes exactly one instance and has ended it by the time it returns.
    EXPECT_EQ(fake->instances, 1);
    EXPECT_EQ(fake->terminated, 1);

    // Optional defaults that fail leave nothing marked; a failing device list fails the listing.
    fake->defaults_throw = true;
    devices = list_wasapi_devices(*fake);
    EXPECT_TRUE(std::none_of(devices.begin(), devices.end(), [](const auto& d) { return d.is_default; }));
    // This error is raised after the instance was made, so the listing must end the instance on
    // the way out of an exception too.
    fake->devices_error = "Unanticipated host error";
    EXPECT_THROW(list_wasapi_devices(*fake), std::runtime_error);
    // Cleared so that the message checked below can come only from the host API error.
    fake->devices_error.reset();
    fake->host_api_error = "Host API not found";
    try {
        list_wasapi_devices(*fake);
        ADD_FAILURE() << "listed without WASAPI";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Host API not found");
    }
    // An instance counts as terminated once, even if its destructor calls terminate() again after
    // an explicit call. Equal totals therefore mean that each instance made above has ended, on
    // the failing paths as well.
    EXPECT_EQ(fake->terminated, fake->instances) << "an instance was left initialised";
}

TEST(WasapiDevices, TheAvailabilityCheckNamesAMissingLayerOrPassesPortAudiosOwnError) {
    try {
        ensure_wasapi_available(testing::missing_layer());
        ADD_FAILURE() << "a missing layer passed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), WASAPI_NOT_INSTALLED_MESSAGE);
        const std::string text = error.what();
        // The wording is checked besides the constant, so changing the constant to a text that no
        // longer says what is missing or to install it fails here.
        EXPECT_NE(text.find("WASAPI capture package is not installed"), std::string::npos);
        EXPECT_NE(text.find("Install"), std::string::npos);
    }
    auto fake = std::make_shared<FakePortAudio>();
    fake->devices = {wasapi_record(0, "Mic", 1)};
    EXPECT_NO_THROW(ensure_wasapi_available(testing::loader_of(fake)));
    // The text joins the layer's version string with the number of devices listed, here the single
    // record set above.
    EXPECT_EQ(check_wasapi_available(testing::loader_of(fake)), "PortAudio fake, WASAPI host API with 1 devices");
    fake->host_api_error = "Host API not found";
    EXPECT_THROW(ensure_wasapi_available(testing::loader_of(fake)), std::runtime_error);
    fake->host_api_error.reset();
    // Makes initialise() throw before it counts an instance, so this failure adds nothing to
    // either counter and the final comparison still holds.
    fake->initialise_error = "Insufficient memory";
    try {
        ensure_wasapi_available(testing::loader_of(fake));
        ADD_FAILURE() << "an instance that could not be made passed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Insufficient memory");
    }
    // Both the passing checks and the one that failed on the host API must have ended the instance
    // they made.
    EXPECT_EQ(fake->terminated, fake->instances);
}

}  // namespace
}  // namespace tindrel::audio
