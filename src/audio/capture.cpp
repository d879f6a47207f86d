/*
 * Turns a per-source choice into concrete devices and compares running workers with wanted ones.
 * For each source the selection drops devices of the other source, sorts the rest, and takes the
 * first or the one with the exact key. The functions here keep no state, so equal input gives an
 * equal result. The fallback backend reports its refusal and then throws.
 */
#include "audio/capture.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "core/build_capabilities.h"
#include "core/text.h"

namespace tindrel::audio {

namespace {

// The order in which the automatic choice looks at a source's devices: defaults first, then the
// key ignoring case, then the exact key (so "Mic" comes before "mic").
std::vector<CaptureDevice> candidates_for(const std::vector<CaptureDevice>& devices, core::Source source) {
    // Holds the folded key, so it is computed once per device and not in each comparison. The
    // pointer refers into the caller's vector, which outlives the sort.
    struct Candidate {
        std::string folded;
        const CaptureDevice* device;
    };
    std::vector<Candidate> candidates;
    for (const CaptureDevice& device : devices) {
        if (device.source == source) candidates.push_back({core::case_fold(device.name), &device});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // False sorts before true, so the negated flag puts defaults first: a default "usb" gives
        // (false, "usb", "usb") and comes before a plain "mic" with (true, "mic", "mic").
        return std::forward_as_tuple(!a.device->is_default, a.folded, a.device->name) <
               std::forward_as_tuple(!b.device->is_default, b.folded, b.device->name);
    });
    std::vector<CaptureDevice> sorted;
    sorted.reserve(candidates.size());
    for (const Candidate& candidate : candidates) sorted.push_back(*candidate.device);
    return sorted;
}

}  // namespace

// Returns a reference into the selection, so the selection must outlive its use.
const std::optional<std::string>& CaptureDeviceSelection::choice_for(core::Source source) const {
    return source == core::Source::self ? self_device_name : remote_device_name;
}

std::vector<CaptureDevice> select_capture_devices(const std::vector<CaptureDevice>& devices,
                                                  const CaptureDeviceSelection& selection) {
    std::vector<CaptureDevice> selected;
    // The order of this list puts the self device first in the result.
    for (core::Source source : {core::Source::self, core::Source::remote}) {
        const std::optional<std::string>& choice = selection.choice_for(source);
        if (!choice || *choice == AUDIO_DEVICE_DISABLED) continue;
        const std::vector<CaptureDevice> candidates = candidates_for(devices, source);
        if (*choice == AUDIO_DEVICE_AUTO) {
            // Automatic choice with no device for the source adds nothing, while a named device
            // that is missing throws.
            if (!candidates.empty()) selected.push_back(candidates.front());
            continue;
        }
        // Searches only this source's devices, so a key that exists just for the other source
        // counts as unavailable.
        auto exact = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const CaptureDevice& device) { return device.name == *choice; });
        if (exact == candidates.end()) {
            throw AudioDeviceSelectionError("Selected " + std::string(core::to_text(source)) +
                                            " audio device is unavailable: " + *choice);
        }
        selected.push_back(*exact);
    }
    return selected;
}

std::vector<CaptureDevice> select_capture_devices(const std::map<std::string, CaptureDevice>& devices,
                                                  const CaptureDeviceSelection& selection) {
    std::vector<CaptureDevice> values;
    values.reserve(devices.size());
    // The map key is dropped; matching uses the name inside each device.
    for (const auto& [key, device] : devices) values.push_back(device);
    return select_capture_devices(values, selection);
}

// The set algorithms need sorted ranges, which std::set provides. Current {a, b} and desired {b,
// c} give start {c}, stop {a} and keep {b}.
ReconciliationPlan diff_worker_sets(const std::set<std::string>& current,
                                    const std::set<std::string>& desired) {
    ReconciliationPlan plan;
    std::set_difference(desired.begin(), desired.end(), current.begin(), current.end(),
                        std::inserter(plan.start, plan.start.end()));
    std::set_difference(current.begin(), current.end(), desired.begin(), desired.end(),
                        std::inserter(plan.stop, plan.stop.end()));
    std::set_intersection(current.begin(), current.end(), desired.begin(), desired.end(),
                          std::inserter(plan.keep, plan.keep.end()));
    return plan;
}

UnsupportedAudioBackend::UnsupportedAudioBackend(std::string platform_name)
    : platform_name_(std::move(platform_name)) {}

void UnsupportedAudioBackend::start(BatchCallback /*on_batch*/, StatusCallback on_status,
                                    ActivityCallback /*on_activity*/,
                                    std::optional<CaptureDeviceSelection> /*device_selection*/) {
    const std::string text = "Audio capture is not supported on this platform: " + platform_name_;
    // The status goes out before the throw, so a listener gets the same text as the exception.
    if (on_status) on_status(text);
    throw std::runtime_error(text);
}

std::string running_platform_name() { return core::system_platform(); }

}  // namespace tindrel::audio
