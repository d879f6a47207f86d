/*
 * Reads a plain-text editor from its raw document text, and writes one back silently with its
 * cursor held in range.
 */
#include "ui/internal/editor_text.h"

#include <algorithm>

#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>

#include "ui/internal/qt_text.h"

namespace tindrel::ui::internal {

std::string exact_editor_text(const QPlainTextEdit& editor) {
    QString text = editor.document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return std_text(text);
}

void replace_editor_text(QPlainTextEdit& editor, const QString& text) {
    const QSignalBlocker blocker(&editor);
    const int position = editor.textCursor().position();
    editor.setPlainText(text);
    QTextCursor cursor = editor.textCursor();
    // characterCount() includes the closing block separator: a cursor at 10 over the new text
    // "abc" lands at min(10, 4 - 1) = 3.
    cursor.setPosition(std::min(position, editor.document()->characterCount() - 1));
    editor.setTextCursor(cursor);
}

}  // namespace tindrel::ui::internal
