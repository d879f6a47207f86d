// The chat of the real window over a real database file: the open dialog's bubbles in
// conversation order and on their sides, a long dialog opened at its end with bubbles only near
// the view, scrolling that builds what comes into view, appending and clearing.
#include <QLabel>
#include <QLayoutItem>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <set>
#include <string>
#include <vector>

#include "ui/chat/bubble.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

class ChatView : public WindowTest {
protected:
    // A shown window with `dialog` open in its chat.
    std::unique_ptr<MainWindow> window_with_open_dialog(std::int64_t dialog) {
        auto window = build_window();
        show_at(*window, 1100, 700);
        window->open_dialog_in_chat(dialog);
        settle();
        return window;
    }
};

constexpr double BASE_TIME = 1'700'000'000.0;

core::TranscriptionResult result(core::Source source, double started_at, std::string text) {
    core::TranscriptionResult made;
    made.source = source;
    made.started_at = started_at;
    made.ended_at = started_at + 1.0;
    made.recognized_at = started_at + 1.5;
    made.language = "ru";
    made.text = std::move(text);
    return made;
}

// Stores `count` utterances, one every 3 s, every third one said by the user.
std::int64_t store_dialog(store::TranscriptRepository& repository, int count) {
    const std::int64_t dialog = repository.create_dialog("Созвон").id;
    std::vector<core::TranscriptionResult> batch;
    for (int i = 0; i < count; ++i) {
        std::string text = "Реплика " + std::to_string(i);
        for (int extra = 0; extra < i % 3; ++extra)
            text += " — и ещё одна строка, чтобы пузырь вырос в высоту.";
        batch.push_back(
            result(i % 3 == 0 ? core::Source::self : core::Source::remote, BASE_TIME + i * 3.0, text));
        if (batch.size() == 500 || i + 1 == count) {
            repository.insert_media_results(batch, dialog, false, false);
            batch.clear();
        }
    }
    return dialog;
}

// The bubbles of the chat layout, top to bottom; every item but the last holds one row.
std::vector<Bubble*> bubbles_in_layout(const MainWindow& window) {
    QVBoxLayout* layout = window.widgets().chat_layout;
    std::vector<Bubble*> bubbles;
    for (int index = 0; index + 1 < layout->count(); ++index) {
        QWidget* row = layout->itemAt(index)->widget();
        EXPECT_NE(row, nullptr) << "item " << index;
        if (row == nullptr) continue;
        bubbles.push_back(row->findChild<Bubble*>());
    }
    return bubbles;
}

// The layout holds a run of the transcript in order, each bubble on its side, and the maps hold
// exactly the layout's bubbles.
void expect_consistent(const MainWindow& window) {
    const std::vector<Bubble*> bubbles = bubbles_in_layout(window);
    const std::vector<core::Utterance>& transcript = window.chat_panel().transcript().utterances;
    ASSERT_FALSE(bubbles.empty());
    ASSERT_EQ(window.widgets().chat_layout->itemAt(window.widgets().chat_layout->count() - 1)->spacerItem() !=
                  nullptr,
              true);
    const std::optional<std::size_t> first = window.chat_panel().transcript().index_of(bubbles.front()->utterance().id);
    ASSERT_TRUE(first.has_value());
    const auto& by_id = window.chat_panel().bubbles();
    const auto& rows = window.chat_panel().rows();
    EXPECT_EQ(by_id.size(), bubbles.size());
    EXPECT_EQ(rows.size(), bubbles.size());
    for (std::size_t at = 0; at < bubbles.size(); ++at) {
        const core::Utterance& expected = transcript.at(*first + at);
        const Bubble* bubble = bubbles[at];
        ASSERT_EQ(bubble->utterance().id, expected.id) << "row " << at;
        EXPECT_EQ(by_id.at(expected.id), bubble);
        EXPECT_EQ(rows.at(expected.id), bubble->parentWidget());
        // The user's lines end at the right of their row, the others start at its left.
        const QWidget* row = bubble->parentWidget();
        if (expected.source == core::Source::self) {
            EXPECT_EQ(bubble->geometry().right(), row->rect().right()) << "row " << at;
            EXPECT_GT(bubble->x(), 0) << "row " << at;
        } else {
            EXPECT_EQ(bubble->x(), 0) << "row " << at;
            EXPECT_LT(bubble->geometry().right(), row->rect().right()) << "row " << at;
        }
    }
}

bool seen(const QWidget* widget) {
    return widget != nullptr && widget->isVisible() && !widget->visibleRegion().isEmpty();
}

const Bubble* bubble_of(const MainWindow& window, std::int64_t utterance_id) {
    const auto& bubbles = window.chat_panel().bubbles();
    const auto found = bubbles.find(utterance_id);
    return found == bubbles.end() ? nullptr : found->second;
}

