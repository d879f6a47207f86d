/*
 * Gives the process one logger that writes to a size-limited, rotating file, and turns uncaught
 * exceptions into records there. The logger is built once around a dist sink that starts empty;
 * configure_logging opens the file and puts it in that slot, so logger pointers already handed out
 * follow when the file is swapped. A record goes through the slot to RotatingLogSink, whose
 * formatter adds time, level, process and thread. A worker process must call mark_worker_process
 * before its first record to get its own file.
 */
#include "core/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <execinfo.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/fmt/fmt.h>
#include <spdlog/sinks/dist_sink.h>

#include "core/paths.h"

namespace tindrel::core {
namespace fs = std::filesystem;

namespace {

// Process-wide log state. Never destroyed, so records written by late static destructors and by
// the terminate handler still find it.
struct LogState {
    // Held while the sinks, the worker flag and the hooks change. Where the process-name lock is
    // needed too, this one is taken first.
    std::mutex mutex;
    // The logger keeps this sink for good; files are exchanged inside it.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> handler_slot = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(LOGGER_NAME, handler_slot);
    std::shared_ptr<RotatingLogSink> file_sink;  // the one attached handler, or null
    bool worker = false;
    std::string process_name = MAIN_PROCESS_NAME;
    bool hooks_installed = false;
    std::terminate_handler previous_terminate = nullptr;
};

LogState& state() {
    static LogState* instance = new LogState;
    return *instance;
}

// Apart from LogState's mutex, so that formatting a record does not wait while configuration holds
// that one to open a file.
std::mutex& process_name_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Returns a copy made under the lock, so the formatter never reads the string while
// mark_worker_process replaces it.
std::string process_name() {
    LogState& s = state();
    std::lock_guard lock(process_name_mutex());
    return s.process_name;
}

// Empty until set_current_thread_name runs in this thread.
thread_local std::string tls_thread_name;

// A new thread inherits the system name of the thread that started it, so a system name is the
// thread's own only when it is neither the process's first name nor one this program gave to a
// thread. The first name is read while static objects are built, before any thread is renamed.
std::string read_process_system_name() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}
const std::string process_system_name = read_process_system_name();

std::mutex& given_names_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Holds the names in their cut form, so they compare equal to what the system reports. Entries
// stay, because a thread that inherited a name can outlive the one it came from.
std::set<std::string>& given_system_names() {
    static auto* names = new std::set<std::string>;
    return *names;
}

// An empty name counts as inherited, which sends current_thread_name to its numbered fallback. A
// library thread started from "pactl-watch" reports that same name, is found in the set and
// becomes "Thread-" plus its id.
bool is_inherited_system_name(const std::string& name) {
    if (name.empty() || name == process_system_name) return true;
    std::lock_guard lock(given_names_mutex());
    return given_system_names().contains(name);
}

// Falls back to the mangled name when demangling fails. __cxa_demangle allocates its result with
// malloc, hence std::free.
std::string demangle(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && plain ? std::string(plain.get()) : std::string(mangled);
}

// Rethrows the error to recover its type, appends "type: message" and calls itself for a nested
// cause. The depth limit stops after 17 entries, so a very long chain cannot exhaust the stack.
void describe_exception(const std::exception_ptr& error, std::string& out, int depth) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string type = demangle(typeid(e).name());
        // std::throw_with_nested wraps the thrown type; name the type the code threw.
        constexpr std::string_view wrapper = "std::_Nested_exception<";
        // "std::_Nested_exception<std::runtime_error>" loses the prefix and the closing bracket
        // and becomes "std::runtime_error".
        if (type.starts_with(wrapper) && type.ends_with('>')) type = type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
        out += type;
        out += ": ";
        out += e.what();
        if (depth < 16) {
            try {
                // Does nothing when e carries no nested exception, which ends the chain.
                std::rethrow_if_nested(e);
            } catch (...) {
                out += "\nCaused by: ";
                describe_exception(std::current_exception(), out, depth + 1);
            }
        }
    } catch (...) {
        // Something not derived from std::exception, such as an int, has no message to ask for, so
        // only its type is named.
        const std::type_info* type = abi::__cxa_current_exception_type();
        out += type != nullptr ? demangle(type->name()) : std::string("unknown exception");
    }
}

