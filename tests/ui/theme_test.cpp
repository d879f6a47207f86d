// The four theme modes: each gives its palette, "system" follows the desktop's window colour, and
// the window's style sheet is rebuilt only when the concrete mode changes.
#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QImage>
#include <QPixmap>
#include <QRegularExpression>
#include <QScrollBar>
#include <QString>

#include <stdexcept>
#include <string>
#include <vector>

#include "ui/theme.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

// Sets the desktop's window colour for the test's lifetime.
class DesktopWindowColor {
public:
    // Initialises saved_ before the body calls set(), so the copy holds the palette from before
    // any test colour.
    explicit DesktopWindowColor(const QColor& color) : saved_(QApplication::palette()) { set(color); }
    // Puts the saved palette back even when an ASSERT leaves the test early; the palette belongs
    // to the whole application, so later tests would otherwise start from this colour.
    ~DesktopWindowColor() { QApplication::setPalette(saved_); }
    // A copy would restore the palette a second time, possibly while the other object's colour is
    // still wanted.
    DesktopWindowColor(const DesktopWindowColor&) = delete;
    DesktopWindowColor& operator=(const DesktopWindowColor&) = delete;
    void set(const QColor& color) {
        // Starts from saved_, not from the current palette, so repeated calls don't build on each
        // other: only the Window role ever differs from the saved palette.
        QPalette palette = saved_;
        palette.setColor(QPalette::Window, color);
        QApplication::setPalette(palette);
    }

private:
    QPalette saved_;
};

