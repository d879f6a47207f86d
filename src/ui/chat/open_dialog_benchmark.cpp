/*
 * Times the opening of a dialog with two one-shot paint watchers in a chain. The first paint of
 * the window starts the clock and opens the dialog; the first paint of the last utterance's bubble
 * stops it and prints the result. Both callbacks run from the event loop, after the paint event
 * that triggered them.
 */
#include "ui/chat/open_dialog_benchmark.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <QEvent>
#include <QObject>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "core/numbers.h"
#include "ui/chat/bubble.h"
#include "ui/chat/chat_panel.h"
#include "ui/main_window.h"

namespace tindrel::ui {

namespace {

constexpr const char* OPEN_DIALOG_VARIABLE = "TINDREL_BENCH_OPEN_DIALOG";

// Calls `painted` once, after the first paint of the watched widget, then removes itself.
class FirstPaint : public QObject {
public:
    // The widget is the parent, so a watcher whose widget never paints is deleted with it.
    FirstPaint(QWidget* widget, std::function<void()> painted) : QObject(widget), painted_(std::move(painted)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && painted_) {
            // After the paint itself.
            QTimer::singleShot(0, watched, std::exchange(painted_, {}));
            watched->removeEventFilter(this);
            deleteLater();
        }
        // The event is not consumed, so the widget still paints itself.
        return false;
    }

private:
    std::function<void()> painted_;
};

void report(std::int64_t window_painted_ns, double open_dialog_s) {
    const nlohmann::ordered_json line{{"window_painted_at_unix_ns", window_painted_ns},
                                      {"open_dialog_s", open_dialog_s}};
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

}  // namespace

void install_open_dialog_benchmark(MainWindow& window) {
    const char* value = std::getenv(OPEN_DIALOG_VARIABLE);
    if (value == nullptr) return;
    const std::optional<long long> dialog_id = core::parse_whole_number(value);
    if (!dialog_id) return;
    new FirstPaint(&window, [&window, id = static_cast<std::int64_t>(*dialog_id)] {
        const auto painted_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
        // The interval uses the steady clock, so an adjustment of the wall clock cannot distort
        // it.
        const auto started = std::chrono::steady_clock::now();
        window.open_dialog_in_chat(id);
        const auto seconds = [started] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        };
        const auto& utterances = window.chat_panel().transcript().utterances;
        const auto& bubbles = window.chat_panel().bubbles();
        const auto last = utterances.empty() ? bubbles.end() : bubbles.find(utterances.back().id);
        // With no utterances, or no bubble for the last one, there is no paint to wait for, so the
        // time of the call alone is reported.
        if (last == bubbles.end()) {
            report(painted_ns, seconds());
            return;
        }
        new FirstPaint(last->second, [painted_ns, seconds] { report(painted_ns, seconds()); });
    });
}

}  // namespace tindrel::ui