// The call stack at this point, as the loader names its frames (addresses resolve with addr2line).
std::string stack_lines() {
    void* frames[64];
    const int count = backtrace(frames, 64);
    // The names come as one malloc block, so freeing the array frees the strings too. It is null
    // when memory is short, and the raw addresses are listed instead.
    std::unique_ptr<char*, void (*)(void*)> names(backtrace_symbols(frames, count), std::free);
    std::string out = "Stack (most recent call first):";
    // Frame 0 is stack_lines itself.
    for (int i = 1; i < count; ++i) {
        out += "\n  ";
        out += names ? names.get()[i] : fmt::format("{}", frames[i]);
    }
    return out;
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

class ProgramFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        const auto since_epoch = msg.time.time_since_epoch();
        const std::time_t seconds = static_cast<std::time_t>(duration_cast<std::chrono::seconds>(since_epoch).count());
        // A time 1500 ms after the epoch is shown as second 1 with ",500".
        const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
        std::tm local{};
        localtime_r(&seconds, &local);
        fmt::format_to(std::back_inserter(dest), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d} {} [{}:{}] ",
                       local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec, static_cast<int>(millis), level_name(msg.level), process_name(),
                       current_thread_name());
        // The payload goes in unchanged, so a trace with line breaks spans several lines under one
        // header.
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    // The formatter keeps no state, so a new one is a full copy.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<ProgramFormatter>(); }
};

// The file is opened in the sink's constructor, so a LogFileError leaves here before the callers
// exchange any sink.
std::shared_ptr<RotatingLogSink> open_file_sink(bool worker) {
    auto sink = std::make_shared<RotatingLogSink>(log_file_layout(log_path(), worker, static_cast<long>(getpid())));
    sink->set_formatter(make_log_formatter());
    return sink;
}

// Takes the logger as it stands instead of calling get_logger, so a terminating process neither
// waits for the configuration mutex nor opens a file.
void log_uncaught(const std::string& message, const std::string& trace) {
    try {
        auto logger = state().logger;
        logger->critical("{}\n{}", message, trace);
        logger->flush();
    } catch (...) {
        // A log that cannot be written must not hide the original failure.
    }
}

[[noreturn]] void on_terminate() {
    static std::atomic<bool> entered{false};
    // Only the first entry writes a record. A second one, from another thread or from a failure
    // during logging, goes straight to the previous handler.
    if (!entered.exchange(true)) {
        const std::exception_ptr error = std::current_exception();
        std::string trace = error ? exception_trace(error) : std::string("std::terminate called without an active exception");
        trace += "\n";
        trace += stack_lines();
        log_uncaught("Uncaught application exception", trace);
    }
    std::terminate_handler previous = state().previous_terminate;
    if (previous != nullptr) previous();
    // Reached when there was no previous handler or it returned; a terminate handler must not
    // return.
    std::abort();
}

// Expects the LogState mutex to be held. The flag matters: a second install would save
// on_terminate as its own predecessor, and it would then call itself without end.
void install_error_hooks(LogState& s) {
    if (s.hooks_installed) return;
    s.previous_terminate = std::set_terminate(on_terminate);
    s.hooks_installed = true;
}

}  // namespace

// ---- file naming and rotation -------------------------------------------------------------------

fs::path worker_log_path(const fs::path& main_log, long pid) {
    // The process id keeps workers that run at the same time in separate files, since the sink's
    // mutex orders writes within one process only.
    return main_log.parent_path() / (main_log.stem().string() + ".worker-" + std::to_string(pid) + main_log.extension().string());
}

