#pragma once

// A stand-in download that the acquisition test program serves as a worker job beside the real
// one. It runs the real worker body around a script read from the request's destination folder:
//
//   script.json   {"plain": [STEP...], "forced": [STEP...]}   (the steps for force_http false /
//                                                             true; "forced" defaults to "plain")
//   runs.jsonl    one line per start: {"pid", "force_http", "route_hint", "token"}
//
// Steps, in order:
//   {"progress": {FIELDS}}         a progress record (job id and kind from the request; stage
//                                  "downloading" unless given); with "repeat": N it is
//                                  sent N times, "every_ms" apart, its downloaded_bytes
//                                  growing by "bytes_step" each time
//   {"message": {...}}             a message sent as it is, past the worker body
//   {"wait_for_file": NAME}        until NAME appears in the destination; cancellable
//   {"sleep_ms": N}                cancellable; with "ignore_cancel": true it is not
//   {"exit": CODE}                 the process ends at once with that code
//   {"fail": TEXT}                 the download fails with that text
//   {"cancelled": TEXT}            the download ends as cancelled with that text
//   {"result": {FIELDS}}           the download's result (the default one when the steps end)

namespace tindrel::testing {

inline constexpr const char* SCRIPTED_DOWNLOAD_JOB = "scripted_download";
inline constexpr const char* DOWNLOAD_SCRIPT_FILE = "script.json";
inline constexpr const char* DOWNLOAD_RUNS_FILE = "runs.jsonl";

}  // namespace tindrel::testing
