// The dialog sidebar keeps its width across window resizes and across runs, within what fits.
#include <QCoreApplication>
#include <QMouseEvent>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

int sidebar_width(const MainWindow& window) {
    return window.widgets().main_splitter->sizes().front();
}

// The widest sidebar that leaves the main pane its minimum width (never below 300).
int widest_sidebar(const MainWindow& window) {
    const QSplitter* splitter = window.widgets().main_splitter;
    return std::max(
        300, splitter->width() - splitter->handleWidth() - window.widgets().main_panel->minimumWidth());
}

// Drags the splitter handle by `dx` pixels with the left mouse button, as the user does.
void drag_handle(const MainWindow& window, int dx) {
    QSplitterHandle* handle = window.widgets().main_splitter->handle(1);
    const QPoint local(handle->width() / 2, handle->height() / 2);
    const QPoint global = handle->mapToGlobal(local);
    const auto send = [&](QEvent::Type type, int offset, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(local + QPoint(offset, 0)), QPointF(global + QPoint(offset, 0)),
                          button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress, 0, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, dx, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, dx, Qt::LeftButton, Qt::NoButton);
}

std::optional<int> saved_width(const nlohmann::json& settings) {
    if (!settings.contains("dialog_sidebar_width")) return std::nullopt;
    return settings["dialog_sidebar_width"].get<int>();
}

using SidebarWidth = WindowTest;

TEST_F(SidebarWidth, TheStoredWidthIsShownWithinWhatFitsAndKeptAcrossResizes) {
    struct Case {
        int stored;
        int width;
        int height;
        int resized_width;
    };
    for (const Case c :
         {Case{420, 1280, 800, 1000}, Case{1500, 1200, 720, 1280}, Case{100, 900, 720, 1280}}) {
        SCOPED_TRACE("stored width " + std::to_string(c.stored));
        write_settings({{"dialog_sidebar_width", c.stored}});
        const auto window = build_window();
        show_at(*window, c.width, c.height);
        const int stored = std::clamp(c.stored, 300, 2000);
        const int expected = std::min(stored, widest_sidebar(*window));
        EXPECT_EQ(sidebar_width(*window), expected);

        const int main_pane = window->widgets().main_splitter->sizes().back();
        show_at(*window, c.resized_width, c.height);
        EXPECT_EQ(sidebar_width(*window), std::min(stored, widest_sidebar(*window)));
        // A sidebar that fits both sizes keeps its width: the main pane takes the change.
        if (sidebar_width(*window) == expected) {
            EXPECT_NE(window->widgets().main_splitter->sizes().back(), main_pane);
        }
        // Fitting it on screen never changes what is stored.
        EXPECT_EQ(saved_width(read_settings()), c.stored);
        EXPECT_EQ(window->state().settings.ui.dialog_sidebar_width, stored);
    }
}

TEST_F(SidebarWidth, ADraggedWidthIsSavedOnceTheDragStopsAndShownOnTheNextRun) {
    struct Case {
        int stored;
        int drag;
        int saved;
    };
    for (const Case c : {Case{300, 200, 500}, Case{600, -500, 300}}) {
        SCOPED_TRACE("drag " + std::to_string(c.drag) + " from " + std::to_string(c.stored));
        write_settings({{"dialog_sidebar_width", c.stored}});
        {
            const auto window = build_window();
            show_at(*window, 1280, 800);
            ASSERT_EQ(sidebar_width(*window), c.stored);
            drag_handle(*window, c.drag);
            // The splitter does not let the sidebar get narrower than its minimum.
            EXPECT_EQ(sidebar_width(*window), c.saved);
            EXPECT_EQ(window->state().shell.desired_sidebar_width, c.saved);
            EXPECT_TRUE(window->timers().sidebar_width_save_timer->isActive());
            ASSERT_TRUE(QTest::qWaitFor([&] { return saved_width(read_settings()) == c.saved; }));
            EXPECT_EQ(window->state().settings.ui.dialog_sidebar_width, c.saved);
        }
        const auto next_run = build_window();
        EXPECT_EQ(next_run->state().shell.desired_sidebar_width, c.saved);
        show_at(*next_run, 1100, 720);
        EXPECT_EQ(sidebar_width(*next_run), c.saved);
    }
}

TEST_F(SidebarWidth, AWidthThatCannotBeSavedIsLoggedAndTheWindowGoesOn) {
    // A folder where the settings file should be: loading gives the defaults, saving fails.
    std::filesystem::create_directories(settings_path());
    const auto window = build_window();
    show_at(*window, 1280, 800);
    drag_handle(*window, 150);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->timers().sidebar_width_save_timer->isActive(); }));
    settle();
    EXPECT_EQ(window->state().settings.ui.dialog_sidebar_width, 450);
    EXPECT_TRUE(std::filesystem::is_directory(settings_path()));
    EXPECT_NE(log_text().find("failed to persist dialog sidebar width"), std::string::npos) << log_text();
    // The window still follows its sidebar.
    show_at(*window, 1100, 720);
    EXPECT_EQ(sidebar_width(*window), 450);
}

}  // namespace
}  // namespace tindrel::ui::testing
