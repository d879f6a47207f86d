#pragma once

// What the self-test's tests share about the workers that worker_entry.cpp plays.

namespace tindrel::selftest::testing {

// Names the file a silent worker appends its own and its child's process ids to.
inline constexpr const char* SILENT_WORKER_ENV = "TINDREL_SELFTEST_SILENT_WORKER";

// Holds a JSON text that every self-test job of an odd worker answers, whatever it was asked.
inline constexpr const char* ODD_WORKER_ANSWER_ENV = "TINDREL_SELFTEST_ODD_WORKER_ANSWER";

}  // namespace tindrel::selftest::testing
