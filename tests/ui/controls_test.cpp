// The controls of the window: those whose actions are not in this version are disabled with a
// tool tip and do nothing when clicked; the tab buttons switch the pages and mark the current one.
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <string>
#include <utility>
#include <vector>

#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using WindowControls = WindowTest;

TEST_F(WindowControls, ControlsWithoutTheirActionAreDisabledWithAToolTip) {
    const auto window = build_window();
    show_at(*window, 1280, 800);
    const WindowWidgets& w = window->widgets();
    std::vector<std::pair<std::string, QWidget*>> unbuilt{
        {"settings", w.settings_button},
    };
    for (const auto& [name, control] : unbuilt) {
        SCOPED_TRACE(name);
        ASSERT_NE(control, nullptr);
        EXPECT_FALSE(control->isEnabled());
        EXPECT_EQ(text_of(control->toolTip()), "Not available yet");
    }

    // Recognize works in the idle window.
    EXPECT_TRUE(w.recognize_button->isEnabled());
    EXPECT_NE(text_of(w.recognize_button->toolTip()), "Not available yet");

    // Start waits for a dialog; Pause and Stop for an operation, with their own tool tips.
    EXPECT_FALSE(w.start_button->isEnabled());
    EXPECT_EQ(text_of(w.start_button->toolTip()), "Начать live-запись");
    EXPECT_FALSE(w.pause_button->isEnabled());
    EXPECT_EQ(text_of(w.pause_button->toolTip()), "Пауза импорта");
    EXPECT_FALSE(w.stop_button->isEnabled());
    EXPECT_EQ(text_of(w.stop_button->toolTip()), "Stop");

    // Clicking them changes nothing.
    const int tab = w.tabs->currentIndex();
    for (QPushButton* button : {w.start_button, w.settings_button,
                                w.prepare_summary_button, w.export_save_button}) {
        QTest::mouseClick(button, Qt::LeftButton);
    }
    settle();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(w.tabs->currentIndex(), tab);
    EXPECT_FALSE(window->state().live.listening);
    EXPECT_FALSE(window->state().media_import.importing_media);
    EXPECT_TRUE(repository().list_dialogs().empty());
}

// A disabled box keeps showing whether it is ticked: the loaded export formats stay readable.
TEST_F(WindowControls, ADisabledTickedBoxLooksTickedInEveryTheme) {
    for (const std::string theme : {"white", "blue", "black"}) {
        SCOPED_TRACE(theme);
        write_settings({{"theme_mode", theme}, {"export_formats", {"md"}}});
        const auto window = build_window();
        show_at(*window, 1280, 800);
        QTest::mouseClick(window->widgets().download_tab_button, Qt::LeftButton);
        settle();
        const auto indicator_color = [&](const std::string& format) {
            QCheckBox* box = window->widgets().export_format_checkboxes.at(format);
            // As during a recording, when the export controls are off.
            box->setEnabled(false);
            const QImage image = box->grab().toImage();
            // The indicator sits at the box's left edge, centred in height.
            return image.pixelColor(12 * image.width() / box->width(), image.height() / 2);
        };
        EXPECT_NE(indicator_color("md"), indicator_color("txt"));
        EXPECT_EQ(indicator_color("txt"), indicator_color("pdf"));
    }
}

TEST_F(WindowControls, TabButtonsSwitchThePagesAndMarkTheCurrentOne) {
    const auto window = build_window();
    show_at(*window, 1280, 800);
    const WindowWidgets& w = window->widgets();
    const std::vector<QPushButton*> buttons{w.chat_tab_button, w.speakers_tab_button, w.download_tab_button,
                                            w.summary_tab_button};
    const auto marked = [&] {
        std::vector<bool> active;
        for (QPushButton* button : buttons) active.push_back(button->property("active").toBool());
        return active;
    };
    EXPECT_EQ(marked(), (std::vector<bool>{true, false, false, false}));
    for (int index : {2, 1, 3, 0}) {
        SCOPED_TRACE(index);
        QTest::mouseClick(buttons[static_cast<std::size_t>(index)], Qt::LeftButton);
        settle();
        EXPECT_EQ(w.tabs->currentIndex(), index);
        EXPECT_EQ(window->state().shell.previous_tab_index, index);
        std::vector<bool> expected(4, false);
        expected[static_cast<std::size_t>(index)] = true;
        EXPECT_EQ(marked(), expected);
    }
}

}  // namespace
}  // namespace tindrel::ui::testing
