// The popup of a start that fails before the window exists: alone on the screen, in the theme and
// language of the settings file, the failure's own words as typed, the data directory, and what
// to do next.
#include <QApplication>
#include <QPalette>

#include <string>
#include <vector>

#include "popup_answers.h"
#include "support/files.h"
#include "ui/popups/start_failure_popup.h"
#include "ui/theme.h"
#include "ui/window_constants.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using StartFailurePopup = WindowTest;

const std::string FAILURE =
    "Cannot open the transcript database /data/transcripts.sqlite3: database is locked <b>5 > 3</b> & фраз";

TEST_F(StartFailurePopup, ShowsTheFailureAsTypedAndTheDataDirectoryInTheSettingsThemeAndLanguage) {
    struct Case {
        nlohmann::json settings;
        std::string mode;  // the theme whose sheet the popup carries
        std::vector<std::string> labels;
    };
    const std::string folder = "/home/user/.local/share/tindrel <i>данные</i>";
    const std::vector<Case> cases{
        {nlohmann::json::object({{"language_mode", "ru"}, {"theme_mode", "black"}}),
         "black",
         {"Не удалось запустить Tindrel.", FAILURE, "Папка данных: " + folder,
          "Устраните причину и запустите программу снова."}},
        {nlohmann::json::object({{"language_mode", "en"}, {"theme_mode", "blue"}}),
         "blue",
         {"Tindrel could not start.", FAILURE, "Data folder: " + folder,
          "Fix the cause and start the program again."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        write_settings(c.settings);
        PopupAnswers answers({press("OK")});
        show_start_failure(FAILURE, folder);
        ASSERT_EQ(answers.seen().size(), 1u);
        const SeenPopup& popup = answers.seen().front();
        EXPECT_EQ(popup.title, "Tindrel");
        EXPECT_EQ(popup.labels, c.labels);
        EXPECT_TRUE(popup.labels_plain_and_selectable);
        EXPECT_TRUE(popup.texts_fit);
        EXPECT_EQ(popup.buttons, std::vector<std::string>{"OK"});
        EXPECT_EQ(popup.style_sheet,
                  text_of(build_style_sheet(theme_colors(c.mode))) + std::string(POPUP_MESSAGE_STYLE));
        EXPECT_GE(popup.width, POPUP_MIN_WIDTH);
    }
}

// Return answers it, as its one button is the default; and an unreadable settings file still
// gives the popup, in the defaults.
TEST_F(StartFailurePopup, ReturnClosesItAndBrokenSettingsGiveTheDefaults) {
    tindrel::testing::write_file(settings_path(), "{\"language_mode\": \"en\",");
    PopupAnswers answers({press_return()});
    show_start_failure(FAILURE, data_dir());
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen().front().labels.front(), "Не удалось запустить Tindrel.");
}

}  // namespace
}  // namespace tindrel::ui::testing
