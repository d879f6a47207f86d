// The dialog list over a real database file: its rows, the dialog that opens and follows the
// selection, and the three buttons under it, with their popups answered as a user would. The
// chat's transcript always holds what the store holds for the open dialog.
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "popup_answers.h"
#include "support/local_zone.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;

using tindrel::testing::LocalZone;

// Exercises a real window against stored dialogs by comparing three views of the same data: the
// list rows, the chat's transcript and the repository. The helpers put dialogs straight into the
// repository, so a window sees them when it is built or when `load_dialogs` runs. Tests that click
// a button create `PopupAnswers` first, because the popups open and are answered before the click
// returns; what was seen is checked afterwards. After each action the tests compare the open
// dialog, the rows and the chat with what the store should now hold, including after cancelled,
// refused and failed actions.
class DialogList : public WindowTest {
protected:
    // A stored dialog with one utterance starting at each of `times`, stored in that order,
    // self and remote in turn.
    std::int64_t stored_dialog(const std::string& title, const std::vector<double>& times = {}) {
        const std::int64_t id = repository().create_dialog(title).id;
        int index = 0;
        for (const double at : times) {
            core::TranscriptionResult result;
            // Even positions are self and odd ones remote, so times {1000, 1010} give "title 0"
            // from self and "title 1" from remote. The source has to be chosen before the text is
            // built, since building the text advances `index`.
            result.source = index % 2 == 0 ? core::Source::self : core::Source::remote;
            result.started_at = at;
            result.ended_at = at + 2.0;
            result.recognized_at = at + 3.0;
            result.text = title + " " + std::to_string(index++);
            // Inserting in the order of `times`, not sorted by time, lets a test store lines out
            // of conversation order and check that the chat sorts them.
            repository().insert(result, id);
        }
        return id;
    }

    // One string per row from top to bottom, with the line break between the title and the count
    // kept, so a comparison covers the order of the rows as well as their wording.
    static std::vector<std::string> row_texts(const MainWindow& window) {
        std::vector<std::string> texts;
        const QListWidget* list = window.widgets().dialog_list;
        for (int row = 0; row < list->count(); ++row) texts.push_back(text_of(list->item(row)->text()));
        return texts;
    }

    // No current row gives nullopt, which keeps a cleared selection distinct from a row with empty
    // text.
    static std::optional<std::string> current_row_text(const MainWindow& window) {
        const QListWidgetItem* item = window.widgets().dialog_list->currentItem();
        if (item == nullptr) return std::nullopt;
        return text_of(item->text());
    }

    // The ids keep the order the chat shows them in, so comparing them with `stored_chat_ids`
    // checks the order and not just which lines are present.
    static std::vector<std::int64_t> chat_ids(const MainWindow& window) {
        std::vector<std::int64_t> ids;
        for (const core::Utterance& utterance : window.chat_panel().transcript().utterances) ids.push_back(utterance.id);
        return ids;
    }

    // The open dialog's utterances as stored, in conversation order; none without an open dialog.
    std::vector<std::int64_t> stored_chat_ids(const MainWindow& window) {
        const std::optional<std::int64_t> open = window.dialog_list_panel().active_dialog_id();
        if (!open) return {};
        std::vector<core::Utterance> utterances = repository().list_utterances(*open);
        // The key is the start time and then the id, which settles lines that start together. For
        // starts 3030, 3010, 3020, 3010 stored in that order, the result is the second, fourth,
        // third and first line.
        std::ranges::stable_sort(utterances, {},
                                 [](const core::Utterance& u) { return std::pair(u.started_at, u.id); });
        std::vector<std::int64_t> ids;
        for (const core::Utterance& utterance : utterances) ids.push_back(utterance.id);
        return ids;
    }

    std::vector<std::string> stored_titles() {
        std::vector<std::string> titles;
        for (const core::DialogSummary& dialog : repository().list_dialogs()) titles.push_back(dialog.title);
        return titles;
    }

    // A fatal assertion returns only from this helper: on a disabled button the click is skipped
    // and the calling test goes on to its own checks. Tests therefore also assert how many popups
    // were seen before they index into them.
    static void click(QPushButton* button) {
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }
};

