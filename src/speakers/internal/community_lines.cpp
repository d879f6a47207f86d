/*
 * Moves a descriptor's bytes into a queue of whole lines that another thread pops with a deadline.
 */
#include "speakers/internal/community_lines.h"

#include <unistd.h>

#include <cerrno>

namespace tindrel::speakers::internal {

void LineQueue::push(std::optional<std::string> line) {
    {
        const std::lock_guard lock(mutex_);
        entries_.push_back(std::move(line));
    }
    changed_.notify_all();
}

LineQueue::Wait LineQueue::pop(std::chrono::steady_clock::time_point deadline, std::string& line) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups, and an entry already queued is returned even
    // when the deadline has passed.
    if (!changed_.wait_until(lock, deadline, [&] { return !entries_.empty(); })) return Wait::timeout;
    std::optional<std::string> entry = std::move(entries_.front());
    if (!entry) return Wait::end;  // the mark stays, so every later wait sees the end too
    entries_.pop_front();
    line = std::move(*entry);
    return Wait::line;
}

void read_lines(int fd, LineQueue& queue) {
    std::string pending;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        // Takes out each complete line; "a\nb\nc" queues "a" and "b" and keeps "c" for the next
        // read.
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            queue.push(pending.substr(start, end - start));
        pending.erase(0, start);
    }
    // A last line without a newline still counts, and must precede the end mark to be popped at
    // all.
    if (!pending.empty()) queue.push(std::move(pending));
    ::close(fd);
    queue.push(std::nullopt);
}

}  // namespace tindrel::speakers::internal
