#pragma once

// What work on a pool thread holds of the window instead of a bare pointer: the summary engine
// (to hand an outcome to the window's thread) and the signal hub (to emit progress). The engine
// cuts the link when it is destroyed, so that work it abandoned and that ends later reaches
// nothing; events already posted to the engine die with it, as Qt drops them.

#include <functional>
#include <mutex>

#include <QMetaObject>
#include <QObject>

#include "ui/app_signals.h"

namespace tindrel::ui {

class GuardedWindow {
public:
    GuardedWindow(QObject& receiver, AppSignals& signals) : receiver_(&receiver), signals_(&signals) {}

    // Runs `action` with the receiver on its thread later, unless the receiver is gone by then;
    // false when it is gone already.
    bool post(std::function<void(QObject&)> action) {
        const std::lock_guard lock(mutex_);
        if (receiver_ == nullptr) return false;
        QObject* receiver = receiver_;
        QMetaObject::invokeMethod(
            receiver, [receiver, action = std::move(action)] { action(*receiver); }, Qt::QueuedConnection);
        return true;
    }

    // Calls `emit_signal` with the hub, which queues the signal; false when the window is gone.
    bool emit_with(const std::function<void(AppSignals&)>& emit_signal) {
        const std::lock_guard lock(mutex_);
        if (signals_ == nullptr) return false;
        emit_signal(*signals_);
        return true;
    }

    void cut() {
        const std::lock_guard lock(mutex_);
        receiver_ = nullptr;
        signals_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* receiver_;
    AppSignals* signals_;
};

}  // namespace tindrel::ui
