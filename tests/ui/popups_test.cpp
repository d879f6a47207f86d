// The window's own popups, answered as a user would: what they show (texts as typed, translated
// buttons, the window's theme, their width), and what each kind of answer returns.
#include <string>
#include <vector>

#include "popup_answers.h"
#include "ui/window_constants.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using WindowPopups = WindowTest;

// Holds tags, a bare ampersand and a comparison sign, so rendering it as rich text would change
// what the user reads.
const std::string MARKUP_MESSAGE = "<b>Ошибка</b> & <i>5 > 3</i><br>конец";

TEST_F(WindowPopups, MessagesShowTheirTextAsTypedWithOneOkButtonInTheWindowTheme) {
    const auto window = build_window();
    const std::string window_sheet = text_of(window->styleSheet());
    // An empty window sheet would make the later style comparison pass without showing that the
    // popup takes over the window's theme.
    ASSERT_FALSE(window_sheet.empty());
    using Show = void (MainWindow::*)(std::string_view);
    const std::vector<std::pair<std::string, Show>> kinds{{"info", &MainWindow::show_info},
                                                          {"warning", &MainWindow::show_warning},
                                                          {"critical", &MainWindow::show_critical}};
    for (const auto& [kind, show] : kinds) {
        SCOPED_TRACE(kind);
        // Created anew for each kind, so its destructor checks that this kind opened exactly one
        // popup before the next one is shown.
        PopupAnswers answers({press("OK")});
        ((*window).*show)(MARKUP_MESSAGE);
        ASSERT_EQ(answers.seen().size(), 1U);
        const SeenPopup& popup = answers.seen().front();
        EXPECT_EQ(popup.title, "Tindrel");
        EXPECT_EQ(popup.labels, std::vector<std::string>{MARKUP_MESSAGE});
        EXPECT_TRUE(popup.labels_plain_and_selectable);
        EXPECT_EQ(popup.buttons, std::vector<std::string>{"OK"});
        // The popup carries the window's whole sheet with the message style appended; the order
        // counts, since later rules win over earlier ones of equal specificity.
        EXPECT_EQ(popup.style_sheet, window_sheet + std::string(POPUP_MESSAGE_STYLE));
        EXPECT_EQ(popup.width, POPUP_MIN_WIDTH);
    }
}

TEST_F(WindowPopups, ALongMessageWrapsAtTheLabelsWidthAndGrowsInHeight) {
    const auto window = build_window();
    std::string long_message;
    // About 2,600 characters with a space after each word, so the text has many places to break
    // and cannot fit on one line.
    for (int word = 0; word < 300; ++word) long_message += "слово" + std::to_string(word) + " ";
    // The two presses are used up in order, one for each warning below, and the popups seen keep
    // that same order.
    PopupAnswers answers({press("OK"), press("OK")});
    window->show_warning("Коротко.");
    window->show_warning(long_message);
    ASSERT_EQ(answers.seen().size(), 2U);
    const SeenPopup& short_popup = answers.seen()[0];
    const SeenPopup& long_popup = answers.seen()[1];
    EXPECT_EQ(short_popup.width, POPUP_MIN_WIDTH);
    EXPECT_GE(short_popup.widest_label, 360);
    EXPECT_LE(long_popup.widest_label, 560);
    EXPECT_GE(long_popup.width, POPUP_MIN_WIDTH);
    // The limit comes to 600: the widest label allowed, 560, plus 40 around it. The popup may grow
    // past its minimum width but not with the length of the text.
    EXPECT_LE(long_popup.width, 560 + 2 * 18 + 4);
    // Compared with the short popup and not with a pixel count, so the check does not depend on
    // the font's line height.
    EXPECT_GT(long_popup.height, 4 * short_popup.height);
}

// Every way out other than the Yes button must give false, so dismissing a question never confirms
// a deletion.
TEST_F(WindowPopups, AQuestionIsYesOnlyWhenYesIsPressed) {
    const auto window = build_window();
    const std::vector<std::tuple<std::string, PopupAction, bool>> answers_and_results{
        {"yes", press("Да"), true},
        {"no", press("Нет"), false},
        {"escape", press_escape(), false},
        {"close button", close_popup(), false},
    };
    for (const auto& [name, action, expected] : answers_and_results) {
        SCOPED_TRACE(name);
        PopupAnswers answers({action});
        EXPECT_EQ(window->confirm("Удалить?"), expected);
        ASSERT_EQ(answers.seen().size(), 1U);
        EXPECT_EQ(answers.seen().front().buttons, (std::vector<std::string>{"Да", "Нет"}));
    }
}

