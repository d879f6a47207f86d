#pragma once

// Points file descriptor 2 at /dev/null for the life of the object and puts it back after.
// ONNX Runtime writes harmless start-up noise there (operator schema errors of the packaged
// build, processor probe messages) that must not reach the user's terminal. Everything the
// process writes to stderr meanwhile is lost, so hold it only around the noisy calls.

#include "core/child_process.h"

namespace tindrel::audio::internal {

class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    core::UniqueFd saved_;
};

}  // namespace tindrel::audio::internal
