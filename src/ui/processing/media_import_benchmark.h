#pragma once

// A benchmark aid of the window (tools/bench-import-window), beside TINDREL_BENCH_OPEN_DIALOG and
// TINDREL_BENCH_CLOSE_SERVICES. With TINDREL_BENCH_IMPORT_MEDIA set to a media file or folder, once
// the window runs the program calls the Recognize button's slot and answers its prompts as a user
// would: "Файл" or "Папка", the path in Qt's own chooser, a dialog per file (with
// TINDREL_BENCH_IMPORT_ONE_DIALOG=1 one for the folder), the automatic stream plan (with
// TINDREL_BENCH_IMPORT_PLANS=all every stream as its own dialog), "Да" to loading the file model,
// and OK to any other popup, whose text goes to standard error. With TINDREL_BENCH_IMPORT_AUDIO_DIR
// set to a folder, each file's extracted audio is linked (or copied) there before recognition
// starts, so that it outlives the import. It writes one JSON line to standard output for each
// analysis and each unit handed to recognition:
//   {"analysis": {"name", "analysis_s", "audio_s", "turns", "audio_path"}}
//   {"unit": {"job_id", "turn_index", "mode", "sample_rate", "audio_path", "start_s", "end_s"}}
// (times in seconds; audio_path is the kept copy, or null without the folder or without turns;
// a unit submitted again after a memory failure is written again), and once the import has
// finished and its popups are answered, the figures, after which it closes the window:
//   {"import_s" (the slot's call to the finish), "analysis_s" (every analysis, submission to
//    result), "files", "turns", "warnings", "failed_turns", "failures" (texts of failed files),
//    "target_workers", "oom_events", "stopped", "final_status"}
// Without TINDREL_BENCH_IMPORT_MEDIA nothing changes.

namespace tindrel::ui {

class MainWindow;

void install_media_import_benchmark(MainWindow& window);

}  // namespace tindrel::ui