TEST_F(WindowPopups, ATextPromptReturnsWhatWasTypedAndWhetherItWasAccepted) {
    const auto window = build_window();
    {
        // Each prompt gets its own block so that one answering object is gone, and its checks
        // done, before the next starts its timer; two alive together would both act on the same
        // popup.
        PopupAnswers answers({type_and_press("Новое", "OK")});
        EXPECT_EQ(window->get_text("Название диалога:", "Созвон 01.02 10:00"),
                  (PopupAnswer{.text = "Новое", .accepted = true}));
        ASSERT_EQ(answers.seen().size(), 1U);
        // This was recorded before the typing, so it still holds the prefilled name although the
        // prompt returned "Новое".
        const SeenPopup& popup = answers.seen().front();
        EXPECT_EQ(popup.labels, std::vector<std::string>{"Название диалога:"});
        // The prefilled text is selected whole, so typing replaces it.
        EXPECT_EQ(popup.line_text, "Созвон 01.02 10:00");
        EXPECT_TRUE(popup.line_fully_selected);
        EXPECT_EQ(popup.buttons, (std::vector<std::string>{"OK", "Отмена"}));
    }
    {
        // Cancelling does not discard the text: the typed word comes back with `accepted` false,
        // so a caller has to look at the flag and not at whether the text is empty.
        PopupAnswers answers({type_and_press("набрано", "Отмена")});
        EXPECT_EQ(window->get_text("Название диалога:"), (PopupAnswer{.text = "набрано", .accepted = false}));
    }
    {
        // Escape behaves like Cancel, and the untouched prefill is what comes back.
        PopupAnswers answers({press_escape()});
        EXPECT_EQ(window->get_text("Название диалога:", "было"),
                  (PopupAnswer{.text = "было", .accepted = false}));
    }
}

TEST_F(WindowPopups, InEnglishEveryTextIsTranslatedAndAChoiceComesBackAsAuthored) {
    // Written before the window is built, so that the window starts in English.
    write_settings({{"language_mode", "en"}});
    const auto window = build_window();
    {
        PopupAnswers answers({press("OK")});
        window->show_info("Выберите диалог.");
        EXPECT_EQ(answers.only_message(), "Select a dialog.");
        EXPECT_EQ(answers.seen().front().buttons, std::vector<std::string>{"OK"});
    }
    {
        // Buttons are found by their shown text, so the answer here is "No" where the Russian
        // window needs "Нет".
        PopupAnswers answers({press("No")});
        EXPECT_FALSE(window->confirm("Выберите диалог."));
        EXPECT_EQ(answers.seen().front().buttons, (std::vector<std::string>{"Yes", "No"}));
    }
    {
        // Index 1 is the second row, shown as "Folder", yet the answer is "Папка". Callers can
        // compare the result with the strings they passed in, whatever the language.
        PopupAnswers answers({choose_and_press(1, "OK")});
        EXPECT_EQ(window->get_item("Название диалога:", {"Файл", "Папка"}),
                  (PopupAnswer{.text = "Папка", .accepted = true}));
        const SeenPopup& popup = answers.seen().front();
        EXPECT_EQ(popup.labels, std::vector<std::string>{"Dialog name:"});
        EXPECT_EQ(popup.combo_items, (std::vector<std::string>{"File", "Folder"}));
        EXPECT_EQ(popup.buttons, (std::vector<std::string>{"OK", "Cancel"}));
    }
    {
        // Untouched, the first choice; cancelled, not accepted.
        PopupAnswers answers({press("Cancel")});
        // The first item comes back in its authored form even on cancel, so here too only the flag
        // tells a choice from a dismissal.
        EXPECT_EQ(window->get_item("Название диалога:", {"Файл", "Папка"}),
                  (PopupAnswer{.text = "Файл", .accepted = false}));
    }
    {
        // With no items to choose from, OK still counts as accepted and the text is empty;
        // acceptance alone does not mean that something was chosen.
        PopupAnswers answers({press("OK")});
        EXPECT_EQ(window->get_item("Название диалога:", {}), (PopupAnswer{.text = "", .accepted = true}));
    }
}

}  // namespace
}  // namespace tindrel::ui::testing
