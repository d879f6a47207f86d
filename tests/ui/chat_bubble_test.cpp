// One chat bubble on the X server: its header line, its text as plain text whatever it holds,
// the marked search occurrences, and the switch to its inline editor and back.
#include <QApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include <string>
#include <vector>

#include "ui/chat/bubble.h"
#include "ui/internal/qt_text.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using internal::qt_text;

// Single bubbles are built here straight from a core::Utterance, with no window or store behind
// them, and are read through the label, editor and button accessors. Tests that depend on
// visibility, layout or mouse clicks show the bubble and wait until it is exposed; the others read
// a widget that was never shown. The same utterance object feeds both sides: the label shows its
// text at once, the editor receives it when an edit begins, and apply_utterance replaces it.
// Button clicks are observed through callbacks that write to a vector.
const Translate english = [](std::string_view text) {
    if (text == "Я") return QStringLiteral("Me");
    if (text == "Собеседник") return QStringLiteral("Speaker");
    return qt_text(text);
};

// The fixed id 41 comes back in the edit callback's record, "edit 41". Tests that need another
// language or a speaker overwrite the fields on the returned value.
core::Utterance utterance(core::Source source, std::string text) {
    core::Utterance result;
    result.id = 41;
    result.source = source;
    // The fraction .75 checks that the header cuts the time down to its whole second: the expected
    // clock is built from 1'700'000'000, so rounding up would show one second too many.
    result.started_at = 1'700'000'000.75;
    result.text = std::move(text);
    result.language = "ru";
    return result;
}

// Formats in the machine's local time zone, so the expected header is right wherever the tests
// run.
std::string clock_of(double seconds) {
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).toString("HH:mm:ss").toStdString();
}

TEST(ChatBubble, HeaderNamesWhoWhenAndTheLanguageAsPlainText) {
    const std::string time = clock_of(1'700'000'000);
    struct Case {
        core::Source source;
        std::optional<std::string> speaker;
        std::optional<std::string> language;
        std::string meta;
        const char* object_name;
    };
    // An absent speaker falls back to the translated name of the source. For "Собеседник_12" the
    // bubble has to translate the word apart from its number, since `english` knows only the bare
    // word and would return the whole label unchanged. An empty language counts as none and must
    // leave no trailing separator. The last case holds markup in both fields, which has to appear
    // literally.
    const std::vector<Case> cases{
        {core::Source::self, std::nullopt, "ru", "Me · " + time + " · ru", "selfBubble"},
        {core::Source::remote, std::nullopt, "en", "Speaker · " + time + " · en", "remoteBubble"},
        {core::Source::remote, "Собеседник_12", std::nullopt, "Speaker_12 · " + time, "remoteBubble"},
        {core::Source::remote, "Анна", "", "Анна · " + time, "remoteBubble"},
        {core::Source::remote, "<b>Анна</b>", "<i>de</i>", "<b>Анна</b> · " + time + " · <i>de</i>",
         "remoteBubble"},
    };
    for (const Case& each : cases) {
        core::Utterance shown = utterance(each.source, "Текст");
        shown.speaker_display_name = each.speaker;
        shown.language = each.language;
        const Bubble bubble(shown, english);
        EXPECT_EQ(text_of(bubble.meta_label()->text()), each.meta);
        EXPECT_EQ(bubble.meta_label()->textFormat(), Qt::PlainText);
        EXPECT_EQ(bubble.meta_label()->objectName(), "bubbleMeta");
        EXPECT_EQ(bubble.objectName(), each.object_name);
        EXPECT_EQ(bubble.maximumWidth(), 560);
    }
}

TEST(ChatBubble, TextShowsAsTypedAndTheSearchMarksStayEscaped) {
    Bubble bubble(utterance(core::Source::self, "<b>x</b> & <i>аб</i>\nАБ"));
    auto* label = bubble.text_label();
    EXPECT_EQ(label->objectName(), "bubbleText");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(text_of(label->text()), "<b>x</b> & <i>аб</i>\nАБ");
    EXPECT_TRUE(label->wordWrap());
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);

    // The second argument is where the active occurrence starts, counted in characters of the
    // utterance's text and not of the escaped HTML. Here "аб" begins at 14 and "АБ" at 21, so the
    // first gets the yellow mark and the second the orange one.
    bubble.set_search_highlight(qt_text("аб"), 21);
    EXPECT_EQ(label->textFormat(), Qt::RichText);
    const std::string html = text_of(label->text());
    // Once the label is rich text, the utterance's own tags must be escaped or Qt would render
    // them as formatting.
    EXPECT_NE(html.find("&lt;b&gt;x&lt;/b&gt; &amp; &lt;i&gt;"), std::string::npos) << html;
    // The line break has to become <br>, because rich text would fold a bare newline into a space.
    EXPECT_NE(html.find("#fde047;color:#111827;border-radius:3px;\">аб</span>&lt;/i&gt;<br>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("#fb923c;color:#111827;border-radius:3px;\">АБ</span>"), std::string::npos) << html;
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);

    // No occurrence, or no query: back to the plain text.
    for (const char* query : {"нет", ""}) {
        // Marks are set first on each pass so that the next call has something to remove;
        // otherwise a label that was plain all along would pass.
        bubble.set_search_highlight(qt_text("аб"));
        bubble.set_search_highlight(qt_text(query));
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << query;
        EXPECT_EQ(text_of(label->text()), "<b>x</b> & <i>аб</i>\nАБ") << query;
    }
    core::Utterance saved = bubble.utterance();
    saved.text = "<u>новое</u>";
    // The new text holds no "аб", so applying it while marks are shown has to drop the rich text
    // as well as replace the words.
    bubble.set_search_highlight(qt_text("аб"));
    bubble.apply_utterance(saved);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(text_of(label->text()), "<u>новое</u>");
    bubble.begin_edit();
    EXPECT_EQ(text_of(bubble.text_edit()->toPlainText()), "<u>новое</u>");
}

// A word longer than a line (a link, a run of letters) wraps inside the bubble, as words do.
TEST(ChatBubble, AWordTooLongForALineWrapsInsideTheBubble) {
    // size() counts UTF-8 bytes: "слово " takes 11, so the loop stops after 273 words, at 3003
    // bytes.
    std::string words;
    while (words.size() < 3000) words += "слово ";
    for (const std::string& text : {std::string(3000, 'w'), std::string(3000, 'x') + " " + words}) {
        Bubble bubble(utterance(core::Source::remote, text));
        bubble.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&bubble));
        // The chat's layout gives a bubble the height its width needs, as here.
        ASSERT_TRUE(bubble.hasHeightForWidth());
        // No layout manages this top-level bubble, so the height has to be set by hand from the
        // width it already has.
        bubble.resize(bubble.width(), bubble.heightForWidth(bubble.width()));
        // Lets the resize reach the label before its geometry is read.
        QApplication::processEvents();
        const internal::WrappedText* label = bubble.text_label();
        EXPECT_LE(bubble.width(), 560);
        EXPECT_LE(label->geometry().right(), bubble.contentsRect().right());
        // Every line fits the text's width, and the text's height holds every line.
        EXPECT_LE(label->document()->idealWidth(), label->contentsRect().width() + 1.0);
        EXPECT_GE(label->height(), static_cast<int>(label->document()->size().height()));
        // Proves the text really broke into many lines; a label that kept one line would stay far
        // below this height.
        EXPECT_GT(label->height(), 20 * QFontMetrics(label->font()).height());
        // Wrapping is a matter of display only and must not put break characters into the text.
        EXPECT_EQ(text_of(label->toPlainText()), text);
    }
}

