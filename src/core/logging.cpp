#include "core/logging.h"

#include <mutex>

#include <spdlog/sinks/null_sink.h>

namespace tindrel::core {

std::shared_ptr<spdlog::logger> configure_logging() {
    static std::once_flag once;
    static std::shared_ptr<spdlog::logger> logger;
    std::call_once(once, [] { logger = std::make_shared<spdlog::logger>(LOGGER_NAME, std::make_shared<spdlog::sinks::null_sink_mt>()); });
    return logger;
}

std::shared_ptr<spdlog::logger> get_logger() { return configure_logging(); }

void mark_worker_process(const std::string&) {}

}  // namespace tindrel::core
