#include "audio/internal/quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tindrel::audio::internal {

QuietStderr::QuietStderr() {
    std::fflush(stderr);
    saved_ = core::UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    const core::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // Without either descriptor the noise goes where it always went; nothing else breaks.
    if (!saved_ || !null || ::dup2(null.get(), STDERR_FILENO) < 0) saved_.reset();
}

QuietStderr::~QuietStderr() {
    if (!saved_) return;
    std::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
}

}  // namespace tindrel::audio::internal
