/*
 * Turns the device records PortAudio reports into the program's list of capture devices and checks
 * that WASAPI capture can start. The listing takes the records and both default devices from one
 * short-lived PortAudio instance, ends that instance, and builds the list from its own copies. The
 * two availability checks get their layer from a loader and go through the same kind of instance,
 * which is terminated even when a query throws.
 */
#include "audio/wasapi/wasapi_devices.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::audio {

namespace {

std::optional<int> whole(const std::optional<double>& value) {
    if (!value) return std::nullopt;
    return core::whole_int(*value);
}

// Blanking comes before trimming so that blanks it leaves at either end are stripped too. A
// missing name, or one with nothing left after that, falls back to the index: 5 gives "Device 5".
std::string device_name(const PortAudioDeviceRecord& record, int index) {
    const std::string fallback = "Device " + std::to_string(index);
    if (!record.name) return fallback;
    const std::string cleaned = core::blank_control_characters(*record.name);
    const std::string trimmed(core::strip_blanks(cleaned));
    return trimmed.empty() ? fallback : trimmed;
}

// A rate that is absent, does not convert to an int, or is zero or negative becomes the fallback.
int device_rate(const PortAudioDeviceRecord& record) {
    if (!record.default_sample_rate) return WASAPI_FALLBACK_SAMPLE_RATE;
    const std::optional<int> rate = core::truncated_int(*record.default_sample_rate);
    return rate && *rate > 0 ? *rate : WASAPI_FALLBACK_SAMPLE_RATE;
}

}  // namespace

const char* const WASAPI_NOT_INSTALLED_MESSAGE =
    "The WASAPI capture package is not installed: PortAudio (portaudio.dll) could not be loaded. "
    "Install Tindrel's Windows audio components again with the Windows installer, which puts "
    "portaudio.dll beside tindrel.exe.";

// The reason is placed mid-sentence and a full stop follows it, so pass it without one of its own.
std::string wasapi_not_installed_message(const std::string& reason) {
    return "The WASAPI capture package is not installed: " + reason +
           ". Install Tindrel's Windows audio components again with the Windows installer, which puts "
           "portaudio.dll beside tindrel.exe.";
}

// Keeps the order in which records first appear. Records without a usable index or without input
// channels are dropped.
std::vector<CaptureDevice> build_wasapi_capture_devices(const std::vector<PortAudioDeviceRecord>& device_infos,
                                                        std::optional<int> default_self_index,
                                                        std::optional<int> default_remote_index) {
    std::vector<CaptureDevice> devices;
    for (const PortAudioDeviceRecord& record : device_infos) {
        const std::optional<int> index = whole(record.index);
        if (!index) continue;
        const std::optional<int> channels =
            record.max_input_channels ? core::truncated_int(*record.max_input_channels) : std::nullopt;
        if (!channels || *channels <= 0) continue;  // plain outputs; loopback devices have inputs
        const std::string name = device_name(record, *index);
        CaptureDevice device;
        device.source = record.is_loopback ? core::Source::remote : core::Source::self;
        // The index is part of the name, so two devices both called Mic stay apart: at 3 and 7
        // their names end in ":3:Mic" and ":7:Mic".
        device.name = "wasapi:" + std::string(core::to_text(device.source)) + ":" + std::to_string(*index) + ":" + name;
        device.index = *index;
        device.sample_rate = device_rate(record);
        device.channels = *channels;
        device.is_loopback = record.is_loopback;
        device.backend = "wasapi";
        // Loopback and ordinary inputs are matched against separate defaults, so one of each kind
        // can be marked in the same list.
        const std::optional<int>& default_index = record.is_loopback ? default_remote_index : default_self_index;
        device.is_default = record.is_default.value_or(false) || (default_index && *default_index == *index);
        // Names match only when source, index and cleaned name all agree. The later record then
        // takes the earlier one's place, which keeps names unique and positions stable.
        auto same = std::find_if(devices.begin(), devices.end(),
                                 [&](const CaptureDevice& known) { return known.name == device.name; });
        if (same != devices.end()) {
            *same = std::move(device);
        } else {
            devices.push_back(std::move(device));
        }
    }
    return devices;
}

