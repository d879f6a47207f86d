// The window's messages, questions and one-line prompts, all on the popup frame: texts and
// button labels are authored in Russian and translated with the rest of the popup when it opens.
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/internal/qt_text.h"
#include "ui/internal/wrapped_text.h"
#include "ui/main_window.h"
#include "ui/popups/popup_frame.h"

namespace tindrel::ui {

using internal::qt_text;
using internal::std_text;
using popups::add_buttons;

namespace {

constexpr std::string_view OK_TEXT = "OK";
constexpr std::string_view YES_TEXT = "Да";
constexpr std::string_view NO_TEXT = "Нет";
constexpr std::string_view CANCEL_TEXT = "Отмена";

}  // namespace

void MainWindow::show_info(std::string_view message) {
    show_message(PopupIcon::information, message);
}

void MainWindow::show_warning(std::string_view message) {
    show_message(PopupIcon::warning, message);
}

void MainWindow::show_critical(std::string_view message) {
    show_message(PopupIcon::critical, message);
}

void MainWindow::show_message(PopupIcon /*icon: the popups look the same for every kind*/,
                              std::string_view message) {
    const std::unique_ptr<QDialog> dialog = make_popup_dialog();
    QVBoxLayout* layout = make_popup_layout(*dialog);
    layout->addWidget(make_popup_label(message), 1);
    add_buttons(*dialog, *layout, {{QDialogButtonBox::Ok, OK_TEXT}});
    exec_popup(*dialog);
}

bool MainWindow::confirm(std::string_view message) {
    const std::unique_ptr<QDialog> dialog = make_popup_dialog();
    QVBoxLayout* layout = make_popup_layout(*dialog);
    layout->addWidget(make_popup_label(message), 1);
    QDialogButtonBox* box =
        add_buttons(*dialog, *layout, {{QDialogButtonBox::Yes, YES_TEXT}, {QDialogButtonBox::No, NO_TEXT}});
    // A question may be destructive: Return (and the focus when it opens) answers "Нет".
    QPushButton* no = box->button(QDialogButtonBox::No);
    no->setDefault(true);
    no->setFocus();
    return exec_popup(*dialog) == QDialog::Accepted;
}

PopupAnswer MainWindow::get_text(std::string_view label, std::string_view text) {
    const std::unique_ptr<QDialog> dialog = make_popup_dialog();
    QVBoxLayout* layout = make_popup_layout(*dialog);
    layout->addWidget(make_popup_label(label));
    auto* line = new QLineEdit(qt_text(text), dialog.get());
    line->selectAll();
    layout->addWidget(line);
    add_buttons(*dialog, *layout, {{QDialogButtonBox::Ok, OK_TEXT}, {QDialogButtonBox::Cancel, CANCEL_TEXT}});
    const bool accepted = exec_popup(*dialog) == QDialog::Accepted;
    return PopupAnswer{.text = std_text(line->text()), .accepted = accepted};
}

PopupAnswer MainWindow::get_item(std::string_view label, const std::vector<std::string>& choices) {
    const std::unique_ptr<QDialog> dialog = make_popup_dialog();
    QVBoxLayout* layout = make_popup_layout(*dialog);
    layout->addWidget(make_popup_label(label));
    auto* combo = new QComboBox(dialog.get());
    combo->setEditable(false);
    // Shown translated; the authored choice rides along, so callers compare with their own texts.
    for (const std::string& choice : choices) combo->addItem(t(choice), qt_text(choice));
    layout->addWidget(combo);
    add_buttons(*dialog, *layout, {{QDialogButtonBox::Ok, OK_TEXT}, {QDialogButtonBox::Cancel, CANCEL_TEXT}});
    const bool accepted = exec_popup(*dialog) == QDialog::Accepted;
    return PopupAnswer{.text = std_text(combo->currentData().toString()), .accepted = accepted};
}

}  // namespace tindrel::ui
