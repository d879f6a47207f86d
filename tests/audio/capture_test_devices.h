/*
 * Fills records from plain arguments so that a test row fits on a line; whatever a builder does
 * not set keeps its default from audio/capture.h.
 */
#pragma once

// Small builders of device records and selections for the capture tests.

#include <optional>
#include <string>
#include <utility>

#include "audio/capture.h"

namespace tindrel::audio::testing {

inline CaptureDevice fake_device(std::string name, core::Source source, bool is_default = false) {
    CaptureDevice device;
    device.name = std::move(name);
    device.source = source;
    device.backend = "fake";
    device.is_default = is_default;
    return device;
}

// Both choices are overwritten, so nullopt here means no choice, not the automatic default.
inline CaptureDeviceSelection choose(std::optional<std::string> self, std::optional<std::string> remote) {
    CaptureDeviceSelection selection;
    selection.self_device_name = std::move(self);
    selection.remote_device_name = std::move(remote);
    return selection;
}

}  // namespace tindrel::audio::testing
