#include "core/logging.h"

#include <atomic>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::core {
namespace {
namespace fs = std::filesystem;
using tindrel::testing::count_of;
using tindrel::testing::read_file;
using tindrel::testing::write_file;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test gets its own data directory and a logger with no file attached yet.
class LoggingTest : public ::testing::Test {
protected:
    fs::path main_log() const { return log_.path(); }
    const fs::path& data_dir() const { return log_.data_dir(); }

    tindrel::testing::TestLog log_;
};

TEST_F(LoggingTest, RepeatedConfigurationAttachesOneHandlerAndInstallsHooksOnce) {
    auto first = configure_logging();
    const std::terminate_handler hook = std::get_terminate();
    auto second = get_logger();
    auto third = configure_logging();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, third);
    EXPECT_EQ(first->name(), LOGGER_NAME);
    EXPECT_EQ(testing::sink_count(), 1u);
    EXPECT_TRUE(testing::error_hooks_installed());
    EXPECT_EQ(std::get_terminate(), hook);
    EXPECT_TRUE(fs::is_regular_file(main_log()));
}

TEST_F(LoggingTest, InfoIsWrittenInTheRecordLayoutAndDebugIsDropped) {
    auto log = get_logger();
    log->debug("debug detail job_id={}", 1);
    log->info("transcribe_turn started job_id={} turn={}/{}", "j1", 2, 5);
    log->flush();
    const auto lines = lines_of(read_file(main_log()));
    ASSERT_EQ(lines.size(), 1u);
    const std::regex layout(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO \[MainProcess:MainThread\] transcribe_turn started job_id=j1 turn=2/5$)");
    EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
}

TEST_F(LoggingTest, LevelNamesAreTheProgramsOwn) {
    auto log = get_logger();
    log->warn("w");
    log->error("e");
    log->critical("c");
    log->info("Ünïcode — текст");
    const auto lines = lines_of(read_file(main_log()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(" WARNING [MainProcess:MainThread] w"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" ERROR [MainProcess:MainThread] e"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" CRITICAL [MainProcess:MainThread] c"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(" INFO [MainProcess:MainThread] Ünïcode — текст"), std::string::npos) << lines[3];
}

TEST_F(LoggingTest, RecordsCarryTheirThreadsName) {
    std::thread worker(logged_thread("community-diarization-output", [] { get_logger()->info("reader started"); }));
    worker.join();
    const std::string text = read_file(main_log());
    EXPECT_NE(text.find(" INFO [MainProcess:community-diarization-output] reader started\n"), std::string::npos) << text;
}

// Records of many threads at once each land whole on a line of their own.
TEST_F(LoggingTest, RecordsOfConcurrentThreadsNeverInterleave) {
    constexpr int threads = 8;
    constexpr int records = 400;
    const std::string payload(300, 'x');
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back(logged_thread("writer-" + std::to_string(t), [t, &payload] {
                for (int i = 0; i < records; ++i) get_logger()->info("bulk t={} i={} {}", t, i, payload);
            }));
        }
    }
    const auto lines = lines_of(read_file(main_log()));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * records));
    const std::regex layout(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO \[MainProcess:writer-(\d)\] bulk t=(\d) i=\d+ x{300}$)");
    std::vector<int> per_thread(threads, 0);
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
        EXPECT_EQ(match[1], match[2]) << line;  // the record names the thread that wrote it
        ++per_thread[std::stoi(match[2])];
    }
    EXPECT_EQ(per_thread, std::vector<int>(threads, records));
}

