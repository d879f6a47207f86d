#pragma once

// How the chat and the speakers table show a stored speaker name.

#include <functional>
#include <string_view>

#include <QString>

namespace tindrel::ui {

// An interface text in the interface language (the window's translator), or unchanged.
using Translate = std::function<QString(std::string_view)>;

// The store's default names ("Собеседник_" and the speaker's id) show the translated word
// "Собеседник", the underscore and the rest unchanged; any other name is shown as stored.
QString localized_speaker_name(std::string_view name, const Translate& translate);

}  // namespace tindrel::ui
