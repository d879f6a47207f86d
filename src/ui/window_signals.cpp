// The connections of the window's controls and of the signal hub, and the window's timers. Every
// connection has the window as its context, so Qt's automatic type applies: a hub signal emitted
// on another thread is queued and its slot runs on the window's thread.
#include <array>

#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>

#include "ui/main_window.h"
#include "ui/window_constants.h"

namespace tindrel::ui {

namespace {

QTimer* make_timer(QObject* owner, int interval_ms, bool single_shot) {
    auto* timer = new QTimer(owner);
    timer->setInterval(interval_ms);
    timer->setSingleShot(single_shot);
    return timer;
}

}  // namespace

void MainWindow::connect_signals() {
    connect(widgets_.main_splitter, &QSplitter::splitterMoved, this,
            [this] { schedule_sidebar_width_save(); });
    connect(timers_.sidebar_width_save_timer, &QTimer::timeout, this, [this] { persist_sidebar_width(); });

    const std::array<QPushButton*, 4> tab_buttons{widgets_.chat_tab_button, widgets_.speakers_tab_button,
                                                  widgets_.download_tab_button, widgets_.summary_tab_button};
    for (int index = 0; index < static_cast<int>(tab_buttons.size()); ++index) {
        connect(tab_buttons[static_cast<std::size_t>(index)], &QPushButton::clicked, this,
                [this, index] { request_tab_switch(index); });
    }
    connect(widgets_.tabs, &QTabWidget::currentChanged, this, [this](int index) { on_tab_changed(index); });

    connect(&app_signals_, &AppSignals::status_changed, this,
            [this](const std::string& message) { set_status(message); });

    // The repeating timers run for the window's whole life; the watchdog is started by a live stop.
    timers_.processing_timer = make_timer(this, PROCESSING_DRAIN_INTERVAL_MS, false);
    timers_.activity_timer = make_timer(this, ACTIVITY_REFRESH_INTERVAL_MS, false);
    timers_.model_load_timer = make_timer(this, MODEL_LOAD_STATUS_INTERVAL_MS, false);
    timers_.live_drain_watchdog = make_timer(this, LIVE_DRAIN_STALL_TIMEOUT_MS, true);
    timers_.processing_timer->start();
    timers_.activity_timer->start();
}

}  // namespace tindrel::ui
