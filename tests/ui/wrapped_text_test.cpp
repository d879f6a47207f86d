// The wrapped text of bubbles and popups on the X server: the height a width needs, asked for at
// any width, and the text always shown at the width it has.
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>
#include <string>
#include <vector>

#include "ui/internal/qt_text.h"
#include "ui/internal/wrapped_text.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using internal::qt_text;
using internal::WrappedText;

QString words(std::size_t characters) {
    std::string text;
    while (text.size() < characters) text += "слово ";
    return qt_text(text + std::string(300, 'w'));
}

// The height the text takes when it is shown at `width`, with what its frame takes.
int shown_height(WrappedText& text, int width) {
    text.resize(width, text.heightForWidth(width));
    QApplication::processEvents();
    return static_cast<int>(std::ceil(text.document()->size().height())) + text.height() -
           text.contentsRect().height();
}

// Heights asked for at other widths (as a layout does while it weighs sizes) lay the text out at
// those widths; it must still be shown wrapped at its own width, and each height must be the one
// the text takes when shown at that width.
TEST(WrappedText, HeightsForOtherWidthsLeaveTheTextShownAtItsOwnWidth) {
    WrappedText text;
    text.set_content(words(6000), Qt::PlainText);
    text.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&text));
    const int own_height = shown_height(text, 300);

    const int narrow = text.heightForWidth(150);
    const int wide = text.heightForWidth(450);
    EXPECT_GT(narrow, own_height);
    EXPECT_LT(wide, own_height);
    EXPECT_EQ(text.heightForWidth(300), own_height);
    ASSERT_TRUE(QTest::qWaitFor([&] { return text.document()->textWidth() == text.contentsRect().width(); }));
    EXPECT_EQ(text.size(), QSize(300, own_height));
    EXPECT_LE(text.document()->idealWidth(), text.contentsRect().width() + 1.0);
    EXPECT_EQ(static_cast<int>(std::ceil(text.document()->size().height())), text.contentsRect().height());

    EXPECT_EQ(shown_height(text, 150), narrow);
    EXPECT_EQ(shown_height(text, 450), wide);
    EXPECT_EQ(text.document()->textWidth(), text.contentsRect().width());

    // Another text: no height of the old one is kept.
    text.set_content(words(200), Qt::PlainText);
    EXPECT_LT(text.heightForWidth(450), wide);
    EXPECT_EQ(shown_height(text, 450), text.heightForWidth(450));
}

// The middle of the line between the characters before and after `prefix` of a one-line text.
QPoint after(const WrappedText& text, const QString& prefix) {
    return {text.contentsRect().left() + QFontMetrics(text.font()).horizontalAdvance(prefix),
            text.contentsRect().top() + QFontMetrics(text.font()).height() / 2};
}

struct Shown {
    QWidget holder;
    WrappedText* text = nullptr;

    Shown(const QString& content, Qt::TextFormat format) {
        auto* layout = new QVBoxLayout(&holder);
        text = new WrappedText;
        text->set_content(content, format);
        layout->addWidget(text);
        holder.resize(400, 100);
        holder.show();
        holder.activateWindow();
    }
};

// What the mouse selects is what is copied: plain characters, whatever marks the text shows
// (a search's marks are markup), line breaks as line feeds.
TEST(WrappedText, TheMouseSelectsAndTheCopyKeysCopyThePlainCharacters) {
    struct Case {
        const char* name;
        QString content;
        Qt::TextFormat format;
    };
    const std::vector<Case> cases = {
        {"plain", qt_text("альфа бета гамма\nвторая"), Qt::PlainText},
        {"marked", qt_text("альфа <span style=\"background-color:#fde047;\">бета</span> гамма<br>вторая"),
         Qt::RichText},
    };
    for (const Case& each : cases) {
        Shown shown(each.content, each.format);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.holder));
        WrappedText& text = *shown.text;
        QApplication::clipboard()->clear();

        QTest::mousePress(&text, Qt::LeftButton, Qt::NoModifier, after(text, qt_text("альфа ")));
        QTest::mouseMove(&text, after(text, qt_text("альфа бе")));
        QTest::mouseMove(&text, after(text, qt_text("альфа бета")));
        QTest::mouseRelease(&text, Qt::LeftButton, Qt::NoModifier, after(text, qt_text("альфа бета")));
        EXPECT_EQ(text_of(text.selectedText()), "бета") << each.name;
        EXPECT_TRUE(text.hasFocus()) << each.name;
        QTest::keySequence(&text, QKeySequence::Copy);
        EXPECT_EQ(text_of(QApplication::clipboard()->text()), "бета") << each.name;

        QTest::keySequence(&text, QKeySequence::SelectAll);
        QTest::keySequence(&text, QKeySequence::Copy);
        EXPECT_EQ(text_of(QApplication::clipboard()->text()), "альфа бета гамма\nвторая") << each.name;

        // Shift extends the selection from where it began.
        QTest::mouseClick(&text, Qt::LeftButton, Qt::NoModifier, after(text, qt_text("аль")));
        EXPECT_EQ(text_of(text.selectedText()), "") << each.name;
        QTest::mouseClick(&text, Qt::LeftButton, Qt::ShiftModifier, after(text, qt_text("альфа бе")));
        EXPECT_EQ(text_of(text.selectedText()), "фа бе") << each.name;

        QTest::mouseDClick(&text, Qt::LeftButton, Qt::NoModifier, after(text, qt_text("альфа бета га")));
        EXPECT_EQ(text_of(text.selectedText()), "гамма") << each.name;

        // Another text: nothing of it is selected.
        text.set_content(qt_text("новый текст"), Qt::PlainText);
        EXPECT_EQ(text_of(text.selectedText()), "") << each.name;
        QTest::keySequence(&text, QKeySequence::Copy);
        EXPECT_EQ(text_of(QApplication::clipboard()->text()), "альфа бета гамма\nвторая") << each.name;
    }
}

// A text that takes no interaction selects nothing and leaves the mouse and keys to what holds it.
TEST(WrappedText, WithoutInteractionNothingIsSelectedAndTheEventsGoOn) {
    Shown shown(qt_text("альфа бета"), Qt::PlainText);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.holder));
    WrappedText& text = *shown.text;
    text.setTextInteractionFlags(Qt::NoTextInteraction);
    QTest::mousePress(&text, Qt::LeftButton, Qt::NoModifier, after(text, qt_text("")));
    QTest::mouseMove(&text, after(text, qt_text("альфа")));
    QTest::mouseRelease(&text, Qt::LeftButton, Qt::NoModifier, after(text, qt_text("альфа")));
    EXPECT_EQ(text_of(text.selectedText()), "");
    EXPECT_FALSE(text.hasFocus());

    QKeyEvent select_all(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    QApplication::sendEvent(&text, &select_all);
    EXPECT_FALSE(select_all.isAccepted());
    EXPECT_EQ(text_of(text.selectedText()), "");

    text.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QTest::mouseDClick(&text, Qt::LeftButton, Qt::NoModifier, after(text, qt_text("аль")));
    EXPECT_EQ(text_of(text.selectedText()), "альфа");
}

}  // namespace
}  // namespace tindrel::ui::testing
