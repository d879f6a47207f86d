// The wrapped text of bubbles and popups on the X server: the height a width needs, asked for at
// any width, and the text always shown at the width it has; selecting and copying its text.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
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
        // The same content again (the search marking it as it is) keeps the selection.
        text.set_content(each.content, each.format);
        EXPECT_EQ(text_of(text.selectedText()), "бета") << each.name;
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

// The context menu copies what is selected, or first selects everything; it lives while it is open.
TEST(WrappedText, TheContextMenuCopiesTheSelectionAndSelectsEverything) {
    Shown shown(qt_text("альфа бета"), Qt::PlainText);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.holder));
    WrappedText& text = *shown.text;
    const auto open_menu = [&] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, after(text, qt_text("аль")),
                                text.mapToGlobal(after(text, qt_text("аль"))));
        QApplication::sendEvent(&text, &event);
        QMenu* menu = text.findChild<QMenu*>();
        EXPECT_NE(menu, nullptr);
        if (menu != nullptr) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }));
        }
        return menu;
    };
    const auto entries = [](const QMenu& menu) {
        std::vector<QAction*> found;
        for (QAction* action : menu.actions()) {
            if (!action->isSeparator()) found.push_back(action);
        }
        return found;
    };

    QMenu* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    std::vector<QAction*> actions = entries(*menu);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_FALSE(actions[0]->isEnabled());  // nothing to copy yet
    EXPECT_TRUE(actions[1]->isEnabled());
    actions[1]->trigger();
    menu->close();
    EXPECT_EQ(text_of(text.selectedText()), "альфа бета");
    ASSERT_TRUE(QTest::qWaitFor([&] { return text.findChild<QMenu*>() == nullptr; }));

    QApplication::clipboard()->clear();
    menu = open_menu();
    ASSERT_NE(menu, nullptr);
    actions = entries(*menu);
    ASSERT_TRUE(actions[0]->isEnabled());
    actions[0]->trigger();
    EXPECT_EQ(text_of(QApplication::clipboard()->text()), "альфа бета");
    menu->close();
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
    QContextMenuEvent menu(QContextMenuEvent::Mouse, after(text, qt_text("аль")),
                           text.mapToGlobal(after(text, qt_text("аль"))));
    QApplication::sendEvent(&text, &menu);
    EXPECT_FALSE(menu.isAccepted());
    EXPECT_EQ(text.findChild<QMenu*>(), nullptr);

    text.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QTest::mouseDClick(&text, Qt::LeftButton, Qt::NoModifier, after(text, qt_text("аль")));
    EXPECT_EQ(text_of(text.selectedText()), "альфа");
}

}  // namespace
}  // namespace tindrel::ui::testing

namespace tindrel::ui::testing {
namespace {

// Assistive technology reads the characters without markup, and follows a new text.
TEST(WrappedText, AssistiveTechnologyReadsItsCharacters) {
    WrappedText text;
    text.set_content(qt_text("<b>Привет</b>, мир &amp; <i>всё</i>"), Qt::RichText);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&text);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::StaticText);
    EXPECT_EQ(face->text(QAccessible::Name), qt_text("Привет, мир & всё"));
    text.setText(qt_text("другой текст"));
    EXPECT_EQ(face->text(QAccessible::Name), qt_text("другой текст"));
}

}  // namespace
}  // namespace tindrel::ui::testing