TEST_F(ChatView, ShortDialogShowsEveryUtteranceInConversationOrderOnItsSide) {
    const std::int64_t dialog = repository().create_dialog("Порядок").id;
    // Stored out of order, two of them starting at the same moment.
    for (const auto& [source, at, text] : std::vector<std::tuple<core::Source, double, std::string>>{
             {core::Source::remote, 30.0, "третья"},
             {core::Source::self, 10.0, "первая"},
             {core::Source::remote, 20.0, "вторая, раньше сохранённая"},
             {core::Source::self, 20.0, "вторая, позже сохранённая"},
             {core::Source::self, 40.0, "<b>четвёртая</b> & последняя"}}) {
        repository().insert(result(source, BASE_TIME + at, text), dialog);
    }
    const auto window = window_with_open_dialog(dialog);
    expect_consistent(*window);
    const std::vector<Bubble*> bubbles = bubbles_in_layout(*window);
    std::vector<std::string> texts;
    for (const Bubble* bubble : bubbles) texts.push_back(text_of(bubble->text_label()->text()));
    EXPECT_EQ(texts,
              (std::vector<std::string>{"первая", "вторая, раньше сохранённая", "вторая, позже сохранённая",
                                        "третья", "<b>четвёртая</b> & последняя"}));
    EXPECT_EQ(bubbles.back()->text_label()->textFormat(), Qt::PlainText);
    for (const Bubble* bubble : bubbles) EXPECT_TRUE(seen(bubble));

    // Another dialog replaces the chat; no dialog leaves it empty.
    const std::int64_t other = repository().create_dialog("Другой").id;
    repository().insert(result(core::Source::remote, BASE_TIME, "другая"), other);
    window->open_dialog_in_chat(other);
    settle();
    ASSERT_EQ(bubbles_in_layout(*window).size(), 1u);
    EXPECT_EQ(text_of(bubbles_in_layout(*window).front()->text_label()->text()), "другая");
    window->open_dialog_in_chat(std::nullopt);
    EXPECT_TRUE(window->chat_panel().transcript().utterances.empty());
    EXPECT_EQ(window->widgets().chat_layout->count(), 1);
    EXPECT_TRUE(window->chat_panel().bubbles().empty());
}

TEST_F(ChatView, LongDialogOpensAtItsEndWithBubblesOnlyNearTheView) {
    const auto window = window_with_open_dialog(store_dialog(repository(), 10000));

    const auto& transcript = window->chat_panel().transcript().utterances;
    ASSERT_EQ(transcript.size(), 10000u);
    EXPECT_LT(window->chat_panel().bubbles().size(), 200u);
    expect_consistent(*window);
    EXPECT_TRUE(seen(bubble_of(*window, transcript.back().id)));
    QScrollBar* bar = window->widgets().scroll_area->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    // The scroll bar spans the whole dialog, not only the rows that have bubbles.
    EXPECT_GT(bar->maximum(), 10000 * 30);

    // Up to the first line: it is made and seen, and the end's bubbles are gone.
    bar->setValue(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen(bubble_of(*window, transcript.front().id)); }));
    settle();
    expect_consistent(*window);
    EXPECT_EQ(bubble_of(*window, transcript.back().id), nullptr);
    EXPECT_LT(window->chat_panel().bubbles().size(), 200u);
    EXPECT_EQ(bar->value(), 0);

    // Into the middle and step by step down: the run stays exact, whatever the rows' heights.
    bar->setValue(bar->maximum() / 2);
    settle();
    expect_consistent(*window);
    std::set<std::int64_t> met;
    for (int step = 0; step < 60; ++step) {
        bar->setValue(bar->value() + bar->singleStep() * 3);
        settle();
        for (const auto& [id, bubble] : window->chat_panel().bubbles()) {
            if (seen(bubble)) met.insert(id);
        }
    }
    expect_consistent(*window);
    EXPECT_LT(window->chat_panel().bubbles().size(), 200u);
    // Every line passed on the way was seen: no row was skipped between two that were.
    ASSERT_FALSE(met.empty());
    const std::size_t low = *window->chat_panel().transcript().index_of(*met.begin());
    const std::size_t high = *window->chat_panel().transcript().index_of(*met.rbegin());
    EXPECT_EQ(high - low + 1, met.size());
    EXPECT_GT(met.size(), 10u);

    // And back to the end.
    window->chat_panel().scroll_to_bottom();
    settle();
    EXPECT_TRUE(seen(bubble_of(*window, transcript.back().id)));
    EXPECT_EQ(bar->value(), bar->maximum());
    expect_consistent(*window);
}

TEST_F(ChatView, DialogOpenedBeforeTheWindowShowsShowsItsEndOnceShown) {
    const std::int64_t dialog = store_dialog(repository(), 2000);
    const auto window = build_window();
    window->open_dialog_in_chat(dialog);
    const std::size_t made_hidden = window->chat_panel().bubbles().size();
    EXPECT_GT(made_hidden, 0u);
    EXPECT_LT(made_hidden, 100u);
    show_at(*window, 1100, 700);
    const auto& transcript = window->chat_panel().transcript().utterances;
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen(bubble_of(*window, transcript.back().id)); }));
    settle();
    QScrollBar* bar = window->widgets().scroll_area->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    expect_consistent(*window);
}