// The host API's own default wins when it is 0 or more. Otherwise the generic default counts only
// if it belongs to the same host API: with host index 2 and no own default, a generic device 9 on
// host 2 gives 9, while one on host 0 gives nothing.
std::optional<int> wasapi_default_input_index(const std::optional<PortAudioHostApiRecord>& host_api_info,
                                              const std::optional<PortAudioDeviceRecord>& generic_default_info) {
    if (host_api_info) {
        // An absent default and a negative one both end up below zero and take the fallback path.
        const int own = whole(host_api_info->default_input_device).value_or(-1);
        if (own >= 0) return own;
    }
    if (!host_api_info || !generic_default_info) return std::nullopt;
    const std::optional<int> host_index = whole(host_api_info->index);
    const std::optional<int> generic_host = whole(generic_default_info->host_api);
    const std::optional<int> generic_index = whole(generic_default_info->index);
    if (!host_index || !generic_host || !generic_index) return std::nullopt;
    // A default input of another host API cannot be opened through WASAPI.
    if (*host_index != *generic_host || *generic_index < 0) return std::nullopt;
    return generic_index;
}

std::optional<int> optional_device_index(const std::optional<PortAudioDeviceRecord>& value) {
    if (!value) return std::nullopt;
    return whole(value->index);
}

// An empty loader and one that returns null fail alike, so callers may dereference the result
// without a test.
std::shared_ptr<PortAudioLayer> require_portaudio_layer(const PortAudioLayerLoader& loader) {
    std::shared_ptr<PortAudioLayer> layer = loader ? loader() : nullptr;
    if (!layer) throw std::runtime_error(WASAPI_NOT_INSTALLED_MESSAGE);
    return layer;
}

namespace {

// A fresh instance, terminated however the block that uses it ends.
struct Terminating {
    explicit Terminating(PortAudioLayer& layer) : instance(layer.initialise()) {
        // Throwing here means the destructor never runs, so it can rely on a non-null instance.
        if (!instance) throw std::runtime_error("PortAudio could not be initialised");
    }
    // An exception leaving a destructor would end the program, so a failed terminate is swallowed
    // and the original error, if there is one, still reaches the caller.
    ~Terminating() {
        try {
            instance->terminate();
        } catch (...) {
        }
    }
    // A copy would terminate the same instance a second time.
    Terminating(const Terminating&) = delete;
    Terminating& operator=(const Terminating&) = delete;

    std::shared_ptr<PortAudioInstance> instance;
};

}  // namespace

std::vector<CaptureDevice> list_wasapi_devices(PortAudioLayer& layer) {
    std::optional<PortAudioHostApiRecord> host_api;
    std::vector<PortAudioDeviceRecord> records;
    std::optional<PortAudioDeviceRecord> generic_default;
    std::optional<PortAudioDeviceRecord> default_loopback;
    {
        const Terminating instance(layer);
        host_api = instance.instance->wasapi_host_api();
        records = instance.instance->wasapi_devices();
        // Only the two default lookups go through this helper; an exception from the host API or
        // device queries above ends the whole listing.
        generic_default = call_optional_device_info([&] { return instance.instance->default_input_device(); });
        default_loopback = call_optional_device_info([&] { return instance.instance->default_loopback_device(); });
    }
    return build_wasapi_capture_devices(records, wasapi_default_input_index(host_api, generic_default),
                                        optional_device_index(default_loopback));
}

// Success is simply returning; the host API record itself is not used.
void ensure_wasapi_available(const PortAudioLayerLoader& loader) {
    const std::shared_ptr<PortAudioLayer> layer = require_portaudio_layer(loader);
    const Terminating instance(*layer);
    instance.instance->wasapi_host_api();
}

std::string check_wasapi_available(const PortAudioLayerLoader& loader) {
    const std::shared_ptr<PortAudioLayer> layer = require_portaudio_layer(loader);
    std::size_t devices = 0;
    {
        const Terminating instance(*layer);
        instance.instance->wasapi_host_api();
        // Counts the raw records, plain outputs included, so the number can exceed the length of
        // the capture list: 5 records with 2 outputs are reported as 5 but list at most 3.
        devices = instance.instance->wasapi_devices().size();
    }
    return layer->version_text() + ", WASAPI host API with " + std::to_string(devices) + " devices";
}

}  // namespace tindrel::audio
