// Closing the real window over a real store: the open edit is settled first, the teardown runs in
// its order with each phase failing on its own, a capture stop that hangs is given up on after its
// bound, and a second close closes at once.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSplitter>
#include <QTest>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "hanging_backend.h"
#include "popup_answers.h"
#include "ui/chat/bubble.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class WindowClose : public WindowTest {
protected:
    std::int64_t store_line(const std::string& text) {
        const std::int64_t dialog = repository().create_dialog("Созвон").id;
        core::TranscriptionResult made;
        made.source = core::Source::self;
        made.started_at = 1'700'000'000.0;
        made.ended_at = made.started_at + 1.0;
        made.recognized_at = made.started_at + 1.5;
        made.text = text;
        return repository().insert(made, dialog).id;
    }

    // True when the store was closed: a read then fails.
    bool store_closed() {
        try {
            repository().list_dialogs();
            return false;
        } catch (const std::exception&) {
            return true;
        }
    }
};

TEST_F(WindowClose, AnUnsavedEditAsksAndCancelKeepsTheWindowOpenWithEverythingRunning) {
    const std::int64_t line = store_line("исходный");
    const auto window = build_window();
    show_at(*window, 1100, 700);
    Bubble* bubble = window->chat_panel().bubbles().at(line);
    QTest::mouseClick(bubble->edit_button(), Qt::LeftButton);
    bubble->text_edit()->insertPlainText(QStringLiteral("правка "));
    {
        PopupAnswers answers({press("Отмена")});
        EXPECT_FALSE(window->close());
    }
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->state().shell.closing.load());
    EXPECT_FALSE(store_closed());
    EXPECT_TRUE(window->timers().processing_timer->isActive());
    {
        PopupAnswers answers({press("Не сохранять")});
        EXPECT_TRUE(window->close());
    }
    EXPECT_TRUE(window->state().shell.closing.load());
    EXPECT_TRUE(store_closed());
    EXPECT_EQ(repository().path().filename(), "transcripts.sqlite3");
    EXPECT_THAT(log_text(), Not(HasSubstr("failed during window teardown")));
}

// A drag of the sidebar within its save delay of the close: the close saves the new width.
TEST_F(WindowClose, AWidthDraggedJustBeforeTheCloseIsSaved) {
    const auto window = build_window();
    show_at(*window, 1280, 800);
    QSplitterHandle* handle = window->widgets().main_splitter->handle(1);
    const QPoint local(handle->width() / 2, handle->height() / 2);
    const QPoint global = handle->mapToGlobal(local);
    const auto send = [&](QEvent::Type type, int offset, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(local + QPoint(offset, 0)), QPointF(global + QPoint(offset, 0)), button,
                          buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress, 0, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, 120, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, 120, Qt::LeftButton, Qt::NoButton);
    ASSERT_TRUE(window->timers().sidebar_width_save_timer->isActive());
    const int dragged = window->state().shell.desired_sidebar_width;
    ASSERT_GT(dragged, 300);
    EXPECT_TRUE(window->close());
    EXPECT_EQ(read_settings().value("dialog_sidebar_width", 0), dragged);
}

bool closed(store::TranscriptRepository& store) {
    try {
        store.list_dialogs();
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

// A phase that raises is logged with its name and trace; the phases after it still run (the store
// is still closed last); a second close closes at once without running anything again.
TEST_F(WindowClose, AFailingPhaseIsLoggedAndTheRestStillRun) {
    audio::UnsupportedAudioBackend backend("test");
    credentials::InMemoryCredentialStore credentials;
    for (const std::string failing : {"persist_sidebar", "audio_backend", "model_download", "transcription",
                                      "summary_executor", "cloud_auth", "cloud_processing", "cloud_executor",
                                      "repository"}) {
        SCOPED_TRACE(failing);
        store::TranscriptRepository store(data_dir() / (failing + ".sqlite3"));
        MainWindow window(store, backend, &credentials);
        show_at(window, 1100, 700);
        // A drag just before the close: its save is pending.
        if (failing == "persist_sidebar") window.timers().sidebar_width_save_timer->start();
        std::vector<std::string> ran;
        std::mutex ran_mutex;
        window.set_teardown_fault([&, failing](std::string_view phase) {
            std::lock_guard lock(ran_mutex);
            ran.emplace_back(phase);
            if (phase == failing) throw std::runtime_error("injected failure");
        });
        EXPECT_TRUE(window.close());
        EXPECT_THAT(log_text(), HasSubstr("failed during window teardown phase=" + failing + "\n"));
        EXPECT_THAT(log_text(), HasSubstr("injected failure"));
        std::vector<std::string> expected{"audio_backend",   "model_download",   "transcription",
                                          "media_import",    "temporary_media",  "summary_backend",
                                          "summary_executor", "cloud_auth",       "cloud_processing",
                                          "cloud_executor",  "model_install_executor", "repository"};
        if (failing == "persist_sidebar") expected.insert(expected.begin(), "persist_sidebar");
        {
            std::lock_guard lock(ran_mutex);
            EXPECT_EQ(ran, expected);
            ran.clear();
        }
        EXPECT_EQ(closed(store), failing != "repository");
        QCloseEvent again;
        QCoreApplication::sendEvent(&window, &again);
        EXPECT_TRUE(again.isAccepted());
        EXPECT_TRUE(ran.empty());
    }
}

// A capture stop that hangs is given up on after its bound: the close ends, the error is logged,
// and the stop goes on alone on "live-capture-close".
TEST_F(WindowClose, AHangingCaptureStopIsGivenUpOnAfterItsBound) {
    HangingBackend backend;
    credentials::InMemoryCredentialStore credentials;
    MainWindow window(repository(), backend, &credentials);
    show_at(window, 1100, 700);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(window.close());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(backend.stopping());
    EXPECT_TRUE(window.capture_stop_outlived_close());
    EXPECT_THAT(log_text(), HasSubstr("audio backend did not stop within close timeout"));
    EXPECT_TRUE(store_closed());
    backend.release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.capture_stop_outlived_close(); }, 10'000));
}

}  // namespace
}  // namespace tindrel::ui::testing
