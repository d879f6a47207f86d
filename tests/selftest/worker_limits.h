#pragma once

// What the self-test's tests share about the silent worker that worker_entry.cpp plays.

namespace tindrel::selftest::testing {

// Names the file a silent worker appends its own and its child's process ids to.
inline constexpr const char* SILENT_WORKER_ENV = "TINDREL_SELFTEST_SILENT_WORKER";

}  // namespace tindrel::selftest::testing
