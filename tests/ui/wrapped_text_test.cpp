// The wrapped text of bubbles and popups on the X server: the height a width needs, asked for at
// any width, and the text always shown at the width it has.
#include <QApplication>
#include <QTest>
#include <QTextDocument>

#include <cmath>
#include <string>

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
           text.viewport()->height();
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return text.document()->textWidth() == text.viewport()->width(); }));
    EXPECT_EQ(text.size(), QSize(300, own_height));
    EXPECT_LE(text.document()->idealWidth(), text.viewport()->width() + 1.0);
    EXPECT_EQ(static_cast<int>(std::ceil(text.document()->size().height())), text.viewport()->height());

    EXPECT_EQ(shown_height(text, 150), narrow);
    EXPECT_EQ(shown_height(text, 450), wide);
    EXPECT_EQ(text.document()->textWidth(), text.viewport()->width());

    // Another text: no height of the old one is kept.
    text.set_content(words(200), Qt::PlainText);
    EXPECT_LT(text.heightForWidth(450), wide);
    EXPECT_EQ(shown_height(text, 450), text.heightForWidth(450));
}

}  // namespace
}  // namespace tindrel::ui::testing