TEST_F(DialogList, RowsShowTheTitleAsTypedTheCountAndTheLatestLocalTime) {
    const LocalZone zone("XYZ-3");  // three hours east of UTC, without a zone file
    stored_dialog("Пустой");
    // 2023-11-14 22:13:20.5 UTC: the next day in the local zone.
    stored_dialog("<b>Один</b>", {1700000000.5});
    // The latest of 21 lines, stored first: 2023-11-03 08:46:40 UTC.
    std::vector<double> times{1699000000.0 + 1200.0};
    // These twenty lines are stored after the latest one and end at 08:45:40 UTC, which would show
    // as 11:45. The expected 11:46 therefore proves that the row takes the latest time and not
    // that of the line stored last.
    for (int i = 0; i < 20; ++i) times.push_back(1699000000.0 + 60.0 * i);
    stored_dialog("Двадцать один", times);

    {
        const auto window = build_window();
        // The dialog without lines has no date part and is listed first, ahead of the dialogs
        // whose lines date from 2023. The markup in the second title must come through as plain
        // characters, and the word after the number stays the same for 1 and 21.
        EXPECT_EQ(row_texts(*window),
                  (std::vector<std::string>{"Пустой\n0 фраз", "<b>Один</b>\n1 фраз · 15.11 01:13",
                                            "Двадцать один\n21 фраз · 03.11 11:46"}));
    }
    // The language is changed once the first window is gone, so the second one starts with it.
    // Only the word for the count may differ; the titles, numbers, dates and row order stay the
    // same.
    write_settings({{"language_mode", "en"}});
    const auto window = build_window();
    EXPECT_EQ(row_texts(*window),
              (std::vector<std::string>{"Пустой\n0 utterances", "<b>Один</b>\n1 utterances · 15.11 01:13",
                                        "Двадцать один\n21 utterances · 03.11 11:46"}));
}

TEST_F(DialogList, ATitleWithLineBreaksShowsOnOneLineAboveItsCountAndDate) {
    const LocalZone zone("UTC0");
    // Covers four kinds of line break: LF, CRLF, a lone CR and U+2028. Each must become a single
    // space, CRLF included, because the row uses its own line break to separate the title from the
    // count.
    stored_dialog("Первая\nвторая\r\nтретья\rчетвёртая\u2028пятая", {1700000000.0});
    const auto window = build_window();
    EXPECT_EQ(row_texts(*window),
              std::vector<std::string>{"Первая вторая третья четвёртая пятая\n1 фраз · 14.11 22:13"});
    // The store keeps the title as it was typed.
    EXPECT_EQ(stored_titles().front(), "Первая\nвторая\r\nтретья\rчетвёртая\u2028пятая");
}

TEST_F(DialogList, TheMostRecentlyActiveDialogOpensAndTheChatFollowsTheSelection) {
    // The latest starts are 1010, 3030 and 2000, so the rows run newest, middle, older. The newest
    // dialog is created second, so neither the first nor the last one created would pass for the
    // most recently active.
    const std::int64_t older = stored_dialog("Старый", {1000.0, 1010.0});
    // Stored out of order, two lines starting together: the chat orders by time, then id.
    const std::int64_t newest = stored_dialog("Новый", {3030.0, 3010.0, 3020.0, 3010.0});
    const std::int64_t middle = stored_dialog("Средний", {2000.0});
    const auto window = build_window();
    show_at(*window, 900, 720);
    const DialogListPanel& panel = window->dialog_list_panel();
    QListWidget* list = window->widgets().dialog_list;

    ASSERT_EQ(list->count(), 3);
    EXPECT_THAT(current_row_text(*window), ::testing::Optional(HasSubstr("Новый")));
    EXPECT_EQ(panel.active_dialog_id(), newest);
    EXPECT_EQ(chat_ids(*window), stored_chat_ids(*window));
    ASSERT_EQ(window->chat_panel().transcript().utterances.size(), 4U);
    // Both of these lines start at 3010, so only their ids decide which comes first.
    EXPECT_LT(window->chat_panel().transcript().utterances[0].id, window->chat_panel().transcript().utterances[1].id);
    EXPECT_EQ(window->chat_panel().transcript().utterances[3].started_at, 3030.0);

    // Row 2 is the dialog whose latest line is the oldest, at 1010.
    list->setCurrentRow(2);
    EXPECT_EQ(panel.active_dialog_id(), older);
    EXPECT_EQ(chat_ids(*window), stored_chat_ids(*window));
    EXPECT_EQ(window->chat_panel().transcript().utterances.size(), 2U);

    // The selection cleared: nothing is open.
    list->setCurrentItem(nullptr);
    EXPECT_EQ(panel.active_dialog_id(), std::nullopt);
    EXPECT_TRUE(window->chat_panel().transcript().utterances.empty());

    // A requested dialog that is gone gives the first listed one, and the chat follows the open
    // dialog even when the caller meant to keep the chat.
    ASSERT_TRUE(window->load_dialogs(middle, false));
    // Nothing was open before this load, so the chat has to be filled from the store even though
    // the second argument is false.
    EXPECT_EQ(panel.active_dialog_id(), middle);
    EXPECT_EQ(chat_ids(*window), stored_chat_ids(*window));
    ASSERT_TRUE(window->load_dialogs(987654, false));
    EXPECT_EQ(panel.active_dialog_id(), newest);
    EXPECT_EQ(chat_ids(*window), stored_chat_ids(*window));
    EXPECT_EQ(list->currentRow(), 0);

    // Putting the selection back after the program moved it.
    list->blockSignals(true);
    // With signals blocked the list moves to row 1 without the panel hearing of it, so the panel
    // still counts the newest dialog as open. That mismatch is what the restore has to undo,
    // bringing the list back to row 0.
    list->setCurrentRow(1);
    list->blockSignals(false);
    window->dialog_list_panel().restore_active_dialog_selection();
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_FALSE(panel.loading_dialogs());
}

