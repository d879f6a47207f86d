// The text of a dialog's row in the list.
#include <string>

#include "core/local_time.h"
#include "ui/internal/qt_text.h"
#include "ui/dialogs/dialog_list_panel.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view UTTERANCES_FRAGMENT = " фраз";  // one word form for every count
constexpr std::string_view SEPARATOR = " · ";
constexpr const char* LATEST_TIME_FORMAT = "%d.%m %H:%M";

// The title on one line: each line break (of any kind, a CR LF pair as one) becomes a blank, so
// the count and date keep the item's second line.
QString one_line(const QString& title) {
    QString line;
    line.reserve(title.size());
    for (qsizetype i = 0; i < title.size(); ++i) {
        const char16_t c = title[i].unicode();
        const bool breaks = c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == u'\u0085' ||
                            c == u'\u2028' || c == u'\u2029';
        if (!breaks) {
            line += title[i];
            continue;
        }
        if (c == u'\r' && i + 1 < title.size() && title[i + 1] == u'\n') ++i;
        line += u' ';
    }
    return line;
}

}  // namespace

QString DialogListPanel::dialog_label(const core::DialogSummary& dialog) const {
    // The count and its word are translated as one text, so the translation may place the word.
    std::string counts =
        context_.translator.text(std::to_string(dialog.utterance_count) + std::string(UTTERANCES_FRAGMENT));
    if (dialog.last_utterance_at) {
        counts += SEPARATOR;
        counts += core::local_time_text(*dialog.last_utterance_at, LATEST_TIME_FORMAT);
    }
    return one_line(internal::qt_text(dialog.title)) + u'\n' + internal::qt_text(counts);
}

}  // namespace tindrel::ui