// A thread nobody named must not pass off the name it inherited from the thread that started it.
TEST_F(LoggingTest, AnUnnamedThreadIsNotGivenItsCreatorsName) {
    std::thread plain([] { get_logger()->info("from a plain thread"); });
    plain.join();
    std::thread nested(logged_thread("pactl-watch", [] {
        std::thread inner([] { get_logger()->info("from a thread it started"); });
        inner.join();
    }));
    nested.join();
    const auto lines = lines_of(read_file(main_log()));
    ASSERT_EQ(lines.size(), 2u);
    const std::regex plain_layout(R"(.* INFO \[MainProcess:Thread-\d+\] from a plain thread$)");
    const std::regex inner_layout(R"(.* INFO \[MainProcess:Thread-\d+\] from a thread it started$)");
    EXPECT_TRUE(std::regex_match(lines[0], plain_layout)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], inner_layout)) << lines[1];
}

TEST_F(LoggingTest, LogAppendsAcrossReopening) {
    get_logger()->info("first run");
    testing::reset_logging();
    get_logger()->info("second run");
    const auto lines = lines_of(read_file(main_log()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("first run"), std::string::npos);
    EXPECT_NE(lines[1].find("second run"), std::string::npos);
}

TEST_F(LoggingTest, ExceptionEscapingAWrappedThreadGivesOneCriticalRecordNamingIt) {
    get_logger();
    std::jthread worker(logged_thread("pactl-watch", [](std::stop_token) { throw std::runtime_error("pactl vanished"); }));
    worker.join();
    std::thread other(logged_thread("", [] { throw 42; }));
    other.join();
    const std::string text = read_file(main_log());
    EXPECT_EQ(count_of(text, " CRITICAL "), 2u) << text;
    EXPECT_EQ(count_of(text, "Uncaught thread exception in pactl-watch\nstd::runtime_error: pactl vanished\n"), 1u) << text;
    EXPECT_NE(text.find("CRITICAL [MainProcess:pactl-watch] Uncaught thread exception in pactl-watch"), std::string::npos);
    EXPECT_NE(text.find("Uncaught thread exception in unknown\nint\n"), std::string::npos) << text;
}

TEST_F(LoggingTest, NestedCausesAppearInTheTrace) {
    try {
        try {
            throw std::invalid_argument("bad sample rate");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("capture failed"));
        }
    } catch (...) {
        EXPECT_EQ(exception_trace(std::current_exception()),
                  "std::runtime_error: capture failed\nCaused by: std::invalid_argument: bad sample rate");
    }
    EXPECT_EQ(exception_trace(nullptr), "no active exception");
}

TEST_F(LoggingTest, UnopenableLogFolderReachesTheCallerAndALaterCallRetries) {
    write_file(data_dir() / "blocker", "x");
    {
        const tindrel::testing::ScopedEnv blocked("TINDREL_DATA_DIR", (data_dir() / "blocker").string());
        EXPECT_THROW(configure_logging(), LogFileError);
        EXPECT_EQ(testing::sink_count(), 0u);
    }
    EXPECT_NO_THROW(configure_logging()->info("recovered"));
    EXPECT_NE(read_file(main_log()).find("recovered"), std::string::npos);
}

// Callers that must go on whatever the log does: the text is written as given, braces included,
// and a log that cannot open drops the record without a throw.
TEST_F(LoggingTest, AQuietRecordIsWrittenAsGivenOrDroppedWhenTheLogCannotOpen) {
    log_quietly(spdlog::level::warn, "settings key {0} holds {}");
    EXPECT_NE(read_file(main_log()).find(" WARNING [MainProcess:MainThread] settings key {0} holds {}\n"),
              std::string::npos);
    testing::reset_logging();
    write_file(data_dir() / "blocker", "x");
    {
        const tindrel::testing::ScopedEnv blocked("TINDREL_DATA_DIR", (data_dir() / "blocker").string());
        log_quietly(spdlog::level::err, "dropped");
        EXPECT_EQ(testing::sink_count(), 0u);
    }
    log_quietly(spdlog::level::info, "after");
    const std::string text = read_file(main_log());
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    EXPECT_NE(text.find(" INFO [MainProcess:MainThread] after\n"), std::string::npos) << text;
}