TEST(ThemeColors, EachModeHasItsOwnPaletteAndEveryOtherModeTheWhiteOne) {
    struct Case {
        std::string mode;
        std::string concrete;
        std::string app_bg;
        std::string panel;
        std::string text;
        std::string record;
        std::string self_border;
    };
    // The last two rows ask for names without a palette of their own. They get the white colours,
    // and the returned mode says "white", not the name that was asked for.
    const std::vector<Case> cases{
        {"blue", "blue", "#111827", "#18202d", "#e5e7eb", "#ef4444", "#256d46"},
        {"black", "black", "#090909", "#121212", "#f1f1f1", "#ef5350", "#23633f"},
        {"white", "white", "#f6f7f9", "#ffffff", "#17202a", "#df4b4b", "#bfe2cd"},
        {"system", "white", "#f6f7f9", "#ffffff", "#17202a", "#df4b4b", "#bfe2cd"},
        {"purple", "white", "#f6f7f9", "#ffffff", "#17202a", "#df4b4b", "#bfe2cd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const ThemeColors colors = theme_colors(c.mode);
        EXPECT_EQ(colors.mode, c.concrete);
        EXPECT_EQ(colors.color("app_bg"), c.app_bg);
        EXPECT_EQ(colors.color("panel"), c.panel);
        EXPECT_EQ(colors.color("text"), c.text);
        EXPECT_EQ(colors.color("record"), c.record);
        EXPECT_EQ(colors.color("self_border"), c.self_border);
        // Goes through the whole palette, so a malformed colour is caught even under a key the
        // table above doesn't check.
        for (std::string_view value : colors.values) {
            EXPECT_TRUE(
                QColor::isValidColorName(QString::fromUtf8(value.data(), static_cast<int>(value.size()))))
                << value;
        }
    }
    // An unknown key throws and gives no fallback colour. The cast discards the result, since only
    // the exception matters.
    EXPECT_THROW((void)theme_colors("blue").color("no_such_key"), std::out_of_range);
}

// The HSV value alone decides: 127 gives "blue" and 128 gives "white". The strongly saturated
// colour at 127 is still "blue", so hue and saturation have no say, and a named mode such as
// "black" ignores the colour passed with it.
TEST(ThemeColors, SystemIsBlueBelowValue128AndWhiteFrom128) {
    EXPECT_EQ(resolve_theme_mode("system", QColor::fromHsv(0, 0, 127)), "blue");
    EXPECT_EQ(resolve_theme_mode("system", QColor::fromHsv(0, 0, 128)), "white");
    EXPECT_EQ(resolve_theme_mode("system", QColor::fromHsv(200, 255, 127)), "blue");
    EXPECT_EQ(resolve_theme_mode("black", QColor(Qt::white)), "black");
}

// Every colour placeholder is filled, and Qt reads the sheet without a complaint.
TEST(ThemeStyleSheet, EveryRuleIsFilledFromThePalette) {
    for (const std::string mode : {"white", "blue", "black"}) {
        const QString sheet = build_style_sheet(theme_colors(mode));
        // Matches a brace pair holding only lower-case letters and underscores, such as {app_bg}.
        // Real rule blocks contain spaces and colons, so they don't match.
        EXPECT_FALSE(sheet.contains(QRegularExpression(R"(\{[a-z_]+\})"))) << mode;
        const ThemeColors colors = theme_colors(mode);
        // For "white" the expected text is "QMainWindow { background: #f6f7f9; color: #17202a; }",
        // which ties the palette keys to the right properties.
        EXPECT_TRUE(sheet.contains(QString("QMainWindow { background: %1; color: %2; }")
                                       .arg(QString::fromUtf8(colors.color("app_bg").data()),
                                            QString::fromUtf8(colors.color("text").data()))))
            << sheet.toStdString();
        // Stops after the first declaration, so the rule may go on with others.
        EXPECT_TRUE(sheet.contains(QString("QPushButton#tabSwitchButton[active=\"true\"] { background: %1;")
                                       .arg(QString::fromUtf8(colors.color("panel").data()))));
    }
}

using WindowTheme = WindowTest;

TEST_F(WindowTheme, EachModeSetsItsSheetOnTheWindowWithoutAParseWarning) {
    // #efefef has an HSV value of 239, so "system" resolves to white. It is set before any window
    // is built.
    const DesktopWindowColor light(QColor("#efefef"));
    // Lives across all four windows, so the check after the loop covers each mode.
    const QtWarnings warnings;
    for (const std::string mode : {"system", "white", "blue", "black"}) {
        SCOPED_TRACE(mode);
        // Written before build_window(), so the new window starts in this mode.
        write_settings({{"theme_mode", mode}});
        const auto window = build_window();
        show_at(*window, 900, 720);
        const std::string concrete = mode == "system" ? "white" : mode;
        EXPECT_EQ(window->state().shell.applied_theme_mode, concrete);
        EXPECT_EQ(window->styleSheet(), build_style_sheet(theme_colors(concrete)));
        EXPECT_FALSE(window->state().shell.applying_theme);
    }
    EXPECT_EQ(warnings.text().find("Could not parse"), std::string::npos) << warnings.text();
}

TEST_F(WindowTheme, SystemModeFollowsTheDesktopOnlyWhenTheConcreteModeChanges) {
    DesktopWindowColor desktop(QColor("#efefef"));
    const auto window = build_window();
    show_at(*window, 900, 720);
    // Without a white start, the later "blue" wouldn't show that the window reacted to the
    // desktop.
    ASSERT_EQ(window->state().shell.applied_theme_mode, "white");

    // Value 40 is below the 128 threshold, so the concrete mode goes from white to blue.
    desktop.set(QColor::fromHsv(0, 0, 40));
    settle();
    EXPECT_EQ(window->state().shell.applied_theme_mode, "blue");
    EXPECT_EQ(window->styleSheet(), build_style_sheet(theme_colors("blue")));

    // A second dark palette gives the same mode: the sheet is left as it is.
    window->setStyleSheet(window->styleSheet() + " /* kept */");
    // Value 60 is on the same side of 128 as 40. A rebuild would replace the whole sheet and drop
    // the marker appended above.
    desktop.set(QColor::fromHsv(0, 0, 60));
    settle();
    EXPECT_TRUE(window->styleSheet().endsWith("/* kept */"));
}

// The desktop crosses the threshold both ways, from 239 to 40 and then to 255, and the black sheet
// must survive both changes.
TEST_F(WindowTheme, AChosenModeIgnoresTheDesktop) {
    DesktopWindowColor desktop(QColor("#efefef"));
    write_settings({{"theme_mode", "black"}});
    const auto window = build_window();
    show_at(*window, 900, 720);
    desktop.set(QColor::fromHsv(0, 0, 40));
    settle();
    desktop.set(QColor(Qt::white));
    settle();
    EXPECT_EQ(window->state().shell.applied_theme_mode, "black");
    EXPECT_EQ(window->styleSheet(), build_style_sheet(theme_colors("black")));
}

// Scroll bars are drawn in the theme's colours whatever the desktop's are: a light desktop leaves
// no light groove in a black window, and the handle stands out from its groove.
TEST_F(WindowTheme, ScrollBarsTakeTheThemeColoursNotTheDesktops) {
    const DesktopWindowColor light(QColor("#efefef"));
    for (const std::string mode : {"white", "blue", "black"}) {
        SCOPED_TRACE(mode);
        write_settings({{"theme_mode", mode}});
        const auto window = build_window();
        show_at(*window, 900, 720);
        // The window is the parent: it owns the bar, and its style sheet applies to it.
        auto* bar = new QScrollBar(Qt::Vertical, window.get());
        bar->setRange(0, 100);
        // With a range of 100 and a page step of 20, the handle takes about 20/120 of the groove,
        // roughly 40 of 240 pixels. The value stays 0, so it sits at the top.
        bar->setPageStep(20);
        bar->setGeometry(10, 10, 12, 240);
        bar->show();
        settle();
        const QImage image = bar->grab().toImage();
        const QColor panel(QString::fromUtf8(theme_colors(mode).color("panel")));
        // Column 6 is the middle of the 12-pixel bar. Row 230 is near the bottom, clear of the
        // handle, while row 20 below falls inside it.
        const QColor groove = image.pixelColor(6, 230);
        EXPECT_EQ(groove.name().toStdString(), panel.name().toStdString());
        const QColor handle = image.pixelColor(6, 20);
        EXPECT_NE(handle.name().toStdString(), panel.name().toStdString());
    }
}

}  // namespace
}  // namespace tindrel::ui::testing
