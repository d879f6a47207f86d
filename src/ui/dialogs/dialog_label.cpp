// The text of a dialog's row in the list.
#include <string>

#include "core/local_time.h"
#include "ui/internal/qt_text.h"
#include "ui/main_window.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view UTTERANCES_FRAGMENT = " фраз";  // one word form for every count
constexpr std::string_view SEPARATOR = " · ";
constexpr const char* LATEST_TIME_FORMAT = "%d.%m %H:%M";

}  // namespace

QString MainWindow::dialog_label(const core::DialogSummary& dialog) const {
    // The count and its word are translated as one text, so the translation may place the word.
    std::string counts =
        translator_.text(std::to_string(dialog.utterance_count) + std::string(UTTERANCES_FRAGMENT));
    if (dialog.last_utterance_at) {
        counts += SEPARATOR;
        counts += core::local_time_text(*dialog.last_utterance_at, LATEST_TIME_FORMAT);
    }
    return internal::qt_text(dialog.title + "\n" + counts);
}

}  // namespace tindrel::ui