TEST(LogFileNames, WorkerFileSitsBesideTheMainFile) {
    EXPECT_EQ(worker_log_path("/d/logs/tindrel.log", 4242), fs::path("/d/logs/tindrel.worker-4242.log"));
    const LogFileLayout main = log_file_layout("/d/logs/tindrel.log", false, 4242);
    EXPECT_EQ(main.path, fs::path("/d/logs/tindrel.log"));
    EXPECT_EQ(main.max_bytes, 2'000'000u);
    EXPECT_EQ(main.backup_count, 3u);
    const LogFileLayout worker = log_file_layout("/d/logs/tindrel.log", true, 4242);
    EXPECT_EQ(worker.path, fs::path("/d/logs/tindrel.worker-4242.log"));
    EXPECT_EQ(worker.max_bytes, 1'000'000u);
    EXPECT_EQ(worker.backup_count, 1u);
}

// Runs `body` in a forked child, a real process with a process id of its own, and waits for it;
// its id once it has ended well, else -1.
pid_t run_in_child(void (*body)()) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        int status = 0;
        try {
            body();
        } catch (...) {
            status = 3;
        }
        ::_exit(status);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return child;
}

// A real child process plays the worker, so its process id is a real one.
TEST_F(LoggingTest, WorkerProcessWritesItsOwnFile) {
    const pid_t child = run_in_child([] {
        mark_worker_process("SpawnProcess-1");
        get_logger()->info("job started kind={}", "transcribe");
        get_logger()->flush();
    });
    ASSERT_GT(child, 0);
    const fs::path worker_file = data_dir() / "logs" / ("tindrel.worker-" + std::to_string(child) + ".log");
    const std::string text = read_file(worker_file);
    EXPECT_NE(text.find(" INFO [SpawnProcess-1:MainThread] job started kind=transcribe\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(main_log()));
}

TEST_F(LoggingTest, MarkingAWorkerAfterAnEarlyRecordMovesItOffTheMainFile) {
    const pid_t child = run_in_child([] {
        get_logger()->info("too early");
        mark_worker_process("SpawnProcess-2");
        get_logger()->info("in worker");
    });
    ASSERT_GT(child, 0);
    const std::string main_text = read_file(main_log());
    const std::string worker_text = read_file(data_dir() / "logs" / ("tindrel.worker-" + std::to_string(child) + ".log"));
    EXPECT_EQ(main_text.find("in worker"), std::string::npos);
    EXPECT_NE(worker_text.find("[SpawnProcess-2:MainThread] in worker"), std::string::npos) << worker_text;
}

// Throws through a noexcept frame, which ends the process by std::terminate.
void fail_main_flow() noexcept { std::rethrow_exception(std::make_exception_ptr(std::runtime_error("window build failed"))); }

TEST_F(LoggingTest, UncaughtMainFlowErrorIsLoggedThenThePreviousHandlerRuns) {
    // "fast": the child is a fork of this test, so it logs into this test's data directory.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(
        {
            configure_logging();
            fail_main_flow();
        },
        "terminate called after throwing an instance of 'std::runtime_error'");
    GTEST_FLAG_SET(death_test_style, style);
    const std::string text = read_file(main_log());
    EXPECT_EQ(count_of(text, " CRITICAL [MainProcess:MainThread] Uncaught application exception\n"
                             "std::runtime_error: window build failed\nStack (most recent call first):"),
              1u)
        << text;
}

// ---- rotation ----

class RotationTest : public ::testing::Test {
protected:
    // A logger over its own sink whose records are the message and a newline, so sizes are exact.
    std::shared_ptr<spdlog::logger> logger_over(LogFileLayout layout) {
        auto sink = std::make_shared<RotatingLogSink>(std::move(layout));
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
        return std::make_shared<spdlog::logger>("rotation-test", sink);
    }
    fs::path base() const { return dir_.path() / "sub" / "t.log"; }
    fs::path copy(int n) const { return fs::path(base().string() + "." + std::to_string(n)); }

    tindrel::testing::TempDir dir_;
};

TEST_F(RotationTest, RotatesWhenTheNextRecordWouldReachTheLimit) {
    auto log = logger_over({base(), 100, 3});
    const std::string record(49, 'a');  // 50 bytes with the newline
    log->info(record);
    log->info(record);  // 50 + 50 reaches 100: rotate first
    EXPECT_EQ(fs::file_size(base()), 50u);
    EXPECT_EQ(fs::file_size(copy(1)), 50u);
    log->info(std::string(48, 'b'));  // 50 + 49 stays below 100: same file
    EXPECT_EQ(fs::file_size(base()), 99u);
    EXPECT_FALSE(fs::exists(copy(2)));
}

TEST_F(RotationTest, KeepsTheNewestCopiesInOrderAndDropsTheOldest) {
    auto log = logger_over({base(), 100, 3});
    for (int i = 0; i < 10; ++i) log->info("record-{:02d}{}", i, std::string(40, '.'));  // 50 bytes each
    EXPECT_FALSE(fs::exists(copy(4)));
    EXPECT_EQ(read_file(base()).substr(0, 9), "record-09");
    EXPECT_EQ(read_file(copy(1)).substr(0, 9), "record-08");
    EXPECT_EQ(read_file(copy(2)).substr(0, 9), "record-07");
    EXPECT_EQ(read_file(copy(3)).substr(0, 9), "record-06");
}

TEST_F(RotationTest, AWorkerFileKeepsOneCopy) {
    auto log = logger_over({base(), 100, 1});
    for (int i = 0; i < 6; ++i) log->info("record-{:02d}{}", i, std::string(40, '.'));
    EXPECT_TRUE(fs::exists(copy(1)));
    EXPECT_FALSE(fs::exists(copy(2)));
    EXPECT_EQ(read_file(copy(1)).substr(0, 9), "record-04");
}

TEST_F(RotationTest, ExistingContentCountsTowardsTheLimit) {
    write_file(base(), std::string(60, 'x'));
    auto log = logger_over({base(), 100, 3});
    log->info(std::string(39, 'n'));  // 60 + 40 reaches 100
    EXPECT_EQ(fs::file_size(copy(1)), 60u);
    EXPECT_EQ(fs::file_size(base()), 40u);
}

TEST_F(RotationTest, AnOversizedRecordIntoAnEmptyFileDoesNotRotate) {
    auto log = logger_over({base(), 100, 3});
    log->info(std::string(300, 'z'));
    EXPECT_EQ(fs::file_size(base()), 301u);
    EXPECT_FALSE(fs::exists(copy(1)));
}

// The real program logger with the real limits: past 2,000,000 bytes several times over, at most
// three copies exist, none above the limit.
TEST_F(LoggingTest, MainFileRotatesAtTheRealLimitKeepingThreeCopies) {
    auto log = get_logger();
    const std::string payload(200, 'p');
    for (int i = 0; i < 40'000; ++i) log->info("bulk record n={} {}", i, payload);  // about 9.4 MB
    for (int n = 1; n <= 3; ++n) {
        const fs::path copy = fs::path(main_log().string() + "." + std::to_string(n));
        ASSERT_TRUE(fs::exists(copy)) << copy;
        EXPECT_LT(fs::file_size(copy), MAIN_LOG_MAX_BYTES);
        EXPECT_GT(fs::file_size(copy), MAIN_LOG_MAX_BYTES - 300);
    }
    EXPECT_FALSE(fs::exists(main_log().string() + ".4"));
    EXPECT_LT(fs::file_size(main_log()), MAIN_LOG_MAX_BYTES);
    const auto last = lines_of(read_file(main_log())).back();
    EXPECT_NE(last.find("bulk record n=39999 "), std::string::npos);
}

}  // namespace
}  // namespace tindrel::core
