/*
 * Supplies the pieces of a modal popup and sizes the finished dialog. A caller makes the frame,
 * puts the column layout on it, adds labels and buttons to that column, and fits the dialog last,
 * because the fitting measures what the layout holds by then. The caller owns the frame through
 * the unique_ptr.
 */
#include "ui/popups/popup_frame.h"

#include <algorithm>

#include <QDialog>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/constants.h"
#include "ui/internal/qt_text.h"
#include "ui/internal/widget_factory.h"
#include "ui/internal/wrapped_text.h"
#include "ui/window_constants.h"

namespace tindrel::ui::popups {

using internal::qt_text;

namespace {

constexpr int POPUP_MARGIN = 18;
constexpr int POPUP_SPACING = 14;
// The message's width, as POPUP_MESSAGE_STYLE gives a label's.
constexpr int MESSAGE_MIN_WIDTH = 360;
constexpr int MESSAGE_MAX_WIDTH = 560;

}  // namespace

std::unique_ptr<QDialog> make_frame(QWidget* parent, const QString& window_style_sheet) {
    auto dialog = std::make_unique<QDialog>(parent);
    dialog->setWindowTitle(qt_text(core::APP_NAME));
    dialog->setModal(true);
    dialog->setMinimumWidth(POPUP_MIN_WIDTH);
    // The popup rules follow the window's, so where two rules of equal weight clash the popup's
    // win.
    dialog->setStyleSheet(window_style_sheet + qt_text(POPUP_MESSAGE_STYLE));
    return dialog;
}

QVBoxLayout* make_layout(QDialog& dialog) {
    return internal::make_column(&dialog, POPUP_MARGIN, POPUP_SPACING);
}

internal::WrappedText* make_message_label(std::string_view message) {
    // Created without a parent: the dialog owns the label only once the caller adds it to the
    // dialog's layout.
    auto* label = new internal::WrappedText;
    label->setObjectName(QStringLiteral("popupMessage"));
    label->setMinimumWidth(MESSAGE_MIN_WIDTH);
    label->setMaximumWidth(MESSAGE_MAX_WIDTH);
    label->set_content(qt_text(message), Qt::PlainText);
    return label;
}

QDialogButtonBox* add_buttons(
    QDialog& dialog, QVBoxLayout& layout,
    std::initializer_list<std::pair<QDialogButtonBox::StandardButton, std::string_view>> buttons) {
    auto* box = new QDialogButtonBox(&dialog);
    // The standard kind gives the button its role, and setText changes only the caption. Ok and
    // Yes therefore emit accepted, Cancel and No emit rejected, whatever they are labelled.
    for (const auto& [kind, text] : buttons) box->addButton(kind)->setText(qt_text(text));
    QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout.addWidget(box);
    return box;
}

void fit_to_content(QDialog& dialog) {
    // Applies pending layout changes first, so that the hint below counts texts changed since the
    // widgets were added.
    if (QLayout* layout = dialog.layout()) layout->activate();
    dialog.adjustSize();
    const QSize hint = dialog.sizeHint();
    dialog.resize(std::max(POPUP_MIN_WIDTH, hint.width()), hint.height());
}

}  // namespace tindrel::ui::popups
