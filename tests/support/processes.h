#pragma once

#include <sys/types.h>

namespace tindrel::testing {

// True once nothing with this id runs any more (zombies count as gone: they run nothing).
bool process_gone(pid_t pid);
// Waits, bounded (about 20 s), until the process is gone; false when it still runs.
bool wait_until_gone(pid_t pid);

}  // namespace tindrel::testing
