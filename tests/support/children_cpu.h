#pragma once

// CPU seconds of this process's children whose program name a filter accepts, the last figure seen
// of each: sample() reads only this process's own children (listed per thread), so sampling costs
// next to nothing of the figure it measures. Children reaped between two samples keep the figure
// of the last one. Safe to sample from one thread while another reads the total.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tindrel::testing {

class ChildrenCpu {
public:
    explicit ChildrenCpu(std::function<bool(const std::string& name)> counts) : counts_(std::move(counts)) {}

    void sample() {
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
            std::ifstream children(task.path() / "children");
            for (long pid; children >> pid;) {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string line;
                if (!std::getline(stat, line)) continue;
                const auto open = line.find('(');
                const auto close = line.rfind(')');
                if (open == std::string::npos || close == std::string::npos) continue;
                if (!counts_(line.substr(open + 1, close - open - 1))) continue;
                std::istringstream rest(line.substr(close + 2));
                std::vector<std::string> fields;
                for (std::string field; rest >> field;) fields.push_back(field);
                // After the name: state(0) ppid(1) ... utime(11) stime(12)
                if (fields.size() < 13) continue;
                const double cpu = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
                std::lock_guard lock(mutex_);
                seen_[pid] = cpu;
                if (marked_) at_mark_.try_emplace(pid, 0.0);
            }
        }
    }
    // From now on only what the children spend counts; what they spent so far does not.
    void mark() {
        sample();
        std::lock_guard lock(mutex_);
        at_mark_ = seen_;
        marked_ = true;
    }
    double total() {
        std::lock_guard lock(mutex_);
        double sum = 0;
        for (const auto& [pid, cpu] : seen_) {
            const auto found = at_mark_.find(pid);
            sum += cpu - (found == at_mark_.end() ? 0.0 : found->second);
        }
        return sum;
    }

private:
    std::function<bool(const std::string&)> counts_;
    std::mutex mutex_;
    std::map<long, double> seen_;
    std::map<long, double> at_mark_;
    bool marked_ = false;
};

}  // namespace tindrel::testing