TEST_F(DialogList, ANewDialogTakesThePromptedTitleAndOpensEmpty) {
    write_settings({{"language_mode", "en"}});
    stored_dialog("Старый", {1000.0});
    const auto window = build_window();
    show_at(*window, 900, 720);
    const WindowWidgets& w = window->widgets();

    {
        PopupAnswers answers({type_and_press("набрано", "Cancel")});
        click(w.new_dialog_button);
        ASSERT_EQ(answers.seen().size(), 1U);
        // The recorded line text is what the prompt held before the answer typed into it, so the
        // suggested title is checked here and not the typed word.
        const SeenPopup& prompt = answers.seen().front();
        EXPECT_EQ(prompt.labels, std::vector<std::string>{"Dialog name:"});
        // The translated prefix and the local time.
        EXPECT_TRUE(QRegularExpression(R"(^Call \d\d\.\d\d \d\d:\d\d$)")
                        .match(QString::fromStdString(prompt.line_text))
                        .hasMatch())
            << prompt.line_text;
        // With the whole suggestion selected, the first key typed replaces it.
        EXPECT_TRUE(prompt.line_fully_selected);
    }
    EXPECT_EQ(stored_titles(), std::vector<std::string>{"Старый"});

    // Blank titles are refused with the store's message; the list and the chat stay.
    const std::vector<std::string> rows_before = row_texts(*window);
    const std::vector<std::int64_t> chat_before = chat_ids(*window);
    // Makes sure there is a line in the chat, because comparing an empty chat with an empty one
    // would not show that a refusal leaves it alone.
    ASSERT_EQ(chat_before.size(), 1U);
    for (const std::string blank : {"", "   "}) {
        SCOPED_TRACE("\"" + blank + "\"");
        // Two popups are expected: the prompt, which accepts the blank title, and then the
        // warning, which is acknowledged.
        PopupAnswers answers({type_and_press(blank, "OK"), press("OK")});
        click(w.new_dialog_button);
        ASSERT_EQ(answers.seen().size(), 2U);
        EXPECT_EQ(answers.seen()[1].labels, std::vector<std::string>{"Dialog title cannot be empty."});
        EXPECT_EQ(stored_titles(), std::vector<std::string>{"Старый"});
        EXPECT_EQ(row_texts(*window), rows_before);
        EXPECT_EQ(chat_ids(*window), chat_before);
    }

    PopupAnswers answers({type_and_press("  Planning <b>Q3</b>  ", "OK")});
    click(w.new_dialog_button);
    // The spaces around the title are removed before it is stored, while the markup inside is kept
    // as typed. The new dialog goes ahead of the old one, whose only line starts at 1000.
    ASSERT_EQ(stored_titles(), (std::vector<std::string>{"Planning <b>Q3</b>", "Старый"}));
    EXPECT_EQ(window->dialog_list_panel().active_dialog_id(), repository().list_dialogs().front().id);
    EXPECT_EQ(current_row_text(*window), "Planning <b>Q3</b>\n0 utterances");
    EXPECT_EQ(row_texts(*window).size(), 2U);
    EXPECT_TRUE(window->chat_panel().transcript().utterances.empty());
}

