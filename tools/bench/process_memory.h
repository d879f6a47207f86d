#pragma once

// Memory figures of running processes read from /proc, for the benchmarks that watch a program
// and its workers from outside: a process's peak and current resident memory, and the processes
// below it.

#include <sys/types.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tindrel::bench {

namespace process_memory_detail {

// A "Name:   1234 kB" line of /proc/PID/status in MB to one decimal, 0 when it cannot be read.
inline double status_mb(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::round(std::stod(line.substr(field.size())) / 1024.0 * 10.0) / 10.0;
    }
    return 0.0;
}

}  // namespace process_memory_detail

// The peak resident memory of a process in MB (VmHWM of its status), 0 when it cannot be read.
inline double peak_rss_mb_of(pid_t pid) {
    return process_memory_detail::status_mb(pid, "VmHWM:");
}

// The resident memory of a process now in MB (VmRSS), 0 when it cannot be read (it has ended).
inline double rss_mb_of(pid_t pid) {
    return process_memory_detail::status_mb(pid, "VmRSS:");
}

// Every process below `pid` (children, theirs, ...) as listed now; those that end meanwhile are
// simply missing.
inline std::vector<pid_t> descendants_of(pid_t pid) {
    std::vector<pid_t> found;
    std::vector<pid_t> parents{pid};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ignored)) {
            std::ifstream children(task.path() / "children");
            for (pid_t child = 0; children >> child;) {
                found.push_back(child);
                parents.push_back(child);
            }
        }
    }
    return found;
}

}  // namespace tindrel::bench
