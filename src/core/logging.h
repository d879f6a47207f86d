#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace tindrel::core {

inline constexpr const char* LOGGER_NAME = "tindrel";

// The one program logger; the first call in a process opens its log file.
// Messages use "{}" placeholders: log->info("transcribe_turn started job_id={} turn={}/{}", ...).
std::shared_ptr<spdlog::logger> configure_logging();
std::shared_ptr<spdlog::logger> get_logger();

// Called by the worker machinery first thing in a worker process, before any record is written:
// the process then logs to its own worker file under the given process name.
void mark_worker_process(const std::string& process_name);

}  // namespace tindrel::core
