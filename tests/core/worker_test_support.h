#pragma once

// What the worker tests share: workers of the real program, and bounded waits for their events.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/worker/worker_process.h"

namespace tindrel::testing {

// A worker of the real program, with its data (and so its log) in `data`.
inline core::worker::WorkerOptions real_worker(const std::filesystem::path& data,
                                               const std::string& kind = "diagnostic") {
    core::worker::WorkerOptions options;
    options.kind = kind;
    options.executable = TINDREL_EXECUTABLE;
    options.set_environment = {{"TINDREL_DATA_DIR", data.string()}};
    options.stop_grace = std::chrono::seconds(2);
    return options;
}

// The next event on the queue, waiting a bounded time for it.
inline core::worker::WorkerEvent next_event(core::worker::WorkerEventQueue& events) {
    auto event = events.pop_for(std::chrono::seconds(30));
    if (!event) throw std::runtime_error("no event came");
    return std::move(*event);
}

}  // namespace tindrel::testing