TEST_F(DialogList, RenamingChangesTheRowAndKeepsTheChat) {
    stored_dialog("Другой", {1000.0});
    const std::int64_t open = stored_dialog("Планёрка", {2000.0, 2010.0});
    const auto window = build_window();
    show_at(*window, 900, 720);
    const std::vector<std::int64_t> chat = chat_ids(*window);
    ASSERT_EQ(chat.size(), 2U);
    // Without a current row this becomes an empty string, which the next assertion reports with
    // its text.
    const std::string row = current_row_text(*window).value_or("");
    ASSERT_TRUE(row.starts_with("Планёрка\n2 фраз · ")) << row;
    // Everything from the line break on, such as "\n2 фраз · " and the date. A rename must leave
    // this part as it was, and reusing it keeps the test independent of the machine's time zone.
    const std::string counts_line = row.substr(row.find('\n'));

    struct Case {
        std::string typed;
        std::string button;
        std::optional<std::string> refusal;  // the warning that follows
        std::string stored_title;            // afterwards
    };
    // The cases run in sequence on one dialog and build on each other: the first stores a trimmed
    // title, the two blank ones and the cancelled one must leave it in place, and the last
    // replaces it with text that looks like markup.
    const std::vector<Case> cases{
        {"  Планёрка в среду  ", "OK", std::nullopt, "Планёрка в среду"},
        {"", "OK", "Dialog title cannot be empty.", "Планёрка в среду"},
        {" \t  ", "OK", "Dialog title cannot be empty.", "Планёрка в среду"},
        {"Отменено", "Отмена", std::nullopt, "Планёрка в среду"},
        {"<i>курсив</i> & всё", "OK", std::nullopt, "<i>курсив</i> & всё"},
    };
    std::string title_before = "Планёрка";
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.typed + "\" " + c.button);
        // A refused title brings a second popup with the warning, so its acknowledgement is queued
        // only for those cases.
        std::vector<PopupAction> actions{type_and_press(c.typed, c.button)};
        if (c.refusal) actions.push_back(press("OK"));
        PopupAnswers answers(std::move(actions));
        click(window->widgets().rename_dialog_button);
        ASSERT_EQ(answers.seen().size(), c.refusal ? 2U : 1U);
        // The prompt holds the stored title.
        EXPECT_EQ(answers.seen()[0].line_text, title_before);
        if (c.refusal) {
            EXPECT_EQ(answers.seen()[1].labels, std::vector<std::string>{*c.refusal});
        }

        EXPECT_EQ(repository().list_dialogs().front().title, c.stored_title);
        EXPECT_EQ(window->dialog_list_panel().active_dialog_id(), open);
        EXPECT_EQ(current_row_text(*window), c.stored_title + counts_line);
        EXPECT_EQ(chat_ids(*window), chat);
        // The next prompt must open with the title left by this case, whether it was changed,
        // refused or cancelled.
        title_before = c.stored_title;
    }
}

TEST_F(DialogList, DeletingTheOpenDialogOpensTheFirstRemainingAndTheLastLeavesNothingOpen) {
    // Created first but with the older lines, so it is listed second and is what should open once
    // the other dialog is deleted.
    const std::int64_t second = stored_dialog("Второй", {1000.0, 1005.0});
    const std::int64_t first = stored_dialog("Первый «цитата»", {2000.0});
    const auto window = build_window();
    show_at(*window, 900, 720);
    const WindowWidgets& w = window->widgets();
    ASSERT_EQ(window->dialog_list_panel().active_dialog_id(), first);

    {
        PopupAnswers answers({press("Нет")});
        click(w.delete_dialog_button);
        EXPECT_EQ(answers.only_message(),
                  "Удалить диалог «Первый «цитата»» навсегда?\n"
                  "Текст, timestamps и voiceprints этого диалога будут удалены.");
        EXPECT_EQ(answers.seen().front().buttons, (std::vector<std::string>{"Да", "Нет"}));
    }
    EXPECT_EQ(stored_titles(), (std::vector<std::string>{"Первый «цитата»", "Второй"}));
    EXPECT_EQ(window->dialog_list_panel().active_dialog_id(), first);

    {
        PopupAnswers answers({press("Да")});
        click(w.delete_dialog_button);
    }
    EXPECT_EQ(stored_titles(), std::vector<std::string>{"Второй"});
    // The lines must go with their dialog; the title missing from the list would not show that by
    // itself.
    EXPECT_TRUE(repository().list_utterances(first).empty());
    EXPECT_EQ(row_texts(*window).size(), 1U);
    EXPECT_EQ(window->dialog_list_panel().active_dialog_id(), second);
    EXPECT_EQ(chat_ids(*window), stored_chat_ids(*window));
    // Rules out a match between two empty lists in the comparison above.
    EXPECT_EQ(chat_ids(*window).size(), 2U);

    {
        PopupAnswers answers({press("Да")});
        click(w.delete_dialog_button);
    }
    EXPECT_TRUE(stored_titles().empty());
    EXPECT_EQ(w.dialog_list->count(), 0);
    EXPECT_EQ(window->dialog_list_panel().active_dialog_id(), std::nullopt);
    EXPECT_TRUE(window->chat_panel().transcript().utterances.empty());

    // With nothing open, renaming and deleting say so.
    for (QPushButton* button : {w.rename_dialog_button, w.delete_dialog_button}) {
        PopupAnswers answers({press("OK")});
        click(button);
        EXPECT_EQ(answers.only_message(), "Выберите диалог.");
    }
}

