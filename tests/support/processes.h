#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tindrel::testing {

// True once nothing with this id runs any more (zombies count as gone: they run nothing).
bool process_gone(pid_t pid);
// Waits, bounded (about 20 s), until the process is gone; false when it still runs.
bool wait_until_gone(pid_t pid);
// Waits, bounded (about 20 s), until the process has set `signal` to be ignored; false when it
// never did (or is gone). A child that sets this up as its first job step is not yet
// stubborn the moment its id exists.
bool wait_until_ignoring(pid_t pid, int signal);

// The process id of a program that has ended and been reaped: no process has it now.
pid_t ended_process_id();

// Runs an outside tool (espeak-ng, sox, ...) to its end, bounded (60 s); a failure throws
// std::runtime_error with the tool's name, how it ended and its standard error.
void run_tool(std::vector<std::string> argv);

}  // namespace tindrel::testing