// The dots are a placeholder, no text of the utterance: a search never marks them.
TEST(ChatBubble, EmptyTextShowsDotsUnmarkedAndTheEditorStaysEmpty) {
    Bubble bubble(utterance(core::Source::remote, ""));
    EXPECT_EQ(text_of(bubble.text_label()->text()), "...");
    EXPECT_EQ(text_of(bubble.text_edit()->toPlainText()), "");
    // A search over the label's text would find "." in the placeholder, and offset 0 would even
    // make the first one active.
    bubble.set_search_highlight(qt_text("."), 0);
    EXPECT_EQ(bubble.text_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(text_of(bubble.text_label()->text()), "...");
}

TEST(ChatBubble, EditButtonsSwapTheTextForTheEditorAndCallBack) {
    std::vector<std::string> calls;
    // The callbacks are given in the order edit, save, cancel. They capture `calls` by reference,
    // which is declared before the bubble and so outlives it.
    Bubble::Callbacks callbacks{
        [&](std::int64_t id) { calls.push_back("edit " + std::to_string(id)); },
        [&] { calls.push_back("save"); },
        [&] { calls.push_back("cancel"); },
    };
    Bubble bubble(utterance(core::Source::self, "Было"), english, std::move(callbacks));
    bubble.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bubble));
    struct Button {
        QPushButton* button;
        const char* glyph;
        const char* object_name;
        const char* tool_tip;
        const char* accessible_name;
    };
    for (const Button& each : std::vector<Button>{
             {bubble.edit_button(), "✎", "bubbleEditButton", "Редактировать реплику",
              "Редактировать реплику"},
             {bubble.save_button(), "💾", "bubbleSaveButton", "Сохранить · Ctrl+S", "Сохранить реплику"},
             {bubble.cancel_edit_button(), "×", "bubbleCancelEditButton", "Выйти из редактирования",
              "Выйти из редактирования"}}) {
        EXPECT_EQ(text_of(each.button->text()), each.glyph);
        EXPECT_EQ(each.button->objectName(), each.object_name);
        EXPECT_EQ(each.button->size(), QSize(30, 26));
        EXPECT_EQ(text_of(each.button->toolTip()), each.tool_tip);
        EXPECT_EQ(text_of(each.button->accessibleName()), each.accessible_name);
    }
    // isVisible() is true only when the ancestors are shown too, so these checks mean something
    // only after the window has been exposed.
    EXPECT_TRUE(bubble.edit_button()->isVisible());
    EXPECT_FALSE(bubble.save_button()->isVisible());
    EXPECT_FALSE(bubble.cancel_edit_button()->isVisible());
    EXPECT_FALSE(bubble.text_edit()->isVisible());
    EXPECT_EQ(bubble.text_edit()->objectName(), "bubbleTextEdit");
    EXPECT_EQ(bubble.text_edit()->property("editing").toBool(), true);
    EXPECT_EQ(bubble.text_edit()->minimumHeight(), 76);
    EXPECT_EQ(bubble.text_edit()->maximumHeight(), 220);

    // Leftover text in the closed editor must not survive: begin_edit fills it again from the
    // utterance, hence "Было" below.
    bubble.text_edit()->setPlainText("мусор");
    bubble.begin_edit();
    EXPECT_EQ(text_of(bubble.text_edit()->toPlainText()), "Было");
    EXPECT_TRUE(bubble.text_edit()->textCursor().hasSelection());
    EXPECT_TRUE(bubble.text_edit()->isVisible());
    EXPECT_FALSE(bubble.text_label()->isVisible());
    EXPECT_FALSE(bubble.edit_button()->isVisible());
    EXPECT_TRUE(bubble.save_button()->isVisible());
    EXPECT_TRUE(bubble.cancel_edit_button()->isVisible());

    QTest::mouseClick(bubble.save_button(), Qt::LeftButton);
    QTest::mouseClick(bubble.cancel_edit_button(), Qt::LeftButton);
    bubble.text_edit()->setPlainText("Стало");
    // end_edit only swaps the widgets back. It leaves the editor's content as it was, so a changed
    // text reaches the bubble through apply_utterance.
    bubble.end_edit();
    EXPECT_EQ(text_of(bubble.text_edit()->toPlainText()), "Стало");
    EXPECT_FALSE(bubble.text_edit()->isVisible());
    EXPECT_TRUE(bubble.text_label()->isVisible());
    EXPECT_TRUE(bubble.edit_button()->isVisible());
    EXPECT_FALSE(bubble.save_button()->isVisible());
    QTest::mouseClick(bubble.edit_button(), Qt::LeftButton);
    EXPECT_EQ(calls, (std::vector<std::string>{"save", "cancel", "edit 41"}));
}

