#pragma once

// Whether a recognition unit's error means that its worker pool ran out of memory, so that the
// import retries the unit with fewer workers instead of giving it up.

#include <exception>

namespace tindrel::core {

// True for a BrokenPoolError (a worker that the kernel's out-of-memory killer ended dies like
// any other), and for an error whose text, lower-cased, contains "brokenprocesspool", both
// "process pool" and "terminated", "killed", "out of memory" (every OutOfMemoryError does) or
// "cannot allocate memory".
bool is_memory_pool_failure(const std::exception& error);

}  // namespace tindrel::core