LogFileLayout log_file_layout(const fs::path& main_log, bool worker, long pid) {
    if (!worker) return LogFileLayout{main_log, MAIN_LOG_MAX_BYTES, MAIN_LOG_BACKUP_COUNT};
    return LogFileLayout{worker_log_path(main_log, pid), WORKER_LOG_MAX_BYTES, WORKER_LOG_BACKUP_COUNT};
}

// Throws when the folder or the file cannot be had, so a constructed sink starts with an open
// file. An empty parent path means the current folder, and nothing has to be created.
RotatingLogSink::RotatingLogSink(LogFileLayout layout) : layout_(std::move(layout)) {
    const fs::path folder = layout_.path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw LogFileError("cannot create the log folder " + folder.string() + ": " + ec.message());
    }
    open_file();
}

RotatingLogSink::~RotatingLogSink() {
    if (file_ != nullptr) std::fclose(file_);
}

void RotatingLogSink::open_file() {
    // "e": close-on-exec, so child programs never inherit the log.
    file_ = std::fopen(layout_.path.c_str(), "abe");
    // file_ is null at this point, so a later record can try the open again.
    if (file_ == nullptr) {
        throw LogFileError("cannot open the log file " + layout_.path.string() + ": " + std::strerror(errno));
    }
    // Appending keeps what an earlier run wrote, so the size limit counts from the existing
    // length. If the size cannot be read, counting starts at 0.
    std::error_code ec;
    const auto existing = fs::file_size(layout_.path, ec);
    size_ = ec ? 0 : existing;
}

void RotatingLogSink::rotate() {
    std::fclose(file_);
    // Cleared at once: should open_file throw below, the destructor must not close the same file
    // twice.
    file_ = nullptr;
    auto numbered = [this](std::size_t n) { return fs::path(layout_.path.string() + "." + std::to_string(n)); };
    std::error_code ec;
    if (layout_.backup_count > 0) {
        // Goes from the highest number down, so no copy is overwritten before it has moved. With
        // backup_count 3, NAME.2 replaces NAME.3, then NAME.1 replaces NAME.2. With 1 the loop
        // does not run.
        for (std::size_t i = layout_.backup_count - 1; i >= 1; --i) {
            if (fs::exists(numbered(i), ec)) {
                fs::remove(numbered(i + 1), ec);
                fs::rename(numbered(i), numbered(i + 1), ec);
            }
        }
        // Errors here are ignored: if the current file cannot be renamed, open_file goes on
        // appending to it.
        fs::remove(numbered(1), ec);
        fs::rename(layout_.path, numbered(1), ec);
    }
    open_file();
}

// base_sink calls this and flush_ with its mutex held, so file_ and size_ need no lock of their
// own.
void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (file_ == nullptr) open_file();  // a rotation that could not reopen the file is retried here
    // With a limit of 1,000,000 and 999,900 bytes in the file, a record of 100 bytes reaches the
    // limit and rotates first; one of 99 is still appended.
    const auto length = static_cast<std::uintmax_t>(formatted.size());
    // An empty file is never rotated: a single huge record must not push history out.
    if (layout_.max_bytes > 0 && size_ > 0 && size_ + length >= layout_.max_bytes) rotate();
    const std::size_t written = std::fwrite(formatted.data(), 1, formatted.size(), file_);
    // Hands each record to the system at once, so it outlives a crash of this process.
    std::fflush(file_);
    size_ += written;
}

void RotatingLogSink::flush_() {
    if (file_ != nullptr) std::fflush(file_);
}

std::unique_ptr<spdlog::formatter> make_log_formatter() { return std::make_unique<ProgramFormatter>(); }

// ---- the program logger -----------------------------------------------------------------------

std::shared_ptr<spdlog::logger> configure_logging() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    // Runs on each call, so a level set elsewhere lasts only until the next get_logger.
    s.logger->set_level(spdlog::level::info);
    if (s.file_sink) return s.logger;
    // Opened before anything is attached, so a failure leaves file_sink null.
    auto sink = open_file_sink(s.worker);
    s.handler_slot->set_sinks({sink});
    s.file_sink = std::move(sink);
    // Comes after the file is attached, so a terminate record has somewhere to go.
    install_error_hooks(s);
    return s.logger;
}

