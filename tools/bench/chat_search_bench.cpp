// The chat search and in-place edit benchmark (tools/bench-chat-search): the real window on the X
// server of $DISPLAY over a data directory of tindrel_window_bench_data, its long dialog open.
// Each step is timed from the input event to the window's next paint: typing three queries key by
// key, stepping 200 times down and up through the matches of the frequent one (wraps included),
// and 20 saves of a changed word (until "Реплика сохранена" is painted and the store holds the
// advanced revision). The frequent query is also counted in the stored texts, to compare.
//   tindrel_chat_search_bench DATA_DIR DIALOG_ID
// One JSON line per phase, then the figures.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "bench_main.h"
#include "credentials/memory_credential_store.h"
#include "store/transcript_repository.h"
#include "ui/chat/bubble.h"
#include "ui/chat/chat_panel.h"
#include "ui/main_window.h"

namespace {

using tindrel::ui::MainWindow;

constexpr const char* USAGE = "usage: tindrel_chat_search_bench DATA_DIR DIALOG_ID";
constexpr int STEPS = 200;
constexpr int SAVES = 20;

// Notes every paint of any widget while it lives.
class PaintWatch : public QObject {
public:
    // The filter sits on the application object, so it sees events for widgets created later too.
    // The QApplication must exist first and outlive the watch, as both constructor and destructor
    // go through qApp.
    PaintWatch() { qApp->installEventFilter(this); }
    ~PaintWatch() override { qApp->removeEventFilter(this); }
    // Set by the filter and never reset there; timed() clears it before each measurement.
    bool painted = false;

protected:
    // Runs before the widget handles the event, and passes it on, so painting goes ahead as usual.
    // By the time processEvents returns to timed(), that paint has been carried out and its cost
    // is in the measured time.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return QObject::eventFilter(watched, event);
    }
};

// Milliseconds from `input` until the next paint after it (and `done`, when given, holds).
double timed(PaintWatch& watch, const std::function<void()>& input, const std::function<bool()>& done = {}) {
    // Handles what is already queued, so that a paint left over from the previous step does not
    // end this measurement early.
    QApplication::processEvents();
    watch.painted = false;
    QElapsedTimer clock;
    clock.start();
    input();
    // `done` is asked only once a paint has been noted, and whatever it costs counts towards the
    // result.
    while (!(watch.painted && (!done || done()))) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (clock.elapsed() > 60'000) throw std::runtime_error("no paint within a minute");
    }
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

void type_key(QWidget* widget, char32_t code_point) {
    // The character travels as the event's text, with no key code, so letters of any script can be
    // typed without a keyboard layout.
    const QString text = QString::fromUcs4(&code_point, 1);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, text);
    // sendEvent delivers synchronously and takes no ownership, which is why the events can live on
    // the stack.
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
}

