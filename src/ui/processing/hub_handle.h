#pragma once

// The way a pool thread, the installer thread or a service's completion reaches the window's hub:
// through a handle the window clears before it goes. A completion that arrives after the clear is
// dropped, so nothing off the window thread ever touches a hub that is gone.

#include <functional>
#include <memory>
#include <mutex>

#include "ui/app_signals.h"

namespace tindrel::ui {

class HubHandle {
public:
    explicit HubHandle(AppSignals& signals) : signals_(&signals) {}

    // Runs `emit` with the hub while it is there; false when it was cleared.
    bool emit(const std::function<void(AppSignals&)>& emit) {
        std::lock_guard lock(mutex_);
        if (signals_ == nullptr) return false;
        emit(*signals_);
        return true;
    }
    // Every later emit is dropped; waits for one in progress on another thread.
    void clear() {
        std::lock_guard lock(mutex_);
        signals_ = nullptr;
    }

private:
    std::recursive_mutex mutex_;
    AppSignals* signals_;
};

}  // namespace tindrel::ui
