#pragma once

// The recognition jobs this test program serves to the window's transcription services: the
// program's own, with every import unit (a turn, a whole file, a file in chunks) passing the gate
// of support/recognition_gate.h first and decoding on one thread (ggml's worker threads wait for
// each other by spinning, which a machine busy with the rest of the suite turns into minutes).

#include "recognition/recognition_worker_jobs.h"

namespace tindrel::ui::testing {

recognition::RecognitionJobFunctions gated_recognition_job_functions();

}  // namespace tindrel::ui::testing
