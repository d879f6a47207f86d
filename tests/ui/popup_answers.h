#pragma once

// Answers the window's popups from a test: while a PopupAnswers lives, every modal popup that
// opens is noted (what it shows) and answered with the next of its actions, as a user would.

#include <functional>
#include <string>
#include <vector>

#include <QPointer>
#include <QTimer>

class QDialog;
class QWidget;

namespace tindrel::ui::testing {

// What an open popup showed.
struct SeenPopup {
    std::string title;
    std::string style_sheet;
    std::vector<std::string> labels;  // label texts, in layout order
    bool labels_plain_and_selectable = true;
    std::vector<std::string> buttons;  // button texts, in the order the popup shows them
    std::string line_text;             // the line edit's text, when it has one
    bool line_fully_selected = false;
    std::vector<std::string> combo_items;
    int width = 0;
    int height = 0;
    int widest_label = 0;
    // Every wrapping message text shows all its lines within its own width and height.
    bool texts_fit = true;
};

// One answer: what the user does in the open popup.
using PopupAction = std::function<void(QDialog&)>;

PopupAction press(std::string button_text);
// Clears the line edit, types `text`, presses the button.
PopupAction type_and_press(std::string text, std::string button_text);
PopupAction choose_and_press(int combo_index, std::string button_text);
PopupAction press_escape();
// Return, on whatever has the keyboard focus once the popup is open.
PopupAction press_return();
PopupAction close_popup();  // the window's close button
// In Qt's own file or folder chooser: names `path` and accepts it, as a user typing it would.
PopupAction choose_path(std::string path);

class PopupAnswers {
public:
    // A popup beyond the given actions is closed with Escape and fails the test, which never
    // hangs on it; so does an action left over.
    explicit PopupAnswers(std::vector<PopupAction> actions = {});
    ~PopupAnswers();
    PopupAnswers(const PopupAnswers&) = delete;
    PopupAnswers& operator=(const PopupAnswers&) = delete;

    const std::vector<SeenPopup>& seen() const { return seen_; }
    // The message of the only popup seen; fails the test when there was not exactly one.
    std::string only_message() const;

private:
    void poll();

    std::vector<PopupAction> actions_;
    std::size_t next_action_ = 0;
    std::vector<SeenPopup> seen_;
    int unexpected_ = 0;
    QPointer<QWidget> answered_;
    QTimer timer_;
};

}  // namespace tindrel::ui::testing
