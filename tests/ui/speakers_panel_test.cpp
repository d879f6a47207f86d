// The speakers tab in the real window over a real store: the table, renaming, merging and removing
// labels, with store failures from SQLite triggers.
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "popup_answers.h"
#include "ui/chat/bubble.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;

// Tests store their speakers first and then build the window, because the table is filled at
// start. dialog_ stays 0 until speakers_with_lines() creates the dialog, so that call also has to
// come before open_dialog_in_chat(dialog_).
class SpeakersTab : public WindowTest {
protected:
    // A dialog with one remote utterance by each speaker.
    std::vector<std::int64_t> speakers_with_lines(int count) {
        dialog_ = repository().create_dialog("Созвон").id;
        std::vector<std::int64_t> ids;
        // Ids are returned in creation order, and the tests rely on it: ids[0] owns the first line
        // of the dialog.
        for (int i = 0; i < count; ++i) {
            const std::int64_t speaker = repository().create_speaker();
            core::TranscriptionResult made;
            made.source = core::Source::remote;
            // Lines start 3 seconds apart and last 1 second, so they never overlap. For i = 2 the
            // line runs from 1'700'000'006 to 1'700'000'007.
            made.started_at = 1'700'000'000.0 + i * 3.0;
            made.ended_at = made.started_at + 1.0;
            made.recognized_at = made.started_at + 1.5;
            made.text = "реплика " + std::to_string(i);
            made.assigned_speaker_id = speaker;
            repository().insert(made, dialog_);
            ids.push_back(speaker);
        }
        return ids;
    }

    std::unique_ptr<MainWindow> shown_window() {
        auto window = build_window();
        show_at(*window, 1100, 700);
        settle();
        return window;
    }

    // Replaces the selection by walking the table from the top, so the order of `ids` has no
    // effect: {ids[2], ids[0]} still selects the row of ids[0] first. An id without a row is
    // skipped silently.
    static void select(MainWindow& window, const std::vector<std::int64_t>& ids) {
        QTableWidget* table = window.widgets().speakers_table;
        table->clearSelection();
        for (int row = 0; row < table->rowCount(); ++row) {
            const std::int64_t id = table->item(row, 0)->data(Qt::UserRole).toLongLong();
            if (std::ranges::find(ids, id) != ids.end()) table->selectRow(row);
        }
    }

    // Reads the store rather than the table, so a removal is checked apart from the panel's own
    // reload.
    std::set<std::int64_t> stored_ids() {
        std::set<std::int64_t> ids;
        for (const core::SpeakerSummary& speaker : repository().list_speakers()) ids.insert(speaker.id);
        return ids;
    }

    std::int64_t dialog_ = 0;
};

// Five columns, each cell carrying the id; default names localised as in the chat; no row
// selected after a refill. The table is filled at start.
TEST_F(SpeakersTab, TheTableListsEverySpeakerWithItsIdInEveryCell) {
    const std::vector<std::int64_t> ids = speakers_with_lines(2);
    // The name contains tags, so the check below shows that the cell holds it exactly as stored.
    repository().rename_speaker(ids[1], "<b>Анна</b>");
    write_settings({{"language_mode", "en"}});
    const auto window = shown_window();
    QTableWidget* table = window->widgets().speakers_table;
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->columnCount(), 5);
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 5; ++column) {
            EXPECT_EQ(table->item(row, column)->data(Qt::UserRole).toLongLong(), ids[static_cast<std::size_t>(row)]);
        }
    }
    // ids[0] was never renamed, so it shows the default name in the window's language: id 1 would
    // read "Speaker_1".
    EXPECT_EQ(text_of(table->item(0, 1)->text()), "Speaker_" + std::to_string(ids[0]));
    EXPECT_EQ(text_of(table->item(1, 1)->text()), "<b>Анна</b>");
    EXPECT_EQ(text_of(table->item(0, 3)->text()), "1");
    EXPECT_TRUE(table->selectedItems().isEmpty());
}

