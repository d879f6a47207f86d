#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace tindrel::core {

inline constexpr const char* LOGGER_NAME = "tindrel";

// The one program logger; the first call in a process opens its log file.
// Messages use "{}" placeholders: log->info("transcribe_turn started job_id={} turn={}/{}", ...).
std::shared_ptr<spdlog::logger> configure_logging();
std::shared_ptr<spdlog::logger> get_logger();

}  // namespace tindrel::core
