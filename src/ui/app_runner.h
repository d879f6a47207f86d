#pragma once

namespace tindrel::ui {

// Creates the Qt application, the one store, the platform's audio backend and the main window,
// shows the window and runs the event loop; returns the loop's exit code. Only argv[0] reaches
// Qt: the command line has been read already.
int run(int argc, char** argv);

}  // namespace tindrel::ui