TEST_F(DialogList, TheDeleteQuestionAnswersNoToReturnAndShowsALongTitleWhole) {
    // A thousand wide letters without a space leave nowhere to wrap between words, so the label
    // has to break inside the title.
    const std::string title(1000, 'W');
    const std::int64_t open = stored_dialog(title, {1000.0});
    const auto window = build_window();
    show_at(*window, 900, 720);
    // Return is pressed without picking a button, so the question's default decides, and it must
    // be the one that keeps the dialog.
    PopupAnswers answers({press_return()});
    click(window->widgets().delete_dialog_button);
    EXPECT_EQ(stored_titles(), std::vector<std::string>{title});
    EXPECT_EQ(window->dialog_list_panel().active_dialog_id(), open);
    ASSERT_EQ(answers.seen().size(), 1u);
    const SeenPopup& question = answers.seen().front();
    EXPECT_THAT(question.labels.front(), HasSubstr("«" + title + "»"));
    // The title breaks inside itself and every line is in view: nothing is cut.
    EXPECT_TRUE(question.texts_fit);
    // The two limits work together: the label may not grow wide to hold the title, and the popup
    // must be tall enough to show that it spread over many lines.
    EXPECT_LE(question.widest_label, 560);
    EXPECT_GT(question.height, 300);
}

// Another program deleted the open dialog: renaming or deleting it finds it gone, says so and
// shows the list and the chat as stored, also when it goes while the action's popup is open.
TEST_F(DialogList, AnActionOnADialogDeletedElsewhereReloadsTheListAndTheChat) {
    const std::string gone = "Этот диалог уже удалён; список диалогов обновлён.";
    struct Case {
        std::string name;
        bool rename;
        bool while_asking;
    };
    const std::vector<Case> cases{
        {"rename", true, false},
        {"rename while the prompt is open", true, true},
        {"delete", false, false},
        {"delete while the question is open", false, true},
    };
    const std::int64_t remaining = stored_dialog("Остаётся", {1000.0, 1001.0});
    const auto window = build_window();
    show_at(*window, 900, 720);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Its line at 5000 is later than those of the remaining dialog, so the reload below opens
        // it. It goes straight into the store, and the window does not list it until that reload.
        const std::int64_t doomed = stored_dialog("Удалят", {5000.0});
        window->load_dialogs(std::nullopt, true);
        ASSERT_EQ(window->dialog_list_panel().active_dialog_id(), doomed);
        // Plain SQL takes the rows away without the window being told. The utterances go before
        // their dialog, so no line is left pointing at a missing one.
        const std::string delete_elsewhere =
            "DELETE FROM utterances WHERE dialog_id = " + std::to_string(doomed) +
            "; DELETE FROM dialog WHERE id = " + std::to_string(doomed);
        std::vector<PopupAction> actions;
        if (c.while_asking) {
            const PopupAction answer = c.rename ? type_and_press("Новое имя", "OK") : press("Да");
            // Runs once the popup is open: the dialog is deleted first and the popup confirmed
            // after that, so the action meets the missing dialog only when it goes to the store.
            // The answer and the SQL are captured by value because they are declared inside the
            // loop and this block.
            actions.push_back([this, answer, delete_elsewhere](QDialog& dialog) {
                run_sql(delete_elsewhere);
                answer(dialog);
            });
        } else {
            // Deleted before the click, so a single acknowledgement is queued: the warning is
            // expected at once, with no prompt or question before it.
            run_sql(delete_elsewhere);
        }
        actions.push_back(press("OK"));
        PopupAnswers answers(std::move(actions));
        click(c.rename ? window->widgets().rename_dialog_button : window->widgets().delete_dialog_button);
        ASSERT_FALSE(answers.seen().empty());
        EXPECT_EQ(answers.seen().back().labels, std::vector<std::string>{gone});
        EXPECT_EQ(stored_titles(), std::vector<std::string>{"Остаётся"});
        EXPECT_EQ(row_texts(*window).size(), 1u);
        EXPECT_EQ(window->dialog_list_panel().active_dialog_id(), remaining);
        EXPECT_EQ(chat_ids(*window), stored_chat_ids(*window));
        EXPECT_EQ(chat_ids(*window).size(), 2u);
    }
}

