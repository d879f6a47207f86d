#pragma once

// The recognition workers of a benchmark program, which serves its own transcription service:
// the program's jobs, and a way to run them with another decoding-thread count than the
// service's share (TINDREL_BENCH_DECODE_THREADS, read in the worker), for figures of how it was
// before the cores were shared.

#include <cstdlib>
#include <string>

#include "core/worker/job_registry.h"
#include "recognition/recognition_worker_jobs.h"

namespace tindrel::bench {

inline constexpr const char* DECODE_THREADS_OVERRIDE_ENV = "TINDREL_BENCH_DECODE_THREADS";

inline void register_bench_recognition_jobs(core::worker::JobRegistry& registry) {
    recognition::RecognitionJobFunctions functions = recognition::recognition_job_functions();
    const char* forced = std::getenv(DECODE_THREADS_OVERRIDE_ENV);
    if (forced != nullptr && *forced != '\0') {
        const int threads = std::stoi(forced);
        functions.transcribe_turn = [turn = functions.transcribe_turn, threads](
                                        const core::SpeakerTurn& unit, const recognition::TurnJobPlace& place,
                                        const recognition::RecognitionJobContext& context) {
            recognition::RecognitionJobContext forced_context = context;
            forced_context.decode_threads = threads;
            return turn(unit, place, forced_context);
        };
    }
    recognition::register_recognition_jobs(registry, functions);
}

}  // namespace tindrel::bench
