#pragma once

// A self-test probe in a fresh worker under a time limit. Kept apart from probes.h, which test
// programs that use Qt's keywords include: the worker headers name a method "emit".

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/worker/worker_process.h"

namespace tindrel::selftest::internal {

// One job in a fresh worker of the self-test's kind (this program, or `executable`) within
// `limit`; past it the worker's group is killed and reaped and SelfTestError says what did not
// finish. A job's own failure comes back as SelfTestError with its text (its type stays in the
// worker); a worker that cannot start raises WorkerStartError; one that dies, BrokenPoolError.
// `events`, when given, receives what the job reports on the way.
nlohmann::json run_probe_worker(const std::optional<std::filesystem::path>& executable, const std::string& job,
                                nlohmann::json args, std::chrono::milliseconds limit, const std::string& what,
                                std::shared_ptr<core::worker::WorkerEventQueue> events = nullptr);

}  // namespace tindrel::selftest::internal
