/*
 * Swaps the default word at the start of a stored speaker name for its translation.
 */
#include "ui/chat/speaker_names.h"

#include "ui/internal/qt_text.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view DEFAULT_SPEAKER_WORD = "Собеседник";

}  // namespace

QString localized_speaker_name(std::string_view name, const Translate& translate) {
    const std::string_view prefix = DEFAULT_SPEAKER_WORD;
    // The length test comes first, so the index of the underscore is in range; the default word
    // alone is not translated.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '_') {
        return internal::qt_text(name);
    }
    const QString word = translate ? translate(DEFAULT_SPEAKER_WORD) : internal::qt_text(DEFAULT_SPEAKER_WORD);
    return word + internal::qt_text(name.substr(prefix.size()));
}

}  // namespace tindrel::ui
