// In-place editing in the real window over a real store: saves with their revision check, the
// save / discard / cancel prompt before anything could drop the user's typing, and the guard on
// every action that would leave the editor.
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "popup_answers.h"
#include "store/errors.h"
#include "ui/chat/bubble.h"
#include "ui/internal/qt_text.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;

constexpr double BASE_TIME = 1'700'000'000.0;
constexpr const char* PROMPT_START = "Есть несохранённые изменения.";

class ChatEdit : public WindowTest {
protected:
    std::vector<std::int64_t> store_texts(const std::vector<std::string>& texts, const std::string& title = "Созвон") {
        dialog_ = repository().create_dialog(title).id;
        std::vector<core::TranscriptionResult> batch;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            core::TranscriptionResult made;
            made.source = i % 2 == 0 ? core::Source::self : core::Source::remote;
            made.started_at = BASE_TIME + static_cast<double>(i) * 3.0;
            made.ended_at = made.started_at + 1.0;
            made.recognized_at = made.started_at + 1.5;
            made.text = texts[i];
            batch.push_back(std::move(made));
        }
        std::vector<std::int64_t> ids;
        for (const core::Utterance& stored : repository().insert_media_results(batch, dialog_, false, false)) {
            ids.push_back(stored.id);
        }
        return ids;
    }

    std::unique_ptr<MainWindow> shown_window() {
        auto window = build_window();
        show_at(*window, 1100, 700);
        window->open_dialog_in_chat(dialog_);
        window->load_dialogs(dialog_, false);
        settle();
        return window;
    }

    static Bubble& bubble(MainWindow& window, std::int64_t id) { return *window.chat_panel().bubbles().at(id); }

    // ✎, then the user's own typing at the end of the text.
    static void edit(MainWindow& window, std::int64_t id, const QString& typed = {}) {
        QTest::mouseClick(bubble(window, id).edit_button(), Qt::LeftButton);
        QPlainTextEdit* editor = bubble(window, id).text_edit();
        editor->moveCursor(QTextCursor::End);
        if (!typed.isEmpty()) editor->insertPlainText(typed);
    }

    std::string stored_text(std::int64_t id) {
        for (const core::Utterance& utterance : repository().list_utterances(dialog_)) {
            if (utterance.id == id) return utterance.text;
        }
        return "<gone>";
    }

    std::int64_t dialog_ = 0;
};

