#pragma once

// A benchmark aid of the window (tools/bench-chat-search), beside TINDREL_BENCH_OPEN_DIALOG: with
// TINDREL_BENCH_CLOSE_SERVICES set to a model hub's address, the program starts what a recording
// and a model download leave running at a close: capture on the window's audio backend (both
// sides, the default devices) and a download of "bench/close" file "model.bin" into the data
// folder's "bench-close". Once the capture has handed frames of both sides to its segmenters and
// the download has received bytes, it writes one JSON line to standard output:
//   {"window_id": <X window id>, "capture_frames": <n>, "downloaded_bytes": <n>,
//    "download_worker_pid": <pid>}
// The close then finds both running. Without the variable nothing changes.

namespace tindrel::ui {

class MainWindow;

void install_close_services_benchmark(MainWindow& window);

}  // namespace tindrel::ui
