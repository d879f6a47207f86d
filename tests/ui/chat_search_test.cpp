// The chat search in the real window over a real store: what it counts, marks and steps to.
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QRegularExpression>

#include <string>
#include <tuple>
#include <vector>

#include "ui/chat/bubble.h"
#include "ui/internal/qt_text.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

// Each test stores a dialog, opens it in a window, puts a query into the search field and compares
// three views of the result: the panel's list of matches, the counter label and the coloured marks
// in the bubbles' HTML. store_texts has to run before shown_window, since it sets the dialog that
// the window opens. The long dialogs add the link between search and scrolling, where only the
// rows near the viewport exist as widgets and a jump has to build its target. Except where
// building without events is the point, events are run after a query is entered, before the
// results are read.
constexpr double BASE_TIME = 1'700'000'000.0;
// Orange marks the active match and yellow the others, so the number of orange marks shows whether
// exactly one match is active.
constexpr const char* ORANGE = "#fb923c";
constexpr const char* YELLOW = "#fde047";

// Holds the id of the dialog under test and the helpers that fill it, open it and read the search
// back.
class ChatSearch : public WindowTest {
protected:
    // A dialog of one remote utterance per text, 3 s apart; its ids in order.
    std::vector<std::int64_t> store_texts(const std::vector<std::string>& texts) {
        // Every call makes a new dialog and points dialog_ at it, so a test that loops over cases
        // searches only the texts of the current case.
        dialog_ = repository().create_dialog("Созвон").id;
        std::vector<core::TranscriptionResult> batch;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            core::TranscriptionResult made;
            made.source = core::Source::remote;
            // Start times rise with the index, which keeps the chat's order the same as the order
            // of `texts`. The utterance at index 2 starts 6 s after BASE_TIME, ends at 7 s and is
            // recognised at 7.5 s.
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

    // Shows the window at a fixed size before opening the dialog, because the rows that get built
    // depend on the viewport's height.
    std::unique_ptr<MainWindow> shown_window() {
        auto window = build_window();
        show_at(*window, 1100, 700);
        window->open_dialog_in_chat(dialog_);
        settle();
        return window;
    }

    // Replaces the whole query at once, as a paste would, then lets pending events run so that the
    // counter and marks can be read.
    static void type(MainWindow& window, const QString& query) {
        window.widgets().chat_search_input->setText(query);
        settle();
    }

    static std::string counter(const MainWindow& window) {
        return text_of(window.widgets().chat_search_count_label->text());
    }

    // How many occurrences the built bubbles mark in `color`.
    static int marks(const MainWindow& window, const char* color) {
        // Counts the colour in the label's HTML, where each mark names it once. Matches in rows
        // that are not built are missing from the sum, so it equals the number of matches only in
        // short dialogs.
        int count = 0;
        for (const auto& [id, bubble] : window.chat_panel().bubbles()) {
            count += static_cast<int>(bubble->text_label()->text().count(QLatin1String(color)));
        }
        return count;
    }

    std::int64_t dialog_ = 0;
};

// QString indexes UTF-16 units while matches count code points, so the text is cut in UTF-32. In
// "😀😀 договор" the word starts at code point 3 but at UTF-16 index 5.
QString code_points(const QString& text, std::int64_t start, std::int64_t end) {
    const std::u32string points = text.toStdU32String();
    return QString::fromStdU32String(points.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

// The marked rich text with its marks taken out and its references read back.
QString unmarked(QString html) {
    // Only the spans of the marks can match here, since any "<" in the utterance itself is escaped
    // at this point.
    html.remove(QRegularExpression(QStringLiteral("<span style=\"[^\"]*\">")));
    html.remove(QStringLiteral("</span>"));
    html.replace(QStringLiteral("<br>"), QStringLiteral("\n"));
    // "&amp;" has to be replaced last. An utterance holding a literal "&lt;" is escaped to
    // "&amp;lt;"; with the ampersand first, that would become "&lt;" and then wrongly "<".
    for (const auto& [reference, character] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                                {"&#x27;", "'"}, {"&amp;", "&"}}) {
        html.replace(QLatin1String(reference), QLatin1String(character));
    }
    return html;
}

// The matches are offsets in code points of the utterance's own text, also where lower-casing
// changes a letter's length; the counter, the active match and the one orange mark agree with them.
TEST_F(ChatSearch, MatchesAreOffsetsInTheOriginalTextAndTheActiveOneIsTheOnlyOrangeMark) {
    struct Case {
        std::string text;
        std::string query;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        std::string active_shows;  // the text inside the orange mark
    };
    // The first cases shift if offsets are taken from a converted text: each "İ" lower-cases to
    // two code points, so "договор" would start at 21 and not 19, and folding "ẞ" and "ß" to "ss"
    // would move "STRASSE" from 12 to 14. Emoji count as one each, and a combining accent counts
    // on its own. "aaaa" shows that matches do not overlap: {0, 2} and {2, 4}, without {1, 3}.
    const std::vector<Case> cases{
        {"İstanbul ve İzmir: договор", "договор", {{19, 26}}, "договор"},
        {"ẞ ist groß, STRASSE", "strasse", {{12, 19}}, "STRASSE"},
        {"😀😀 договор 😀", "договор", {{3, 10}}, "договор"},
        {"e\u0301te\u0301 договор", "договор", {{6, 13}}, "договор"},
        {"АБ аб", "аб", {{0, 2}, {3, 5}}, "АБ"},
        {"aaaa", "aa", {{0, 2}, {2, 4}}, "aa"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.text + " / " + each.query);
        const std::vector<std::int64_t> ids = store_texts({each.text});
        const auto window = shown_window();
        type(*window, internal::qt_text(each.query));
        std::vector<ChatSearchMatch> expected;
        for (const auto& [start, end] : each.ranges) expected.push_back({ids.front(), start, end});
        EXPECT_EQ(window->chat_panel().chat_search_matches(), expected);
        EXPECT_EQ(counter(*window), "1/" + std::to_string(expected.size()));
        EXPECT_EQ(marks(*window, ORANGE), 1);
        // All matches but the active one are yellow: "aaaa" has two matches, so one orange mark
        // and one yellow.
        EXPECT_EQ(marks(*window, YELLOW), static_cast<int>(expected.size()) - 1);
        const QString html = window->chat_panel().bubbles().at(ids.front())->text_label()->text();
        // This is the end of the opening tag of the orange mark; what lies between it and the next
        // "</span>" is the text shown as active.
        const QString orange_span = QStringLiteral("%1;color:#111827;border-radius:3px;\">").arg(ORANGE);
        const qsizetype at = html.indexOf(orange_span);
        ASSERT_GE(at, 0);
        const qsizetype from = at + orange_span.size();
        EXPECT_EQ(text_of(html.mid(from, html.indexOf(QStringLiteral("</span>"), from) - from)), each.active_shows);
        // Cutting the original text at the reported offsets must give the same words as the orange
        // mark, which ties the match list to what is drawn.
        const QString original = internal::qt_text(each.text);
        EXPECT_EQ(text_of(code_points(original, expected.front().start, expected.front().end)), each.active_shows);
    }
}

// An empty utterance shows a placeholder, which holds no text of it: never a match, never marked.
TEST_F(ChatSearch, ThePlaceholderOfAnEmptyUtteranceIsNoMatch) {
    // These three dots are real text and must be found, unlike the identical dots drawn for the
    // empty utterance below.
    std::vector<std::int64_t> ids = store_texts({"первая..."});
    // An empty result (a recogniser that heard nothing) is stored as one.
    core::TranscriptionResult nothing;
    nothing.source = core::Source::remote;
    nothing.started_at = BASE_TIME + 10.0;
    nothing.ended_at = BASE_TIME + 11.0;
    nothing.recognized_at = BASE_TIME + 12.0;
    ids.push_back(repository().insert(nothing, dialog_).id);
    const auto window = shown_window();
    type(*window, QStringLiteral("..."));
    // Counting the placeholder too would give "1/2".
    EXPECT_EQ(counter(*window), "1/1");
    EXPECT_EQ(window->chat_panel().chat_search_matches().front().utterance_id, ids[0]);
    const Bubble* empty = window->chat_panel().bubbles().at(ids[1]);
    EXPECT_EQ(empty->text_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(text_of(empty->text_label()->text()), "...");
    EXPECT_EQ(marks(*window, ORANGE), 1);
}

TEST_F(ChatSearch, StepsWrapBothWaysAndTheControlsFollowTheMatches) {
    // The matches in order are {0, 7} and {10, 17} in the first utterance and {0, 7} in the third;
    // the second has none and is stepped over.
    const std::vector<std::int64_t> ids = store_texts({"договор и договор", "ничего", "Договор"});
    const auto window = shown_window();
    const WindowWidgets& w = window->widgets();
    EXPECT_EQ(counter(*window), "0/0");
    EXPECT_FALSE(w.chat_search_next_button->isEnabled());
    EXPECT_FALSE(w.chat_search_previous_button->isEnabled());
    EXPECT_EQ(w.chat_search_input->property("searchState").toString(), QString());

    type(*window, QStringLiteral("договор"));
    EXPECT_EQ(counter(*window), "1/3");
    EXPECT_TRUE(w.chat_search_next_button->isEnabled());
    // value() throws when no match is active, so a lost match fails the test at once.
    const auto active = [&] { return window->chat_panel().active_chat_search_match().value(); };
    // Enter in the search field steps forward, as the next button does.
    QTest::keyClick(w.chat_search_input, Qt::Key_Return);
    EXPECT_EQ(active(), (ChatSearchMatch{ids[0], 10, 17}));
    QTest::mouseClick(w.chat_search_next_button, Qt::LeftButton);
    EXPECT_EQ(active(), (ChatSearchMatch{ids[2], 0, 7}));
    EXPECT_EQ(counter(*window), "3/3");
    // From the last match, next goes round to the first; the previous click after it goes back
    // round to the last.
    QTest::mouseClick(w.chat_search_next_button, Qt::LeftButton);
    EXPECT_EQ(counter(*window), "1/3");
    QTest::mouseClick(w.chat_search_previous_button, Qt::LeftButton);
    EXPECT_EQ(active(), (ChatSearchMatch{ids[2], 0, 7}));
    EXPECT_EQ(marks(*window, ORANGE), 1);

    // Only the first "договор" is followed by a blank; the other two end their utterances.
    type(*window, QStringLiteral("договор "));
    EXPECT_EQ(counter(*window), "1/1") << "the blank is part of the query";
    type(*window, QStringLiteral("xyzzy"));
    EXPECT_EQ(counter(*window), "0/0");
    EXPECT_FALSE(w.chat_search_next_button->isEnabled());
    EXPECT_EQ(w.chat_search_input->property("searchState").toString(), QStringLiteral("miss"));
    EXPECT_EQ(marks(*window, ORANGE) + marks(*window, YELLOW), 0);
    // Clearing the query also clears the "miss" state: an empty query is no failed search.
    type(*window, QString());
    EXPECT_EQ(w.chat_search_input->property("searchState").toString(), QString());
}

// Live results arriving during a search do not move the user's place; a query survives a change of
// dialog and is applied to the newly opened one.
TEST_F(ChatSearch, AnUtteranceAddedBeforeTheActiveMatchKeepsItActive) {
    const std::vector<std::int64_t> ids = store_texts({"договор один", "договор два"});
    const auto window = shown_window();
    type(*window, QStringLiteral("договор"));
    QTest::keyClick(window->widgets().chat_search_input, Qt::Key_Return);
    ASSERT_EQ(counter(*window), "2/2");

    // It starts 10 s before the first stored utterance, so its match goes to the front of the
    // list.
    core::TranscriptionResult earlier;
    earlier.source = core::Source::self;
    earlier.started_at = BASE_TIME - 10.0;
    earlier.ended_at = BASE_TIME - 9.0;
    earlier.recognized_at = BASE_TIME - 8.0;
    earlier.text = "сначала договор";
    // The utterance is stored first, because the panel is handed the stored record with its id.
    window->chat_panel().show_stored_utterance(repository().insert(earlier, dialog_));
    // The active match has to be followed by its identity and not by its position: keeping
    // position 2 would show "2/3" and move the mark to the first stored utterance.
    EXPECT_EQ(counter(*window), "3/3");
    EXPECT_EQ(window->chat_panel().active_chat_search_match(), (ChatSearchMatch{ids[1], 0, 7}));
    EXPECT_EQ(marks(*window, ORANGE), 1);
}

// Stepping to a match whose row is not built builds it, in view, marked; rows built later by
// scrolling show the current marks too.
TEST_F(ChatSearch, SteppingToAnUnbuiltRowBuildsItInViewWithItsMark) {
    std::vector<std::string> texts(3000, "обычная реплика");
    texts.front() = "первый договор";
    texts[1500] = "средний договор";
    const std::vector<std::int64_t> ids = store_texts(texts);
    const auto window = shown_window();
    // The dialog opens away from its first row, which makes the first match a real jump.
    ASSERT_FALSE(window->chat_panel().bubbles().contains(ids.front()));
    type(*window, QStringLiteral("договор"));
    ASSERT_EQ(counter(*window), "1/2");
    // True only if the whole row lies inside the viewport. at() throws for a row that is not
    // built, so each use comes after a check that it exists.
    const auto in_view = [&](std::int64_t id) {
        const QWidget* row = window->chat_panel().rows().at(id);
        QScrollArea* area = window->widgets().scroll_area;
        const QPoint top = row->mapTo(area->viewport(), QPoint(0, 0));
        return top.y() >= 0 && top.y() + row->height() <= area->viewport()->height();
    };
    ASSERT_TRUE(window->chat_panel().bubbles().contains(ids.front()));
    EXPECT_TRUE(in_view(ids.front()));
    QTest::mouseClick(window->widgets().chat_search_next_button, Qt::LeftButton);
    settle();
    ASSERT_TRUE(window->chat_panel().bubbles().contains(ids[1500]));
    EXPECT_TRUE(in_view(ids[1500]));
    // The bubble did not exist when the query was entered, so its mark had to be applied as it was
    // built.
    EXPECT_TRUE(window->chat_panel().bubbles().at(ids[1500])->text_label()->text().contains(ORANGE));
    EXPECT_FALSE(window->chat_panel().bubbles().contains(ids.front())) << "rows far behind are dropped";
}

// A jump builds the screen it lands on at once and the rows a screen above and below it soon
// after, so scrolling on from a match finds bubbles there.
TEST_F(ChatSearch, AJumpToAFarMatchFillsTheScreensAroundItSoonAfter) {
    std::vector<std::string> texts(3000, "обычная реплика");
    texts[1500] = "средний договор";
    const std::vector<std::int64_t> ids = store_texts(texts);
    const auto window = shown_window();
    QScrollArea* area = window->widgets().scroll_area;
    const int height = area->viewport()->height();
    // Sets the text directly and not through type(), whose settle() would run events and hide
    // whether the row was built within the call itself.
    window->widgets().chat_search_input->setText(QStringLiteral("договор"));
    ASSERT_TRUE(window->chat_panel().rows().contains(ids[1500])) << "the match's row is built before any event";
    // Gives the vertical extent of the built rows relative to the viewport's top. Rows above the
    // screen have negative positions; starting both bounds at 0 means they can only widen.
    const auto reach = [&] {
        int top = 0;
        int bottom = 0;
        for (const auto& [id, row] : window->chat_panel().rows()) {
            const QPoint at = row->mapTo(area->viewport(), QPoint(0, 0));
            top = std::min(top, at.y());
            bottom = std::max(bottom, at.y() + row->height());
        }
        return std::pair{top, bottom};
    };
    QElapsedTimer clock;
    clock.start();
    // Waits until rows reach three quarters of a screen beyond both edges: with a viewport 400
    // high, up to -300 and down to 700. The 5 s limit ends the wait, and the checks after it then
    // name the side that is short.
    while (!(reach().first <= -height * 3 / 4 && reach().second >= height * 7 / 4) && clock.elapsed() < 5000) {
        QTest::qWait(10);
    }
    EXPECT_LE(reach().first, -height * 3 / 4) << "rows above the screen";
    EXPECT_GE(reach().second, height * 7 / 4) << "rows below the screen";
}

TEST_F(ChatSearch, QueriesAreLiteralAndNeverMarkOutsideTheText) {
    const std::vector<std::int64_t> ids = store_texts({"<b>жирный</b> &amp; текст", "e\u0301", "   "});
    const auto window = shown_window();
    // "<b>" does not match "</b>", and the lone accent is found in the second utterance although
    // it combines with the letter before it. Two blanks match once in three, because the one left
    // over is too short for a second match.
    const std::vector<std::tuple<QString, std::string>> cases{
        {QStringLiteral("<b>"), "1/1"},
        {QStringLiteral("&amp;"), "1/1"},
        {QString::fromUtf8("\u0301"), "1/1"},
        {QStringLiteral("  "), "1/1"},
        {QString(10'000, QLatin1Char('x')), "0/0"},
    };
    for (const auto& [query, count] : cases) {
        // Shortened so that the query of 10'000 letters does not flood a failure message.
        SCOPED_TRACE(text_of(query.left(20)));
        type(*window, query);
        EXPECT_EQ(counter(*window), count);
        // The marked text, unescaped, is the bubble's own text again.
        for (const std::int64_t id : ids) {
            const Bubble* bubble = window->chat_panel().bubbles().at(id);
            // Bubbles without a match stay plain text and have no marks to take out.
            if (bubble->text_label()->textFormat() == Qt::RichText) {
                EXPECT_EQ(text_of(unmarked(bubble->text_label()->text())), bubble->utterance().text);
            }
        }
    }
}

}  // namespace
}  // namespace tindrel::ui::testing