// Each answer of the prompt, when ✎ of a second bubble would leave a changed edit: save stores the
// typing, discard shows what the store holds, cancel (or closing the prompt) keeps the first editor.
TEST_F(ChatEdit, EachAnswerOfThePromptDoesWhatItSays) {
    struct Case {
        std::string name;
        PopupAction answer;
        std::string stored_first;
        bool first_still_open;
    };
    const std::vector<Case> cases{
        {"save", press("Сохранить"), "первая правка", false},
        {"discard", press("Не сохранять"), "первая", false},
        {"cancel", press("Отмена"), "первая", true},
        {"closed", close_popup(), "первая", true},
        {"escape", press_escape(), "первая", true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::vector<std::int64_t> ids = store_texts({"первая", "вторая"});
        const auto window = shown_window();
        edit(*window, ids[0], QStringLiteral(" правка"));
        {
            PopupAnswers answers({each.answer});
            // ✎ of every bubble is off while an edit is open; the chat's own call still settles it.
            EXPECT_FALSE(bubble(*window, ids[1]).edit_button()->isEnabled());
            window->chat_panel().begin_utterance_edit(ids[1]);
            ASSERT_EQ(answers.seen().size(), 1U);
            EXPECT_THAT(answers.seen().front().labels.front(), HasSubstr(PROMPT_START));
            EXPECT_EQ(answers.seen().front().buttons,
                      (std::vector<std::string>{"Сохранить", "Не сохранять", "Отмена"}));
        }
        EXPECT_EQ(stored_text(ids[0]), each.stored_first);
        const std::optional<EditSession>& open = window->chat_panel().open_edit();
        ASSERT_TRUE(open.has_value());
        EXPECT_EQ(open->entity_id, each.first_still_open ? ids[0] : ids[1]);
        EXPECT_EQ(bubble(*window, ids[0]).text_edit()->isVisible(), each.first_still_open);
        EXPECT_EQ(bubble(*window, ids[1]).text_edit()->isVisible(), !each.first_still_open);
        if (each.first_still_open) {
            EXPECT_EQ(window->chat_panel().current_edit_text(), "первая правка");
        } else {
            EXPECT_EQ(text_of(bubble(*window, ids[0]).text_label()->text()), each.stored_first);
        }
    }
}

// A save passes the edit's revision and advances it, so a second save succeeds too; the editor
// stays open with the stored (trimmed) text; an unchanged edit leaves without a prompt.
TEST_F(ChatEdit, TwoSavesInARowSucceedAndTheEditorStaysOpen) {
    const std::vector<std::int64_t> ids = store_texts({"текст"});
    const auto window = shown_window();
    edit(*window, ids[0], QStringLiteral(" один  "));
    const std::int64_t revision = window->chat_panel().open_edit()->revision;
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keySequence(bubble(*window, ids[0]).text_edit(), QKeySequence::Save);
    EXPECT_EQ(stored_text(ids[0]), "текст один");
    EXPECT_EQ(text_of(window->widgets().status_label->text()), "Реплика сохранена");
    EXPECT_EQ(window->chat_panel().open_edit()->revision, revision + 1);
    EXPECT_EQ(text_of(bubble(*window, ids[0]).text_edit()->toPlainText()), "текст один");
    // The user goes on typing where they were.
    bubble(*window, ids[0]).text_edit()->insertPlainText(QStringLiteral(" два"));
    EXPECT_TRUE(window->chat_panel().save_active_edit());
    EXPECT_EQ(stored_text(ids[0]), "текст один два");
    EXPECT_TRUE(bubble(*window, ids[0]).text_edit()->isVisible());
    {
        PopupAnswers none;
        QTest::mouseClick(bubble(*window, ids[0]).cancel_edit_button(), Qt::LeftButton);
    }
    EXPECT_FALSE(window->chat_panel().edit_open());
    EXPECT_EQ(text_of(bubble(*window, ids[0]).text_label()->text()), "текст один два");
}

// The editor's text is exact: no-break spaces and line or paragraph separators stay what they are,
// so an untouched line is never dirty and a save changes only what the user changed.
TEST_F(ChatEdit, TheEditorTextIsExactlyTheStoredTextPlusTheTyping) {
    const std::string original = "цена\u00a0100\u2028руб. и ещё\nстрока";
    const std::vector<std::int64_t> ids = store_texts({original});
    const auto window = shown_window();
    edit(*window, ids[0]);
    EXPECT_EQ(window->chat_panel().current_edit_text(), original);
    EXPECT_FALSE(window->chat_panel().edit_is_dirty());
    {
        PopupAnswers none;
        QTest::mouseClick(window->widgets().speakers_tab_button, Qt::LeftButton);
    }
    EXPECT_FALSE(window->chat_panel().edit_open());
    QTest::mouseClick(window->widgets().chat_tab_button, Qt::LeftButton);
    edit(*window, ids[0], QStringLiteral("!"));
    EXPECT_TRUE(window->chat_panel().save_active_edit());
    EXPECT_EQ(stored_text(ids[0]), original + "!");
}

// A record changed or refused by the store: the store's message (or the conflict warning), and the
// edit stays open with the user's text.
TEST_F(ChatEdit, StoreRefusalsAndConflictsKeepTheEditOpenWithTheText) {
    struct Case {
        std::string name;
        std::function<void(QPlainTextEdit&, std::int64_t)> change;
        std::string warning;
    };
    const std::string long_text(100'001, 'x');
    const std::vector<Case> cases{
        {"conflict",
         [this](QPlainTextEdit& editor, std::int64_t id) {
             store::TranscriptRepository other(data_dir() / "transcripts.sqlite3");
             other.update_utterance_text(id, "чужая правка");
             editor.insertPlainText(QStringLiteral(" моя"));
         },
         "Эта реплика уже была изменена. Скопируйте свои правки и откройте диалог заново."},
        {"blanks", [](QPlainTextEdit& editor, std::int64_t) { editor.setPlainText(QStringLiteral("   \n ")); },
         "Не удалось сохранить реплику:\n"},
        {"nul", [](QPlainTextEdit& editor, std::int64_t) { editor.insertPlainText(QString(QChar(0)) + "x"); },
         "Не удалось сохранить реплику:\n"},
        {"too long",
         [&long_text](QPlainTextEdit& editor, std::int64_t) { editor.setPlainText(internal::qt_text(long_text)); },
         "Не удалось сохранить реплику:\n"},
        {"deleted",
         [this](QPlainTextEdit& editor, std::int64_t) {
             store::TranscriptRepository other(data_dir() / "transcripts.sqlite3");
             other.delete_dialog(dialog_);
             editor.insertPlainText(QStringLiteral(" моя"));
         },
         "Не удалось сохранить реплику:\n"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::vector<std::int64_t> ids = store_texts({"исходный"});
        const auto window = shown_window();
        edit(*window, ids[0]);
        QPlainTextEdit& editor = *bubble(*window, ids[0]).text_edit();
        each.change(editor, ids[0]);
        const std::string typed = window->chat_panel().current_edit_text();
        PopupAnswers answers({press("OK")});
        EXPECT_FALSE(window->chat_panel().save_active_edit());
        ASSERT_EQ(answers.seen().size(), 1U);
        EXPECT_THAT(answers.only_message(), ::testing::StartsWith(each.warning));
        if (each.warning.back() == '\n') {
            EXPECT_GT(answers.only_message().size(), each.warning.size());
        }
        EXPECT_TRUE(window->chat_panel().edit_open());
        EXPECT_EQ(window->chat_panel().current_edit_text(), typed);
        EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("моя")));
    }
}

// Every guarded action that exists asks first and stops on "Отмена": the tab switch (rolled back
// without a second prompt), the dialog list's selection and its three buttons.
TEST_F(ChatEdit, EveryGuardedActionAsksFirstAndStopsOnCancel) {
    const std::int64_t other = repository().create_dialog("Другой").id;
    const std::vector<std::int64_t> ids = store_texts({"первая", "вторая"});
    const auto window = shown_window();
    const WindowWidgets& w = window->widgets();
    edit(*window, ids[0], QStringLiteral(" правка"));
    const std::vector<std::pair<std::string, std::function<void()>>> actions{
        {"tab button", [&] { QTest::mouseClick(w.summary_tab_button, Qt::LeftButton); }},
        {"tab widget", [&] { w.tabs->setCurrentIndex(2); }},
        {"dialog selection",
         [&] {
             for (int row = 0; row < w.dialog_list->count(); ++row) {
                 if (w.dialog_list->item(row)->data(Qt::UserRole).toLongLong() == other) w.dialog_list->setCurrentRow(row);
             }
         }},
        {"cleared selection", [&] { w.dialog_list->setCurrentItem(nullptr); }},
        {"new", [&] { QTest::mouseClick(w.new_dialog_button, Qt::LeftButton); }},
        {"rename", [&] { QTest::mouseClick(w.rename_dialog_button, Qt::LeftButton); }},
        {"delete", [&] { QTest::mouseClick(w.delete_dialog_button, Qt::LeftButton); }},
        {"speaker rename", [&] { window->speakers_panel().rename_selected_speaker(); }},
        {"speaker merge", [&] { window->speakers_panel().merge_selected_speakers(); }},
        {"speaker labels", [&] { window->speakers_panel().delete_selected_speaker_label(); }},
    };
    for (const auto& [name, action] : actions) {
        SCOPED_TRACE(name);
        {
            PopupAnswers answers({press("Отмена")});
            action();
            settle();
            ASSERT_EQ(answers.seen().size(), 1U);
            EXPECT_THAT(answers.seen().front().labels.front(), HasSubstr(PROMPT_START));
        }
        EXPECT_EQ(w.tabs->currentIndex(), 0);
        EXPECT_EQ(window->dialog_list_panel().active_dialog_id(), dialog_);
        ASSERT_NE(w.dialog_list->currentItem(), nullptr);
        EXPECT_EQ(w.dialog_list->currentItem()->data(Qt::UserRole).toLongLong(), dialog_);
        EXPECT_EQ(repository().list_dialogs().size(), 2U);
        EXPECT_EQ(window->chat_panel().current_edit_text(), "первая правка");
    }
    (void)other;
}

// While an edit is open ✎ of every bubble is off, rows built later too; the edited row survives
// scrolling far away and back with the typing in it, while the others come and go.
TEST_F(ChatEdit, TheEditedRowIsPinnedWhileTheOthersComeAndGo) {
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) texts.push_back("реплика " + std::to_string(i));
    const std::vector<std::int64_t> ids = store_texts(texts);
    const auto window = shown_window();
    const std::int64_t edited = ids.back();
    edit(*window, edited, QStringLiteral(" правка"));
    for (const auto& [id, shown] : window->chat_panel().bubbles()) {
        EXPECT_EQ(shown->edit_button()->isEnabled(), false) << id;
    }
    QScrollBar* bar = window->widgets().scroll_area->verticalScrollBar();
    bar->setValue(0);
    settle();
    EXPECT_FALSE(window->chat_panel().bubbles().contains(edited));
    EXPECT_LT(window->chat_panel().bubbles().size(), 200U);
    ASSERT_TRUE(window->chat_panel().bubbles().contains(ids.front()));
    EXPECT_FALSE(window->chat_panel().bubbles().at(ids.front())->edit_button()->isEnabled());
    EXPECT_EQ(window->chat_panel().current_edit_text(), "реплика 2999 правка");
    window->chat_panel().scroll_to_bottom();
    settle();
    ASSERT_TRUE(window->chat_panel().bubbles().contains(edited));
    EXPECT_TRUE(bubble(*window, edited).text_edit()->isVisible());
    EXPECT_EQ(text_of(bubble(*window, edited).text_edit()->toPlainText()), "реплика 2999 правка");
    {
        PopupAnswers answers({press("Не сохранять")});
        QTest::mouseClick(bubble(*window, edited).cancel_edit_button(), Qt::LeftButton);
    }
    EXPECT_TRUE(bubble(*window, ids[ids.size() - 2]).edit_button()->isEnabled());
    EXPECT_EQ(text_of(bubble(*window, edited).text_label()->text()), "реплика 2999");
}

}  // namespace
}  // namespace tindrel::ui::testing