// The editor is filled only when an edit begins, so what it gets then must be the text to the
// last character, however long, and a version applied meanwhile.
TEST(ChatBubble, AnEditGetsTheExactTextOfTheLatestVersion) {
    // The lines carry what a conversion could alter: tabs, double and trailing blanks, a literal
    // "&amp;", tags, and an emoji that takes two UTF-16 units.
    std::string text;
    for (int line = 0; text.size() < 200'000; ++line) {
        text += "Строка " + std::to_string(line) + ":\t<b>x</b> &amp; 🙂  two  spaces \n";
    }
    // Ending without a newline exposes a line break added at the end of the text.
    text += "конец без перевода строки";
    Bubble bubble(utterance(core::Source::remote, text));
    bubble.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bubble));
    bubble.begin_edit();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 200'000 bytes
    // each.
    EXPECT_TRUE(text_of(bubble.text_edit()->toPlainText()) == text);
    // The whole text is selected when an edit begins. Only sizes are compared, because
    // selectedText() returns U+2029 in place of each newline; that is one unit for one, so the
    // lengths still agree.
    EXPECT_EQ(bubble.text_edit()->textCursor().selectedText().size(), qt_text(text).size());

    // A new version while the editor is open shows in it; one while it is closed, at the next edit.
    core::Utterance version = bubble.utterance();
    version.text = "вторая версия";
    bubble.apply_utterance(version);
    EXPECT_EQ(text_of(bubble.text_edit()->toPlainText()), "вторая версия");
    bubble.end_edit();
    // This version arrives with the editor closed, so the next begin_edit has to take it and not
    // the text of the previous edit.
    version.text = text + "\nтретья";
    bubble.apply_utterance(version);
    bubble.begin_edit();
    EXPECT_TRUE(text_of(bubble.text_edit()->toPlainText()) == version.text);
    EXPECT_TRUE(text_of(bubble.text_label()->text()) == version.text);
}

TEST(ChatBubble, MissingCallbacksLeaveTheButtonsIdle) {
    Bubble bubble(utterance(core::Source::self, "Текст"));
    bubble.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bubble));
    // The edit button only reports the click; opening the editor is left to whoever receives the
    // callback. With none set, the click must do nothing.
    QTest::mouseClick(bubble.edit_button(), Qt::LeftButton);
    EXPECT_FALSE(bubble.text_edit()->isVisible());
}

}  // namespace
}  // namespace tindrel::ui::testing
