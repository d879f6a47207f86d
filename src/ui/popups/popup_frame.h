#pragma once

// The frame every popup of the program is built on, with or without the main window: a modal
// dialog in the window's theme, a column layout, plain-text message labels, button boxes and the
// fitting of the dialog to its content.

#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include <QDialogButtonBox>

class QDialog;
class QString;
class QVBoxLayout;
class QWidget;

namespace tindrel::ui::internal {
class WrappedText;
}

namespace tindrel::ui::popups {

// A modal dialog over `parent` (none: the popup stands alone) titled with the program's name, at
// least POPUP_MIN_WIDTH wide, whose style sheet is `window_style_sheet` followed by
// POPUP_MESSAGE_STYLE.
std::unique_ptr<QDialog> make_frame(QWidget* parent, const QString& window_style_sheet);
QVBoxLayout* make_layout(QDialog& dialog);
// Messages carry outside texts (titles, error messages): shown as plain text, selectable, 360 to
// 560 pixels wide, wrapped between words and inside a word too long for a line.
internal::WrappedText* make_message_label(std::string_view message);
// Buttons of the given kinds and texts; accepting ones accept the dialog, refusing ones reject it.
QDialogButtonBox* add_buttons(
    QDialog& dialog, QVBoxLayout& layout,
    std::initializer_list<std::pair<QDialogButtonBox::StandardButton, std::string_view>> buttons);
// The larger of POPUP_MIN_WIDTH and the dialog's size-hint width, at its size-hint height.
void fit_to_content(QDialog& dialog);

}  // namespace tindrel::ui::popups
