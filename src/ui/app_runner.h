#pragma once

namespace tindrel::ui {

// Creates the Qt application, the store and the main window, and runs the event loop.
int run(int argc, char** argv);

}  // namespace tindrel::ui
