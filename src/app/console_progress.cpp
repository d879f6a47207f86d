/*
 * Turns download progress records into console lines and limits how often they appear. The
 * callback takes a lock, reads the clock, decides whether the record earns a line, and only then
 * formats and flushes it. What it remembers between calls lives in one shared block, so copies of
 * the callback share a single rate limit.
 */
#include "app/console_progress.h"

#include <cstdio>
#include <mutex>
#include <ostream>

#include "core/monotonic_clock.h"

namespace tindrel::app {

namespace {

constexpr double LINE_INTERVAL_S = 1.0;
constexpr double BYTES_PER_MB = 1024.0 * 1024.0;

// Divides by 1024 * 1024 and keeps one decimal: 1572864 bytes give "1.5".
std::string megabytes(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / BYTES_PER_MB);
    return text;
}

// Held through a shared_ptr because std::function must be copyable and a mutex is not. `out` is
// borrowed, so the stream must outlive every copy of the callback.
struct ConsoleLines {
    std::string what;
    std::ostream* out;
    std::function<double()> now;
    std::mutex mutex;
    std::string last_stage;
    double last_line_at = 0.0;
};

}  // namespace

std::string describe_download_progress(std::string_view what, const acquisition::ModelDownloadProgress& progress) {
    std::string line = std::string(what) + ": ";
    if (progress.stage == "waiting") {
        line += "waiting for another installation to finish";
    } else if (progress.stage == "cached") {
        line += "already downloaded";
    } else if (progress.stage == "downloaded") {
        line += "downloaded";
    } else {
        line += progress.stage;
        if (const auto percent = progress.percent()) line += " " + std::to_string(*percent) + "%";
        if (progress.downloaded_bytes) {
            line += " (" + megabytes(*progress.downloaded_bytes);
            // A total that is absent or zero is left out, and the line then shows just the bytes
            // received.
            if (progress.total_bytes && *progress.total_bytes > 0) line += " of " + megabytes(*progress.total_bytes);
            line += " MB)";
        }
    }
    if (progress.detail && !progress.detail->empty()) line += ": " + *progress.detail;
    return line;
}

acquisition::ProgressCallback console_download_progress(std::string what, std::ostream& out,
                                                        std::function<double()> now) {
    auto lines = std::make_shared<ConsoleLines>();
    lines->what = std::move(what);
    lines->out = &out;
    lines->now = now ? std::move(now) : core::monotonic_seconds;
    return [lines](const acquisition::ModelDownloadProgress& progress) {
        const std::lock_guard lock(lines->mutex);
        const double at = lines->now();
        const bool new_stage = progress.stage != lines->last_stage;
        // A dropped record leaves the state alone, so the interval runs from the last line
        // written: after a line at 10.0, a record of the same stage at 10.6 is dropped and one at
        // 11.0 is written.
        if (!new_stage && at - lines->last_line_at < LINE_INTERVAL_S) return;
        lines->last_stage = progress.stage;
        lines->last_line_at = at;
        *lines->out << describe_download_progress(lines->what, progress) << std::endl;
    };
}

}  // namespace tindrel::app
