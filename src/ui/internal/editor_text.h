#pragma once

// The text of a plain-text editor, exactly, both ways.

#include <string>

class QPlainTextEdit;
class QString;

namespace tindrel::ui::internal {

// The editor's text exactly as it stands. toPlainText would turn no-break spaces into blanks and
// line and paragraph separators into line feeds, so an untouched text could read as changed and a
// save would change what the user never touched; the raw text keeps every character, and its
// block separators (one per line break) become the line feeds they stand for.
std::string exact_editor_text(const QPlainTextEdit& editor);

// Replaces the editor's text, its signals blocked, with the cursor kept where it was (within the
// new text): a save must not send the cursor of a user who goes on typing to the start.
void replace_editor_text(QPlainTextEdit& editor, const QString& text);

}  // namespace tindrel::ui::internal
