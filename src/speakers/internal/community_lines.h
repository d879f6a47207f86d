#pragma once

// The queue between a worker's output reader thread and the client: complete lines in order, then
// one end mark.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>

namespace tindrel::speakers::internal {

class LineQueue {
public:
    // nullopt is the end mark.
    void push(std::optional<std::string> line);
    enum class Wait { line, end, timeout };
    // Waits until `deadline` for the next entry.
    Wait pop(std::chrono::steady_clock::time_point deadline, std::string& line);

    // Set by the reader when it has finished.
    std::promise<void> finished;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::optional<std::string>> entries_;
};

// Reads `fd` (owned, closed at its end) into the queue until its end.
void read_lines(int fd, LineQueue& queue);

}  // namespace tindrel::speakers::internal