// Twenty texts at the longest an edit may give a line, at the end of the dialog that opens with
// the window: the rows made before the window is shown cover a screen by the texts' lengths, not
// by a count of rows, so the window is not held up laying out text nobody sees yet.
TEST_F(ChatView, LongTextsAtTheEndMakeFewRowsBeforeTheWindowShows) {
    const std::int64_t dialog = repository().create_dialog("Длинные реплики").id;
    // 39 characters a phrase: just under 100,000 characters.
    std::string long_text;
    for (int phrase = 0; phrase < 2564; ++phrase) long_text += "Нужно ещё раз проверить объёмы и цены. ";
    std::vector<core::TranscriptionResult> batch;
    for (int i = 0; i < 40; ++i) {
        std::string text = i >= 20 ? long_text : "Короткая реплика " + std::to_string(i);
        batch.push_back(
            result(i % 2 == 0 ? core::Source::self : core::Source::remote, BASE_TIME + i * 3.0, text));
    }
    repository().insert_media_results(batch, dialog, false, false);

    const auto window = build_window();
    window->open_dialog_in_chat(dialog);
    EXPECT_EQ(window->chat_panel().bubbles().size(), 1u);
    show_at(*window, 1100, 700);
    const auto& transcript = window->chat_panel().transcript().utterances;
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen(bubble_of(*window, transcript.back().id)); }));
    settle();
    EXPECT_LE(window->chat_panel().bubbles().size(), 3u);
    QScrollBar* bar = window->widgets().scroll_area->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    expect_consistent(*window);
}

TEST_F(ChatView, AppendedUtterancesTakeTheirSortedPlaceAndKeepTheEndInView) {
    const auto window = window_with_open_dialog(store_dialog(repository(), 3000));
    const auto& transcript = window->chat_panel().transcript().utterances;

    // A new line at the end while the view is at the bottom: the view stays at the bottom.
    const core::Utterance last =
        repository().insert(result(core::Source::self, BASE_TIME + 3000 * 3.0,
                                   "Новая реплика в конце, достаточно длинная, чтобы занять две "
                                   "строки пузыря, если окно не слишком широкое."),
                            window->dialog_list_panel().active_dialog_id().value());
    window->chat_panel().show_stored_utterance(last);
    settle();
    ASSERT_EQ(transcript.back().id, last.id);
    EXPECT_TRUE(seen(bubble_of(*window, last.id)));
    QScrollBar* bar = window->widgets().scroll_area->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    expect_consistent(*window);

    // A late result that started just before the last shown one goes before it.
    const core::Utterance late =
        repository().insert(result(core::Source::remote, BASE_TIME + 3000 * 3.0 - 1.0, "опоздавшая"),
                            *window->dialog_list_panel().active_dialog_id());
    window->chat_panel().show_stored_utterance(late);
    window->chat_panel().scroll_to_bottom();
    settle();
    EXPECT_EQ(transcript[transcript.size() - 2].id, late.id);
    EXPECT_TRUE(seen(bubble_of(*window, late.id)));
    expect_consistent(*window);

    // One from the dialog's start, far from the view: the transcript has it in place, the rows
    // near the view stay where they are, and scrolling up shows it first.
    const core::Utterance early =
        repository().insert(result(core::Source::remote, BASE_TIME - 5.0, "самая ранняя"),
                            *window->dialog_list_panel().active_dialog_id());
    window->chat_panel().show_stored_utterance(early);
    settle();
    EXPECT_EQ(transcript.front().id, early.id);
    expect_consistent(*window);
    EXPECT_TRUE(seen(bubble_of(*window, last.id)));
    bar->setValue(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen(bubble_of(*window, early.id)); }));
    settle();
    expect_consistent(*window);

    // An utterance the transcript does not hold goes last, before the stretch.
    core::Utterance stranger = last;
    stranger.id = 999'999;
    stranger.text = "чужая";
    window->chat_panel().append_bubble(stranger, false);
    QVBoxLayout* layout = window->widgets().chat_layout;
    EXPECT_EQ(layout->itemAt(layout->count() - 2)->widget(),
              window->chat_panel().rows().at(999'999));
}

TEST_F(ChatView, ClearingEmptiesTheMapsAndTheLayoutButItsStretch) {
    const auto window = window_with_open_dialog(store_dialog(repository(), 40));
    ASSERT_FALSE(window->chat_panel().bubbles().empty());
    QPointer<QWidget> row = window->chat_panel().rows().begin()->second;

    window->chat_panel().clear_chat();
    QVBoxLayout* layout = window->widgets().chat_layout;
    ASSERT_EQ(layout->count(), 1);
    EXPECT_NE(layout->itemAt(0)->spacerItem(), nullptr);
    EXPECT_TRUE(window->chat_panel().bubbles().empty());
    EXPECT_TRUE(window->chat_panel().rows().empty());
    EXPECT_TRUE(window->chat_panel().chat_search_matches().empty());
    EXPECT_EQ(window->chat_panel().chat_search_index(), -1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(row.isNull());

    // Loading again after a clear builds the rows anew.
    window->load_dialog_history();
    settle();
    expect_consistent(*window);
    EXPECT_TRUE(seen(bubble_of(*window, window->chat_panel().transcript().utterances.back().id)));
}

}  // namespace
}  // namespace tindrel::ui::testing
