#pragma once

// The widget makers the window's layout uses: texts are authored in Russian and translated later
// by the translation walk.

#include <string_view>

#include <initializer_list>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace tindrel::ui::internal {

QPushButton* make_button(QWidget* parent, std::string_view text, std::string_view object_name = {},
                         std::string_view tool_tip = {});

// Labels may show outside texts (names, messages): they are never read as markup.
QLabel* make_label(QWidget* parent, std::string_view text, std::string_view object_name = {},
                   bool wrap = false);

// Range 0..100, value 0, the given format text, which the bar shows exactly as written.
QProgressBar* make_progress(QWidget* parent, std::string_view object_name, std::string_view format);

// A vertical layout installed on `owner`, with the same margin on every side.
QVBoxLayout* make_column(QWidget* owner, int margin, int spacing);

// A row of widgets sharing its width equally.
QHBoxLayout* make_equal_row(int spacing, std::initializer_list<QWidget*> widgets);

}  // namespace tindrel::ui::internal
