#pragma once

// A capture backend whose stop blocks until the test lets it go: a platform stop that hangs. It
// lists the devices it was given and captures nothing; its start fails when told to.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture.h"

namespace tindrel::ui::testing {

class HangingBackend : public audio::AudioBackend {
public:
    explicit HangingBackend(std::vector<audio::CaptureDevice> devices = {}) : devices_(std::move(devices)) {}
    ~HangingBackend() override { release(); }
    std::string class_name() const override { return "HangingBackend"; }
    std::vector<audio::CaptureDevice> list_capture_devices() override { return devices_; }
    void start(audio::BatchCallback, audio::StatusCallback, audio::ActivityCallback,
               std::optional<audio::CaptureDeviceSelection>) override {
        if (start_failure) throw std::runtime_error(*start_failure);
    }
    void stop() override {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        released_.wait(lock, [this] { return released; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released = true;
        }
        released_.notify_all();
    }
    // The message a start fails with; none: it starts.
    std::optional<std::string> start_failure;

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

private:
    std::vector<audio::CaptureDevice> devices_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool released = false;
    bool stopping_ = false;
};

}  // namespace tindrel::ui::testing
