#pragma once

#include "core/worker/job_registry.h"

namespace tindrel::selftest {

// The worker kind that serves the self-test's jobs.
inline constexpr const char* SELF_TEST_WORKER_KIND = "self-test";

// The job the self-test's "spawn" check runs in a fresh worker process: returns "spawn:" followed
// by args["argument"].
inline constexpr const char* SPAWN_PROBE_JOB = "self_test_spawn_probe";

// The job of the "qt" check: brings Qt up and loads the icon args["icon"] in a fresh worker
// process, since Qt ends the process it cannot start in. Each message Qt gives meanwhile (but
// debug ones) is sent as an event {"qt_message": TEXT}; a fatal one is sent the same way before the worker ends with
// status 1.
inline constexpr const char* QT_PROBE_JOB = "self_test_qt_probe";
inline constexpr const char* QT_MESSAGE_EVENT = "qt_message";

// The job of the "ctranslate2_cuda_runtime" check: loads cuBLAS (args "library" and, on Windows,
// "search_folder"), counts the engine's CUDA devices and lists device 0's compute types, in a
// fresh worker as a recognition worker would; answers the check's detail.
inline constexpr const char* CUDA_PROBE_JOB = "self_test_cuda_probe";

// The llama.cpp check of a "cuda" build in a fresh worker (args "declared_accelerator", "frozen",
// "platform", optionally "library_folder"); answers the check's detail.
inline constexpr const char* LLAMA_PROBE_JOB = "self_test_llama_probe";

void register_self_test_jobs(core::worker::JobRegistry& registry);

}  // namespace tindrel::selftest
