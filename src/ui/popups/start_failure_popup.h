#pragma once

// A failure of the window's start (the store cannot open its database, say), shown before any
// window exists: a user who started the program from the desktop menu sees no standard error.

#include <filesystem>
#include <string_view>

namespace tindrel::ui {

// The program's own error popup, alone on the screen, in the theme and interface language of the
// settings file: that the program could not start, `message` as plain text, the data directory,
// and to fix the cause and start again; one "OK" button. Returns when it is closed, at once on a
// platform without a screen ("offscreen", "minimal"). Never throws: the failure it tells of is
// what the caller goes on with.
void show_start_failure(std::string_view message, const std::filesystem::path& data_dir) noexcept;

}  // namespace tindrel::ui