TEST_F(SpeakersTab, RenamingPrefillsTheStoredNameAndTheChatShowsTheNewOne) {
    const std::vector<std::int64_t> ids = speakers_with_lines(2);
    const auto window = shown_window();
    window->open_dialog_in_chat(dialog_);
    // Two rows are selected, which renaming refuses with a message before it asks for a name.
    select(*window, ids);
    {
        PopupAnswers answers({press("OK")});
        window->speakers_panel().rename_selected_speaker();
        EXPECT_EQ(answers.only_message(), "Выберите ровно одного собеседника.");
    }
    select(*window, {ids[0]});
    {
        // The answers are scripted before the call, because the popup opens and closes while
        // rename_selected_speaker() is running. Each block has its own set, so seen() counts the
        // popups of one call.
        PopupAnswers answers({type_and_press("Анна", "OK")});
        window->speakers_panel().rename_selected_speaker();
        ASSERT_EQ(answers.seen().size(), 1U);
        // The field starts with the localised default name, "Собеседник_" and the id, as no
        // English setting was written here.
        EXPECT_EQ(answers.seen().front().line_text, "Собеседник_" + std::to_string(ids[0]));
    }
    EXPECT_EQ(text_of(window->widgets().speakers_table->item(0, 1)->text()), "Анна");
    const core::Utterance& first = window->chat_panel().transcript().utterances.front();
    // The dialog was opened before the rename, so its existing view has to pick up the new name
    // without being opened again.
    EXPECT_THAT(text_of(window->chat_panel().bubbles().at(first.id)->meta_label()->text()), HasSubstr("Анна"));
    // A blank name is the store's to refuse: its message, and the table as stored.
    select(*window, {ids[0]});
    {
        // Two answers are needed: one for the name popup and one to close the error that follows
        // it.
        PopupAnswers answers({type_and_press("   ", "OK"), press("OK")});
        window->speakers_panel().rename_selected_speaker();
        ASSERT_EQ(answers.seen().size(), 2U);
        EXPECT_EQ(answers.seen()[1].labels.front(), "Speaker name cannot be empty.");
    }
    EXPECT_EQ(text_of(window->widgets().speakers_table->item(0, 1)->text()), "Анна");
}

TEST_F(SpeakersTab, MergingOffersTheSelectedInListingOrderAndParsesTheTarget) {
    const std::vector<std::int64_t> ids = speakers_with_lines(3);
    // The name contains the same ": " that separates id and name in the list. For id 3 the entry
    // is "3: Борис: главный", and the target is still 3 only if the id is read up to the first
    // colon.
    repository().rename_speaker(ids[2], "Борис: главный");
    const auto window = shown_window();
    select(*window, {ids[0]});
    {
        PopupAnswers answers({press("OK")});
        window->speakers_panel().merge_selected_speakers();
        EXPECT_EQ(answers.only_message(), "Выберите хотя бы двух собеседников.");
    }
    // The ids are passed in reverse, yet the list below is expected in table order.
    select(*window, {ids[2], ids[0]});
    {
        // Index 1 is the second entry, ids[2], so ids[0] is merged into it and the later speaker
        // is the one that stays.
        PopupAnswers answers({choose_and_press(1, "OK")});
        window->speakers_panel().merge_selected_speakers();
        ASSERT_EQ(answers.seen().size(), 1U);
        EXPECT_EQ(answers.seen().front().combo_items,
                  (std::vector<std::string>{std::to_string(ids[0]) + ": Собеседник_" + std::to_string(ids[0]),
                                            std::to_string(ids[2]) + ": Борис: главный"}));
    }
    EXPECT_EQ(repository().resolve_canonical_speaker_id(ids[0]), ids[2]);
    // ids[1] was not selected, so it must still resolve to itself.
    EXPECT_EQ(repository().resolve_canonical_speaker_id(ids[1]), ids[1]);
}

