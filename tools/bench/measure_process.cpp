// Runs a command and prints, after its own output, one JSON line with its wall time and peak
// memory: {"seconds": S, "rss_mb": M, "status": N}. The benchmarks' drivers start their children
// through it because a process started directly by a large parent begins with the parent's peak
// memory as its own (Linux keeps the larger of the two across fork and exec); this program is
// small, so the figure is the command's.
//
//   tindrel_measure_process COMMAND [ARGUMENT...]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

double now_seconds() {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: tindrel_measure_process COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    std::fflush(stdout);
    const double start = now_seconds();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("tindrel_measure_process: fork");
        return 1;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        std::perror("tindrel_measure_process: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("tindrel_measure_process: wait");
            return 1;
        }
    }
    const double seconds = now_seconds() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // ru_maxrss is in KiB.
    std::printf("{\"seconds\": %.4f, \"rss_mb\": %.1f, \"status\": %d}\n", seconds,
                static_cast<double>(usage.ru_maxrss) / 1024.0, code);
    return code;
}
