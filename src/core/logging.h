#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace tindrel::core {

inline constexpr const char* LOGGER_NAME = "tindrel";
inline constexpr const char* MAIN_PROCESS_NAME = "MainProcess";
inline constexpr const char* MAIN_THREAD_NAME = "MainThread";

inline constexpr std::uintmax_t MAIN_LOG_MAX_BYTES = 2'000'000;
inline constexpr std::size_t MAIN_LOG_BACKUP_COUNT = 3;
inline constexpr std::uintmax_t WORKER_LOG_MAX_BYTES = 1'000'000;
inline constexpr std::size_t WORKER_LOG_BACKUP_COUNT = 1;

// The log folder cannot be created or the log file cannot be opened.
class LogFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one program logger; the first call in a process opens its log file (a failure to do so
// throws LogFileError, and the next call tries again).
// Messages use "{}" placeholders: log->info("transcribe_turn started job_id={} turn={}/{}", ...).
std::shared_ptr<spdlog::logger> configure_logging();
std::shared_ptr<spdlog::logger> get_logger();

// One record, in the file before this returns, for callers that must go on (or end at once)
// whatever the log does: a log that cannot be opened or written drops the record.
void log_quietly(spdlog::level::level_enum level, const std::string& text) noexcept;

// Called by the worker machinery first thing in a worker process, before any record is written:
// the process then logs to its own worker file under the given process name.
void mark_worker_process(const std::string& process_name);

// The name records of the calling thread carry; also given to the system (cut to 15 bytes there).
void set_current_thread_name(const std::string& name);
std::string current_thread_name();

// The text a record carries for an error: its type and message, nested causes on the following
// lines. An empty pointer gives "no active exception".
std::string exception_trace(const std::exception_ptr& error);

// The top of every thread the program starts: names the thread, runs `body`, and turns anything
// that escapes it into one CRITICAL record "Uncaught thread exception in NAME" with its trace.
// Nothing escapes; the process goes on.
void run_logged_thread_body(const std::string& thread_name, const std::function<void()>& body);

// Wraps a thread function for std::thread / std::jthread (a std::stop_token is passed through):
//   std::jthread worker(logged_thread("pactl-watch", [](std::stop_token stop) { ... }));
template <typename F>
auto logged_thread(std::string thread_name, F body) {
    return [thread_name = std::move(thread_name), body = std::move(body)]<typename... Args>(Args&&... args) mutable
        requires std::invocable<F&, Args...>
    {
        run_logged_thread_body(thread_name, [&] { std::invoke(body, std::forward<Args>(args)...); });
    };
}

// Which file a process writes, and how it rotates.
struct LogFileLayout {
    std::filesystem::path path;
    std::uintmax_t max_bytes = MAIN_LOG_MAX_BYTES;
    std::size_t backup_count = MAIN_LOG_BACKUP_COUNT;
};

// "tindrel.log" -> "tindrel.worker-4242.log" in the same folder.
std::filesystem::path worker_log_path(const std::filesystem::path& main_log, long pid);
LogFileLayout log_file_layout(const std::filesystem::path& main_log, bool worker, long pid);

// A size-limited file that rotates before a record would make it reach `max_bytes`: the copies
// move up one number (NAME.1 -> NAME.2 ...), the oldest beyond `backup_count` is deleted, the
// current file becomes NAME.1 and a new one is begun. Appends; creates missing parent folders.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RotatingLogSink(LogFileLayout layout);
    ~RotatingLogSink() override;
    RotatingLogSink(const RotatingLogSink&) = delete;
    RotatingLogSink& operator=(const RotatingLogSink&) = delete;

    const LogFileLayout& layout() const { return layout_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open_file();
    void rotate();

    LogFileLayout layout_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

// "YYYY-MM-DD hh:mm:ss,mmm LEVEL [process:thread] message", with DEBUG/INFO/WARNING/ERROR/CRITICAL.
std::unique_ptr<spdlog::formatter> make_log_formatter();

namespace testing {
// Detaches the program logger's file and forgets the process kind, so a test can configure the
// log afresh (for example after changing TINDREL_DATA_DIR). The error hooks stay installed.
void reset_logging();
bool error_hooks_installed();
std::size_t sink_count();
}  // namespace testing

}  // namespace tindrel::core