// The confirm counts distinct canonical speakers; a removal the store refuses midway leaves the
// earlier removals done, and the table and chat are reloaded in every case, with nothing selected.
TEST_F(SpeakersTab, RemovingLabelsCountsCanonicalSpeakersAndReloadsAlsoAfterAFailure) {
    const std::vector<std::int64_t> ids = speakers_with_lines(4);
    // ids[1] now resolves to ids[0], so the four ids passed to select() below stand for three
    // canonical speakers, the number the confirmation must show.
    repository().merge_speakers({ids[1]}, ids[0]);
    const auto window = shown_window();
    window->open_dialog_in_chat(dialog_);
    // The trigger refuses only the row of ids[2]. RAISE(ABORT) undoes the failing statement and
    // returns its text as the error, which the second popup is expected to contain.
    run_sql("CREATE TRIGGER refuse_second BEFORE DELETE ON speaker WHEN OLD.id = " + std::to_string(ids[2]) +
            " BEGIN SELECT RAISE(ABORT, 'label removal refused'); END;");
    select(*window, {ids[0], ids[1], ids[2], ids[3]});
    {
        PopupAnswers answers({press("Да"), press("OK")});
        window->speakers_panel().delete_selected_speaker_label();
        ASSERT_EQ(answers.seen().size(), 2U);
        EXPECT_EQ(answers.seen()[0].labels.front(), "Вы хотите удалить 3 собеседников, вы уверены?");
        EXPECT_THAT(answers.seen()[1].labels.front(), HasSubstr("label removal refused"));
    }
    // ids[0] was removed before the failure, ids[2] was refused, and ids[3] remains because the
    // removal stopped there.
    EXPECT_EQ(stored_ids(), (std::set<std::int64_t>{ids[2], ids[3]}));
    QTableWidget* table = window->widgets().speakers_table;
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 0)->data(Qt::UserRole).toLongLong(), ids[2]);
    EXPECT_TRUE(table->selectedItems().isEmpty());
    for (const core::Utterance& utterance : window->chat_panel().transcript().utterances) {
        // A line has a speaker exactly when that speaker is one of the two kept. An empty optional
        // equals neither id, so the lines of ids[0] and ids[1] must have lost theirs.
        EXPECT_EQ(utterance.speaker_id.has_value(), utterance.speaker_id == ids[2] || utterance.speaker_id == ids[3]);
    }
    // "Нет" removes nothing.
    run_sql("DROP TRIGGER refuse_second;");
    // The trigger is gone by now, so if ids[2] survives it is because of the answer and not a
    // refused delete.
    select(*window, {ids[2]});
    {
        PopupAnswers answers({press("Нет")});
        window->speakers_panel().delete_selected_speaker_label();
    }
    EXPECT_EQ(stored_ids().size(), 2U);
}

// "Обновить" stays usable while the window is busy; the three actions do not, and refuse when
// called anyway.
TEST_F(SpeakersTab, TheActionsFollowTheOperationStateAndTheOpenEdit) {
    const std::vector<std::int64_t> ids = speakers_with_lines(2);
    const auto window = shown_window();
    const WindowWidgets& w = window->widgets();
    for (QPushButton* button : {w.rename_speaker_button, w.merge_speakers_button, w.delete_speaker_button,
                                w.refresh_speakers_button}) {
        // No row is selected yet, so the buttons do not depend on the selection; the number of
        // rows is checked when an action is called.
        EXPECT_TRUE(button->isEnabled());
    }
    window->open_dialog_in_chat(dialog_);
    const std::int64_t line = window->chat_panel().transcript().utterances.front().id;
    // An open edit in a chat bubble is what blocks the three actions here. It needs a stored line,
    // which speakers_with_lines() supplied.
    QTest::mouseClick(window->chat_panel().bubbles().at(line)->edit_button(), Qt::LeftButton);
    for (QPushButton* button : {w.rename_speaker_button, w.merge_speakers_button, w.delete_speaker_button}) {
        EXPECT_FALSE(button->isEnabled());
    }
    EXPECT_TRUE(w.refresh_speakers_button->isEnabled());
    // Leaving the edit must enable the actions again at once, with no event processing in between.
    window->chat_panel().leave_active_edit(false);
    EXPECT_TRUE(w.rename_speaker_button->isEnabled());
    (void)ids;
}

}  // namespace
}  // namespace tindrel::ui::testing
