/*
 * Drives modal dialogs from inside their own event loop. A repeating timer looks for the active
 * modal dialog, records what it shows before anything is changed, and then runs the next queued
 * action on it. The actions are closures that find child widgets by type or text and send them
 * input; where a needed widget is missing, most report a failure and reject the dialog so the
 * blocked caller can return. Leftover actions and surplus popups are reported when the answering
 * object is destroyed, so its scope must enclose the calls that open the popups.
 */
#include "popup_answers.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextDocument>

#include "ui/internal/wrapped_text.h"

namespace tindrel::ui::testing {

namespace {

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Runs before the action, so the line edit's text and selection are those the popup opened with,
// not what the test types later.
SeenPopup describe(QDialog& dialog) {
    SeenPopup seen;
    seen.title = utf8(dialog.windowTitle());
    seen.style_sheet = utf8(dialog.styleSheet());
    seen.width = dialog.width();
    seen.height = dialog.height();
    // Message texts are wrapping text widgets; other popups may carry plain labels.
    const auto note_label = [&seen](const auto& label) {
        seen.labels.push_back(utf8(label.text()));
        seen.widest_label = std::max(seen.widest_label, label.width());
        // Starts true and is only ever narrowed, so a single label that is rich text or not
        // selectable by mouse turns it false for the whole popup.
        seen.labels_plain_and_selectable = seen.labels_plain_and_selectable &&
                                           label.textFormat() == Qt::PlainText &&
                                           (label.textInteractionFlags() & Qt::TextSelectableByMouse);
    };
    for (QWidget* widget : dialog.findChildren<QWidget*>()) {
        if (const auto* label = qobject_cast<QLabel*>(widget)) note_label(*label);
        if (const auto* text = qobject_cast<internal::WrappedText*>(widget)) {
            note_label(*text);
            // One pixel of slack covers fractional layout sizes: a document 40.6 high is cut to 40
            // and still fits a widget 39 high, since 39 + 1 >= 40.
            seen.texts_fit = seen.texts_fit &&
                             text->document()->idealWidth() <= text->contentsRect().width() + 1.0 &&
                             text->height() + 1 >= static_cast<int>(text->document()->size().height());
        }
    }
    if (auto* box = dialog.findChild<QDialogButtonBox*>()) {
        QList<QAbstractButton*> buttons = box->buttons();
        // Left to right, as they stand on the screen.
        std::ranges::sort(buttons, {}, [](QAbstractButton* b) { return b->mapToGlobal(QPoint(0, 0)).x(); });
        for (QAbstractButton* button : buttons) seen.buttons.push_back(utf8(button->text()));
    }
    if (auto* line = dialog.findChild<QLineEdit*>()) {
        seen.line_text = utf8(line->text());
        // An empty field also counts as fully selected, because both strings are then empty.
        seen.line_fully_selected = line->selectedText() == line->text();
    }
    if (auto* combo = dialog.findChild<QComboBox*>()) {
        for (int i = 0; i < combo->count(); ++i) seen.combo_items.push_back(utf8(combo->itemText(i)));
    }
    return seen;
}

// The text must match exactly, in the language the popup is shown in. The first match is clicked
// and the search ends there, since the click may close the dialog.
void click_button(QDialog& dialog, const std::string& text) {
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        if (utf8(button->text()) == text) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }
    ADD_FAILURE() << "the popup has no button \"" << text << "\"";
    dialog.reject();
}

}  // namespace

// The closure owns its text, because it runs later, from the timer, when the caller's string may
// be gone.
PopupAction press(std::string button_text) {
    return [text = std::move(button_text)](QDialog& dialog) { click_button(dialog, text); };
}

PopupAction type_and_press(std::string text, std::string button_text) {
    return [text = std::move(text), button = std::move(button_text)](QDialog& dialog) {
        auto* line = dialog.findChild<QLineEdit*>();
        if (line == nullptr) {
            ADD_FAILURE() << "the popup has no line edit";
            dialog.reject();
            return;
        }
        // What was there goes first, as a user clears the field before typing.
        line->selectAll();
        QTest::keyClick(line, Qt::Key_Delete);
        // One key press per character; QTest's own typing knows only ASCII keys.
        for (const char32_t code_point : QString::fromStdString(text).toUcs4()) {
            // The character travels as the event's text, so no key code is needed. A code point
            // above U+FFFF becomes two UTF-16 units but still arrives in one press.
            QTest::sendKeyEvent(QTest::Click, line, Qt::Key_unknown, QString::fromUcs4(&code_point, 1),
                                Qt::NoModifier);
        }
        click_button(dialog, button);
    };
}

PopupAction choose_and_press(int combo_index, std::string button_text) {
    return [combo_index, button = std::move(button_text)](QDialog& dialog) {
        if (auto* combo = dialog.findChild<QComboBox*>()) combo->setCurrentIndex(combo_index);
        click_button(dialog, button);
    };
}

PopupAction press_escape() {
    return [](QDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); };
}

PopupAction press_return() {
    return [](QDialog& dialog) {
        // With no focused child the dialog itself receives the key.
        QWidget* focused = dialog.focusWidget();
        QTest::keyClick(focused != nullptr ? focused : &dialog, Qt::Key_Return);
    };
}

PopupAction close_popup() {
    return [](QDialog& dialog) { dialog.close(); };
}

PopupAction choose_path(std::string path) {
    return [path = std::move(path)](QDialog& dialog) {
        auto* chooser = qobject_cast<QFileDialog*>(&dialog);
        if (chooser == nullptr) {
            ADD_FAILURE() << "the open popup is not a file chooser";
            dialog.reject();
            return;
        }
        auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
        if (name != nullptr) name->setText(QString::fromStdString(path));
        else chooser->selectFile(QString::fromStdString(path));
        // Called through the QDialog reference because QFileDialog declares its override
        // protected; virtual dispatch still reaches it.
        dialog.accept();  // QFileDialog::accept, which reads the typed name
    };
}

// Must exist before the call that opens a popup: that call blocks, and only the timer firing in
// the popup's event loop can answer it.
PopupAnswers::PopupAnswers(std::vector<PopupAction> actions) : actions_(std::move(actions)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

PopupAnswers::~PopupAnswers() {
    timer_.stop();
    EXPECT_EQ(next_action_, actions_.size()) << "fewer popups opened than the test answers";
    EXPECT_EQ(unexpected_, 0) << "more popups opened than the test answers";
}

// With several popups the test fails but the first message is still returned; with none, or no
// label, the result is empty.
std::string PopupAnswers::only_message() const {
    EXPECT_EQ(seen_.size(), 1U);
    if (seen_.empty() || seen_.front().labels.empty()) return {};
    return seen_.front().labels.front();
}

void PopupAnswers::poll() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible() || dialog == answered_.data()) return;
    // Set before the action runs, since an action may spin the event loop and let the timer fire
    // again on the same dialog. The QPointer clears itself when the dialog is destroyed, so a
    // later dialog at the same address is not mistaken for it.
    answered_ = dialog;
    seen_.push_back(describe(*dialog));
    if (next_action_ < actions_.size()) {
        // The index advances before the action is called, so a popup opened from within it takes
        // the following action.
        actions_[next_action_++](*dialog);
        return;
    }
    ++unexpected_;
    QTest::keyClick(dialog, Qt::Key_Escape);
}

}  // namespace tindrel::ui::testing
