#include "support/processes.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace tindrel::testing {

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold anything.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_until_gone(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        if (process_gone(pid)) return true;
        ::usleep(20'000);
    }
    return false;
}

}  // namespace tindrel::testing