std::shared_ptr<spdlog::logger> get_logger() { return configure_logging(); }

void log_quietly(spdlog::level::level_enum level, const std::string& text) noexcept {
    try {
        const auto logger = get_logger();
        logger->log(level, text);
        logger->flush();
    } catch (...) {
        // Dropped: the caller has no way to report it either.
    }
}

void mark_worker_process(const std::string& process_name) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    {
        std::lock_guard name_lock(process_name_mutex());
        s.process_name = process_name;
    }
    s.worker = true;
    // A worker must never write the main process's file, even if something logged too early.
    if (s.file_sink && s.file_sink->layout().path == log_path()) {
        auto sink = open_file_sink(true);
        s.handler_slot->set_sinks({sink});
        // Drops this module's last reference to the old sink, whose destructor closes the main
        // file.
        s.file_sink = std::move(sink);
    }
}

// ---- threads and errors -------------------------------------------------------------------------

void set_current_thread_name(const std::string& name) {
    tls_thread_name = name;
    // The system keeps at most 15 bytes; cut on a UTF-8 character boundary.
    std::size_t cut = std::min<std::size_t>(name.size(), 15);
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    // For 14 ASCII bytes followed by a two-byte character, the cut at 15 would split the
    // character, so it moves back to 14 and the character is dropped whole.
    const std::string system_name = name.substr(0, cut);
    {
        // Recorded before the rename, so a thread that inherits the name finds it in the set.
        std::lock_guard lock(given_names_mutex());
        given_system_names().insert(system_name);
    }
    pthread_setname_np(pthread_self(), system_name.c_str());
}

std::string current_thread_name() {
    if (!tls_thread_name.empty()) return tls_thread_name;
    // On Linux the main thread's id equals the process id.
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return MAIN_THREAD_NAME;
    // Threads that libraries start and name themselves keep their system name.
    char buffer[64] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) {
        std::string system_name(buffer);
        if (!is_inherited_system_name(system_name)) return system_name;
    }
    // The kernel's thread id tells running threads apart, but it can be used again after a thread
    // ends.
    return "Thread-" + std::to_string(static_cast<long>(syscall(SYS_gettid)));
}

std::string exception_trace(const std::exception_ptr& error) {
    if (!error) return "no active exception";
    std::string out;
    describe_exception(error, out, 0);
    return out;
}

void run_logged_thread_body(const std::string& thread_name, const std::function<void()>& body) {
    if (!thread_name.empty()) set_current_thread_name(thread_name);
    try {
        body();
    } catch (...) {
        const std::string name = thread_name.empty() ? std::string("unknown") : thread_name;
        // Built once, outside the guarded blocks below, so the log and standard error show the
        // same text.
        const std::string trace = exception_trace(std::current_exception());
        try {
            get_logger()->critical("Uncaught thread exception in {}\n{}", name, trace);
        } catch (...) {
            // The log itself is unavailable; standard error below still tells.
        }
        // What an unlogged thread failure would have shown.
        try {
            std::cerr << "Exception in thread " << name << ":\n" << trace << std::endl;
        } catch (...) {
        }
    }
}

namespace testing {

// hooks_installed stays set because on_terminate is still registered.
void reset_logging() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.handler_slot->set_sinks({});
    s.file_sink.reset();
    s.worker = false;
    std::lock_guard name_lock(process_name_mutex());
    s.process_name = MAIN_PROCESS_NAME;
}

bool error_hooks_installed() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return s.hooks_installed;
}

// 0 before the log is configured or after a reset, 1 while a file is attached.
std::size_t sink_count() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return s.handler_slot->sinks().size();
}

}  // namespace testing

}  // namespace tindrel::core
