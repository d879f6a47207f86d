// The summary tab's stored versions in the real window over a real store: the selector, the shown
// text and the in-place edit of a version, guarded against a change of version.
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "popup_answers.h"
#include "ui/summary/summary_panel.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;

// Builds a real window over a temporary-looking choice of stored versions and drives it through
// its widgets, then compares the selector, the text field and the store. Versions go into the
// store before the window is built, so each test sees what a starting window loads. An edit begun
// on the summary tab is held by the chat panel, which is why the tests ask that panel whether an
// edit is open and save through it. Popups are answered by a PopupAnswers object that has to exist
// before the action that raises them.
class SummaryVersions : public WindowTest {
protected:
    std::unique_ptr<MainWindow> shown_window() {
        auto window = build_window();
        show_at(*window, 1100, 700);
        QTest::mouseClick(window->widgets().summary_tab_button, Qt::LeftButton);
        settle();
        return window;
    }

    // Stores a version directly, with no model run, and returns its id. The job is given a start
    // ten seconds before its end, and the source count is fixed at 3, which is the number the
    // selector row later shows.
    std::int64_t version(std::int64_t dialog, const std::string& text, double completed_at) {
        return repository()
            .insert_dialog_summary(dialog, "model", "Модель", "v1", text, 3, completed_at - 10.0, completed_at)
            .id;
    }

    // Placeholder rows are returned as well, so a single row does not prove that a version exists;
    // the texts have to be compared.
    static std::vector<std::string> rows(const MainWindow& window) {
        std::vector<std::string> texts;
        QComboBox* combo = window.widgets().summary_version_combo;
        for (int i = 0; i < combo->count(); ++i) texts.push_back(text_of(combo->itemText(i)));
        return texts;
    }

    static std::string shown(const MainWindow& window) { return text_of(window.widgets().summary_text->toPlainText()); }
};