// Takes its own copy, so sorting leaves the caller's samples in order. `share` must be above 0.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0.0;
    std::ranges::sort(values);
    // Nearest rank, without interpolation: for 20 saves, 0.95 gives rank 19, index 18, the second
    // slowest; 0.5 gives index 9, the lower of the two middle values.
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// Flushed line by line, so finished phases stay visible if a later one throws.
void line(const nlohmann::ordered_json& value) {
    std::printf("%s\n", value.dump().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Qt sees only the program name and leaves DATA_DIR and DIALOG_ID alone. It keeps a reference
    // to this count, so the variable has to outlive the application object.
    static int qt_argc = 1;
    QApplication app(qt_argc, argv);
    return tindrel::bench::bench_main("tindrel_chat_search_bench", USAGE, [&] {
        if (argc != 3) throw tindrel::bench::UsageError("two arguments are needed");
        const std::filesystem::path data(argv[1]);
        const std::int64_t dialog = std::stoll(argv[2]);
        // The repository, backend and credentials are declared ahead of the window that is handed
        // them, so they are destroyed after it.
        tindrel::store::TranscriptRepository repository(data / "transcripts.sqlite3");
        tindrel::audio::UnsupportedAudioBackend backend("bench");
        tindrel::credentials::InMemoryCredentialStore credentials;
        MainWindow window(repository, backend, &credentials);
        window.resize(1100, 700);
        window.show();
        window.activateWindow();
        window.open_dialog_in_chat(dialog);
        // Several passes, because handling one event can post others; the first display of the
        // dialog should not fall into the first keystroke's time.
        for (int i = 0; i < 20; ++i) QApplication::processEvents();
        const tindrel::ui::WindowWidgets& w = window.widgets();
        tindrel::ui::ChatPanel& chat = window.chat_panel();
        PaintWatch watch;

        std::vector<double> keystrokes;
        for (const std::u32string& query : {std::u32string(U"договор"), std::u32string(U"номер 4321:"),
                                           std::u32string(U"xyzzy")}) {
            // Emptying the field is not timed; each query starts from its first character.
            w.chat_search_input->clear();
            QApplication::processEvents();
            std::u32string typed;
            for (const char32_t key : query) {
                keystrokes.push_back(timed(watch, [&] { type_key(w.chat_search_input, key); }));
                typed.push_back(key);
                line({{"phase", "key"}, {"typed", QString::fromUcs4(typed.data(), static_cast<qsizetype>(typed.size())).toStdString()}, {"ms", keystrokes.back()},
                      {"matches", chat.chat_search_matches().size()}});
            }
        }
        // The three queries have 7, 11 and 5 characters, so 23 keystrokes are reported.
        line({{"phase", "typing"}, {"keys", keystrokes.size()}});

        // Typing ended on another query, so the frequent one is put back in one go, untimed.
        w.chat_search_input->setText(QStringLiteral("договор"));
        QApplication::processEvents();
        const std::size_t matches = chat.chat_search_matches().size();
        // Counted from the stored texts without the window's search, ignoring case. Both counts
        // are printed side by side and not compared here.
        std::size_t scan_matches = 0;
        for (const tindrel::core::Utterance& utterance : repository.list_utterances(dialog)) {
            scan_matches += static_cast<std::size_t>(
                QString::fromStdString(utterance.text).count(QStringLiteral("договор"), Qt::CaseInsensitive));
        }
        std::vector<double> next;
        std::vector<double> previous;
        double wrap_ms = 0.0;
        // From the first match: ↑ wraps to the last, then ↓ wraps back to the first.
        wrap_ms = timed(watch, [&] { w.chat_search_previous_button->click(); });
        // Keeps the slower of the two wraps.
        wrap_ms = std::max(wrap_ms, timed(watch, [&] { w.chat_search_next_button->click(); }));
        for (int i = 0; i < STEPS; ++i) next.push_back(timed(watch, [&] { w.chat_search_next_button->click(); }));
        for (int i = 0; i < STEPS; ++i) {
            previous.push_back(timed(watch, [&] { w.chat_search_previous_button->click(); }));
        }
        line({{"phase", "stepping"}, {"matches", matches}});

        w.chat_search_input->clear();
        chat.scroll_to_bottom();
        QApplication::processEvents();
        // The dialog needs at least one utterance; its last one is edited, which scrolling to the
        // bottom brings into view.
        const std::int64_t edited = chat.transcript().utterances.back().id;
        tindrel::ui::Bubble* bubble = chat.bubbles().at(edited);
        // Editing is opened once, and the same bubble's editor serves all the saves.
        bubble->edit_button()->click();
        std::vector<double> saves;
        // A second repository on the same file, so the revision is read from the store and not
        // from the window's state.
        tindrel::store::TranscriptRepository reader(data / "transcripts.sqlite3");
        const auto stored_revision = [&] {
            for (const tindrel::core::Utterance& utterance : reader.list_utterances(dialog)) {
                if (utterance.id == edited) return utterance.revision;
            }
            // A missing utterance reads as 0, which can't pass for an advanced revision.
            return std::int64_t{0};
        };
        for (int i = 0; i < SAVES; ++i) {
            const std::int64_t before = stored_revision();
            // The number makes each text differ from the last, so every save has a change to
            // write.
            bubble->text_edit()->setPlainText(QStringLiteral("Реплика, правка %1: обсуждаем договор.").arg(i));
            // Without this, the message of the previous save would still satisfy the check below.
            w.status_label->setText(QString());
            QApplication::processEvents();
            // The shortcut's signal is emitted directly, so key handling is not part of the save
            // time.
            saves.push_back(timed(
                watch, [&] { Q_EMIT w.save_edit_shortcut->activated(); },
                [&] {
                    // The store is read only after the message appears; that read is included in
                    // the time.
                    return w.status_label->text() == QStringLiteral("Реплика сохранена") && stored_revision() > before;
                }));
        }
        line({{"phase", "saves"}, {"saves", saves.size()}});

        line(nlohmann::ordered_json{
            {"dialogs", repository.list_dialogs().size()},
            {"utterances", chat.transcript().utterances.size()},
            {"keystroke_p50_ms", percentile(keystrokes, 0.5)},
            {"keystroke_p95_ms", percentile(keystrokes, 0.95)},
            {"matches", matches},
            {"scan_matches", scan_matches},
            {"next_p95_ms", percentile(next, 0.95)},
            {"previous_p95_ms", percentile(previous, 0.95)},
            {"wrap_ms", wrap_ms},
            {"save_p50_ms", percentile(saves, 0.5)},
            {"save_p95_ms", percentile(saves, 0.95)},
        });
        return 0;
    });
}