TEST_F(DialogList, StoreFailuresAreShownAndLeaveTheListAndTheChatAsStored) {
    // The open dialog is not the first row, which a reload would open instead.
    const std::int64_t open = stored_dialog("Открытый", {1000.0, 1001.0, 1002.0});
    stored_dialog("Первый", {2000.0});
    const auto window = build_window();
    show_at(*window, 900, 720);
    const WindowWidgets& w = window->widgets();
    // The dialog with the line at 2000 is on top, so the one under test is in row 1 and has to be
    // selected.
    w.dialog_list->setCurrentRow(1);
    ASSERT_EQ(window->dialog_list_panel().active_dialog_id(), open);

    struct Fault {
        std::string name;
        std::string sql;  // breaks the database
        QPushButton* button;
        std::vector<PopupAction> answers;  // up to the warning, which is acknowledged
        std::string message;               // part of the warning: the store's own message
    };
    // Shared body of the triggers: SQLite undoes the statement that fired it and reports this text
    // as the error, which the warning must then contain.
    const std::string refuse = "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END";
    std::vector<Fault> faults;
    // The prompt is accepted with its suggested title, so the failure comes from the insert and
    // not from the check for a blank title.
    faults.push_back({"create",
                      "CREATE TRIGGER fault BEFORE INSERT ON dialog " + refuse,
                      w.new_dialog_button,
                      {press("OK")},
                      "the disk is full"});
    faults.push_back({"rename",
                      "CREATE TRIGGER fault BEFORE UPDATE ON dialog " + refuse,
                      w.rename_dialog_button,
                      {type_and_press("Другое имя", "OK")},
                      "the disk is full"});
    faults.push_back({"delete",
                      "CREATE TRIGGER fault BEFORE DELETE ON dialog " + refuse,
                      w.delete_dialog_button,
                      {press("Да")},
                      "the disk is full"});
    // The deletion fails after removing the utterances, within its transaction.
    faults.push_back({"delete without the summaries table",
                      "DROP TABLE dialog_summary",
                      w.delete_dialog_button,
                      {press("Да")},
                      "dialog_summary"});

    // Not const, because each fault's answers are moved out. The fault that drops a table has to
    // stay last: it is not undone, while the triggers are removed after their turn.
    for (Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // The store, the rows and the chat are recorded before the database is broken, as the
        // state that the failed action must leave behind.
        const std::vector<core::DialogSummary> stored = repository().list_dialogs();
        const std::vector<std::string> rows = row_texts(*window);
        const std::vector<std::int64_t> chat = chat_ids(*window);
        run_sql(fault.sql);

        fault.answers.push_back(press("OK"));
        PopupAnswers answers(std::move(fault.answers));
        click(fault.button);
        ASSERT_FALSE(answers.seen().empty());
        ASSERT_EQ(answers.seen().back().labels.size(), 1U);
        EXPECT_THAT(answers.seen().back().labels.front(), HasSubstr(fault.message));
        EXPECT_EQ(answers.seen().back().buttons, std::vector<std::string>{"OK"});

        // Compares the whole summaries and not just the titles, so a change to anything else they
        // hold would show too.
        EXPECT_EQ(repository().list_dialogs(), stored);
        EXPECT_EQ(row_texts(*window), rows);
        EXPECT_EQ(window->dialog_list_panel().active_dialog_id(), open);
        EXPECT_EQ(chat_ids(*window), chat);
        // Catches lines lost from the store by a deletion that failed halfway, which comparing the
        // chat with its earlier state would miss.
        EXPECT_EQ(chat_ids(*window), stored_chat_ids(*window));
        // The triggers share one name, so each must go before the next is created; left in place,
        // it would also make later actions fail for the wrong reason.
        if (fault.sql.starts_with("CREATE TRIGGER")) run_sql("DROP TRIGGER fault");
    }
}

}  // namespace
}  // namespace tindrel::ui::testing