// Goes through three states of the store in turn: no dialog, a dialog without versions, and two
// versions. The inner blocks end each window before the store changes, so the next one starts from
// the new content.
TEST_F(SummaryVersions, TheSelectorListsTheOpenDialogsVersionsNewestFirst) {
    {
        const auto window = shown_window();
        EXPECT_EQ(rows(*window), (std::vector<std::string>{"Нет выбранного диалога"}));
        EXPECT_FALSE(window->widgets().summary_version_combo->isEnabled());
        EXPECT_FALSE(window->widgets().summary_edit_button->isEnabled());
    }
    const std::int64_t dialog = repository().create_dialog("Созвон").id;
    {
        const auto window = shown_window();
        EXPECT_EQ(rows(*window), (std::vector<std::string>{"Саммери ещё не подготовлено"}));
        EXPECT_EQ(shown(*window), "");
        EXPECT_FALSE(window->widgets().summary_edit_button->isEnabled());
    }
    // The end times lie 3600 seconds apart and the older version is inserted first. The newer one,
    // ending at 1700003600, is therefore expected in row 0 and the older in row 1.
    version(dialog, "старое саммери", 1'700'000'000.0);
    version(dialog, "новое саммери", 1'700'003'600.0);
    const auto window = shown_window();
    ASSERT_EQ(rows(*window).size(), 2U);
    EXPECT_THAT(rows(*window)[0], HasSubstr(" · Модель · 3 фраз"));
    EXPECT_EQ(shown(*window), "новое саммери");
    EXPECT_TRUE(window->widgets().summary_edit_button->isEnabled());
    window->widgets().summary_version_combo->setCurrentIndex(1);
    EXPECT_EQ(shown(*window), "старое саммери");
    // The panel's remembered index has to follow an accepted change, here from 0 to 1.
    EXPECT_EQ(window->summary_panel().summary_previous_index(), 1);
}

// A change of version while the edit holds unsaved text asks first: "Отмена" puts the selector back
// on the edited version; "Не сохранять" shows the newly chosen one.
TEST_F(SummaryVersions, ChangingTheVersionUnderAnEditAsksAndCancelPutsTheSelectorBack) {
    const std::int64_t dialog = repository().create_dialog("Созвон").id;
    const std::int64_t older = version(dialog, "старое", 1'700'000'000.0);
    const std::int64_t newer = version(dialog, "новое", 1'700'003'600.0);
    const auto window = shown_window();
    const WindowWidgets& w = window->widgets();
    QTest::mouseClick(w.summary_edit_button, Qt::LeftButton);
    ASSERT_TRUE(window->chat_panel().edit_open());
    EXPECT_FALSE(w.summary_text->isReadOnly());
    EXPECT_TRUE(w.summary_save_button->isVisible());
    // Without this move the insertion would land wherever the cursor stood, and the exact text
    // comparisons below would depend on that.
    w.summary_text->moveCursor(QTextCursor::End);
    w.summary_text->insertPlainText(QStringLiteral(" с правкой"));
    {
        // The question is raised inside setCurrentIndex, so its answer is prepared first. Exactly
        // one popup is expected: putting the selector back to row 0 must not ask again.
        PopupAnswers answers({press("Отмена")});
        w.summary_version_combo->setCurrentIndex(1);
        ASSERT_EQ(answers.seen().size(), 1U);
    }
    EXPECT_EQ(w.summary_version_combo->currentIndex(), 0);
    // The edit must still belong to the newer version, as its entity id decides which version the
    // unsaved text is for.
    EXPECT_EQ(window->chat_panel().open_edit()->entity_id, newer);
    EXPECT_EQ(shown(*window), "новое с правкой");
    {
        PopupAnswers answers({press("Не сохранять")});
        w.summary_version_combo->setCurrentIndex(1);
    }
    EXPECT_FALSE(window->chat_panel().edit_open());
    EXPECT_EQ(shown(*window), "старое");
    EXPECT_TRUE(w.summary_text->isReadOnly());
    // The discarded words must not have reached the store, so the newest version still reads as it
    // was inserted.
    EXPECT_EQ(repository().get_latest_dialog_summary(dialog)->summary_text, "новое");
    (void)older;
}

// Saves pass the version's revision: two in a row succeed; a change by another program meanwhile
// gives the conflict warning and keeps the text.
TEST_F(SummaryVersions, SummarySavesCheckTheRevision) {
    const std::int64_t dialog = repository().create_dialog("Созвон").id;
    const std::int64_t id = version(dialog, "саммери", 1'700'000'000.0);
    const auto window = shown_window();
    const WindowWidgets& w = window->widgets();
    QTest::mouseClick(w.summary_edit_button, Qt::LeftButton);
    w.summary_text->moveCursor(QTextCursor::End);
    w.summary_text->insertPlainText(QStringLiteral(" один"));
    QTest::mouseClick(w.summary_save_button, Qt::LeftButton);
    // The edit stays open after a save and the cursor stays at the end, so typing goes on without
    // another click on the edit button. The second save succeeds only if the window took over the
    // revision left by the first.
    w.summary_text->insertPlainText(QStringLiteral(" два"));
    EXPECT_TRUE(window->chat_panel().save_active_edit());
    EXPECT_EQ(repository().get_latest_dialog_summary(dialog)->summary_text, "саммери один два");
    EXPECT_EQ(text_of(w.status_label->text()), "Саммери сохранено");
    {
        // A second repository on the same database file plays the other program. Its update leaves
        // the window holding an outdated revision, which makes the next save conflict.
        store::TranscriptRepository other(data_dir() / "transcripts.sqlite3");
        other.update_dialog_summary_text(id, "чужое");
    }
    w.summary_text->insertPlainText(QStringLiteral(" три"));
    {
        PopupAnswers answers({press("OK")});
        EXPECT_FALSE(window->chat_panel().save_active_edit());
        EXPECT_THAT(answers.only_message(), HasSubstr("Эта версия саммери уже была изменена."));
    }
    EXPECT_EQ(shown(*window), "саммери один два три");
    {
        // The refused save left the text unsaved, so cancelling asks before dropping it. The field
        // then shows the other program's text, not the one this window last saved.
        PopupAnswers answers({press("Не сохранять")});
        QTest::mouseClick(w.summary_cancel_edit_button, Qt::LeftButton);
    }
    EXPECT_EQ(shown(*window), "чужое");
}

}  // namespace
}  // namespace tindrel::ui::testing
