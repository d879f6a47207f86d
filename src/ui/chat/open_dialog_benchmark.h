#pragma once

// A benchmark aid of the window (tools/bench-window). With TINDREL_BENCH_OPEN_DIALOG set to a
// dialog id, once the window has first painted the program opens that dialog in the chat, and
// when the bubble of its last utterance has painted it writes one JSON line to standard output:
//   {"window_painted_at_unix_ns": <wall clock of the window's first paint>, "open_dialog_s": <s>}
// Without the variable nothing changes.

namespace tindrel::ui {

class MainWindow;

void install_open_dialog_benchmark(MainWindow& window);

}  // namespace tindrel::ui
