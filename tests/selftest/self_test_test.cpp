/*
 * Tests the self-test at three levels: whole reports from run_self_test, single probes wrapped in
 * run_check, and the JSON form of a report filled in by hand. A probe returns a detail text or
 * throws, and run_check turns either into a SelfTestCheck, so the tests mostly judge a success
 * flag and the start or end of a text. Where a run reads TINDREL_DATA_DIR, the variable is pointed
 * at a temporary directory first. Some checks start this very program again as a worker, so its
 * entry point must serve those jobs.
 */
#include "selftest/self_test.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QGuiApplication>
#include <QImage>

#include "core/logging.h"
#include "core/resources.h"
#include "selftest/internal/probes.h"
#include "self_test_fixtures.h"
#include "recognition/whisper_engine.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::selftest {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::tindrel::testing::ScopedEnv;

fs::path write_script(const fs::path& path, const std::string& body) {
    // The stream is a temporary that closes at the end of this statement. The script is therefore
    // complete before it is run, and no longer open for writing, which Linux would answer with
    // "text file busy".
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// Holds what is the same for each run of a development build; whether a check succeeds depends on
// the machine and is judged in the tests.
struct ExpectedCheck {
    const char* name;
    bool required;
};

// The table of checks in run order, for a development build on a machine without CUDA.
const std::vector<ExpectedCheck> EXPECTED_CHECKS = {
    {"qt", true},
    {"sqlite", true},
    {"spawn", true},
    {"silero", true},
    {"ctranslate2", true},
    {"whisper_runtime", true},
    {"ctranslate2_cuda_runtime", false},
    {"llama_runtime", true},
    {"model_download_runtime", true},
    {"cloud_auth_runtime", true},
    {"community_diarization", false},
    {"parakeet_runtime_bundle", false},
    {"ffmpeg", true},
    {"ffprobe", true},
    {"audio_backend", true},
};

// What a self-test left in the data directory besides its logs.
std::vector<std::string> scratch_leftovers(const fs::path& data_dir) {
    std::vector<std::string> names;
    // The directory must exist, since the iterator throws otherwise. It lists the top level
    // without descending, and "logs" is skipped because logging during a run may create it.
    for (const auto& entry : fs::directory_iterator(data_dir)) {
        if (entry.path().filename() != "logs") names.push_back(entry.path().filename().string());
    }
    return names;
}

using testing::check_named;
using testing::write_icon;

TEST(SelfTest, ReportListsEveryCheckInOrderAndNeverRaises) {
    tindrel::testing::TempDir dir;
    ScopedEnv data("TINDREL_DATA_DIR", (dir / "data").string());
    const SelfTestReport report = run_self_test();
    // An ASSERT, because the loop below indexes report.checks by the length of the expected table
    // and would read past the end of a shorter report.
    ASSERT_EQ(report.checks.size(), EXPECTED_CHECKS.size());
    for (std::size_t i = 0; i < EXPECTED_CHECKS.size(); ++i) {
        EXPECT_EQ(report.checks[i].name, EXPECTED_CHECKS[i].name);
        EXPECT_EQ(report.checks[i].required, EXPECTED_CHECKS[i].required) << EXPECTED_CHECKS[i].name;
    }
    // A healthy development run: every required check passes on this machine's real runtime.
    for (const SelfTestCheck& check : report.checks) {
        // Failures of optional checks are let through here; the ones expected on this machine are
        // looked at by name further down.
        if (check.required) {
            EXPECT_TRUE(check.success) << check.name << ": " << check.detail;
        }
    }
    EXPECT_TRUE(report.success);
    EXPECT_EQ(check_named(report, "ctranslate2").detail,
              std::string("whisper.cpp ") + recognition::whisper_engine_version() + ", CUDA devices=0");
    EXPECT_TRUE(check_named(report, "whisper_runtime").detail.ends_with(", decoder=source runtime"));
    // rfind(text, 0) can match at position 0 and nowhere else, so comparing its result with 0 is a
    // test for a prefix. The same form is used throughout these tests.
    EXPECT_TRUE(check_named(report, "model_download_runtime").detail.rfind("libcurl ", 0) == 0)
        << check_named(report, "model_download_runtime").detail;
    // No cuBLAS here: the optional CUDA check fails with the loader's words.
    EXPECT_EQ(check_named(report, "ctranslate2_cuda_runtime").detail.rfind("SelfTestError: libcublas.so.12: ", 0), 0u)
        << check_named(report, "ctranslate2_cuda_runtime").detail;
    // A run from source has no shipped cloud configuration to report.
    EXPECT_FALSE(report.cloud_config.has_value());
    // The endpoints are appended to this detail when a cloud configuration was shipped, so their
    // absence goes together with the empty cloud_config above.
    EXPECT_EQ(check_named(report, "cloud_auth_runtime").detail.find(", cloud_api="), std::string::npos);
    // Neither outside runtime is installed: both optional checks fail with their verifiers' words.
    const std::pair<const char*, std::string> optional_failures[] = {
        {"community_diarization", "SelfTestError: "},
        {"parakeet_runtime_bundle", "ParakeetInstallError: This packaged application has no verified Parakeet runtime for "},
    };
    for (const auto& [name, start] : optional_failures) {
        const SelfTestCheck check = check_named(report, name);
        EXPECT_FALSE(check.success) << name;
        EXPECT_EQ(check.detail.rfind(start, 0), 0u) << name << ": " << check.detail;
        // The detail must be longer than its expected start, so an error type with no message
        // after it would not pass.
        EXPECT_GT(check.detail.size(), start.size()) << name;
    }
    // One frame of silence completes no model window, so the shipped model says exactly 0.
    EXPECT_EQ(check_named(report, "silero").detail, "Silero ONNX probability=0.0000");
    EXPECT_TRUE(check_named(report, "silero").success);
    EXPECT_EQ(check_named(report, "audio_backend").detail, "LinuxPulseAudioBackend");
    EXPECT_TRUE(check_named(report, "audio_backend").success);
    // This test program serves the spawn job itself (worker_entry.cpp).
    EXPECT_EQ(check_named(report, "spawn").detail, "spawn:ok");
    EXPECT_TRUE(check_named(report, "spawn").success);

    const SelfTestCheck sqlite = check_named(report, "sqlite");
    EXPECT_TRUE(sqlite.success) << sqlite.detail;
    EXPECT_EQ(sqlite.detail.rfind("SQLite 3.", 0), 0u) << sqlite.detail;
    EXPECT_TRUE(sqlite.detail.ends_with(": ok")) << sqlite.detail;
    EXPECT_TRUE(fs::is_directory(dir / "data"));
    // The SQLite check works on a scratch database inside the data directory; an empty list shows
    // that it removed the file again.
    EXPECT_EQ(scratch_leftovers(dir / "data"), std::vector<std::string>{});

    // Looks the tool up as the program does, because the detail begins with the full path, which
    // differs between machines.
    const auto ffmpeg_path = core::bundled_tool_path("ffmpeg");
    ASSERT_TRUE(ffmpeg_path.has_value()) << "the test machine has ffmpeg";
    const SelfTestCheck ffmpeg = check_named(report, "ffmpeg");
    EXPECT_TRUE(ffmpeg.success) << ffmpeg.detail;
    EXPECT_EQ(ffmpeg.detail.rfind(ffmpeg_path->string() + ": ffmpeg version", 0), 0u) << ffmpeg.detail;
    // The real ffmpeg prints many lines for -version, and the detail keeps one of them.
    EXPECT_EQ(ffmpeg.detail.find('\n'), std::string::npos);
    EXPECT_TRUE(check_named(report, "ffprobe").success) << check_named(report, "ffprobe").detail;

    // The icon decides the Qt check; without a shipped icon it names the path it tried.
    const SelfTestCheck qt = check_named(report, "qt");
    const std::string icon = core::app_icon_path().string();
    // Both outcomes are accepted, since the icon may or may not be present where the tests run,
    // but each must name the icon path that was used.
    if (qt.success) {
        EXPECT_EQ(qt.detail.rfind("Qt 6.", 0), 0u) << qt.detail;
        EXPECT_TRUE(qt.detail.ends_with(", icon=" + icon)) << qt.detail;
    } else {
        EXPECT_EQ(qt.detail, "SelfTestError: application icon is missing or invalid: " + icon);
    }
}

TEST(SelfTest, SuccessCountsRequiredChecksOnly) {
    // Only the required ones of the table must pass; the report's rule is applied to what ran.
    tindrel::testing::TempDir dir;
    ScopedEnv data("TINDREL_DATA_DIR", (dir / "data").string());
    const SelfTestReport report = run_self_test();
    bool all_required = true;
    // An optional failure leaves the result true: success=false with required=false gives (false
    // || true). A single failed required check turns it false for good.
    for (const SelfTestCheck& check : report.checks) all_required = all_required && (check.success || !check.required);
    EXPECT_EQ(report.success, all_required);
}

TEST(SelfTest, AnUnwritableDataDirectoryFailsOnlyTheSqliteCheck) {
    tindrel::testing::TempDir dir;
    // "file" is a regular file, so no directory can be made beneath it. This fails for root as
    // well, which removed write permission would not.
    std::ofstream(dir / "file") << "x";
    ScopedEnv data("TINDREL_DATA_DIR", (dir / "file" / "data").string());
    const SelfTestReport report = run_self_test();
    // The failed check still takes its place in the list, and the checks after it still run.
    ASSERT_EQ(report.checks.size(), EXPECTED_CHECKS.size());
    const SelfTestCheck sqlite = check_named(report, "sqlite");
    EXPECT_FALSE(sqlite.success);
    // The prefix is the exception's type name without its namespace, as run_check writes it.
    EXPECT_EQ(sqlite.detail.rfind("filesystem_error: ", 0), 0u) << sqlite.detail;
    EXPECT_TRUE(check_named(report, "ffmpeg").success);
}

// Runs at the same time on one data directory each keep their scratch database to themselves.
TEST(SqliteCheck, RunsAtTheSameTimeDoNotDisturbEachOther) {
    tindrel::testing::TempDir dir;
    const fs::path data = dir / "data";
    // 8 runners with 25 rounds make 200 probe runs. The data directory does not exist at the
    // start, so the first rounds also compete to create it.
    constexpr int RUNNERS = 8;
    constexpr int ROUNDS = 25;
    // Sized before the threads start and never resized while they run. Each runner appends to its
    // own element, so no lock is needed.
    std::vector<std::vector<std::string>> failures(RUNNERS);
    {
        // The inner block ends the life of the jthreads, and their destructors join. The failures
        // and the directory are read after that, when no runner can still be writing.
        std::vector<std::jthread> runners;
        for (int i = 0; i < RUNNERS; ++i) {
            // The index is captured by value because the loop variable changes while the thread
            // runs; failures and data outlive the block and can be captured by reference.
            runners.emplace_back(core::logged_thread("sqlite-check-" + std::to_string(i), [&failures, &data, i] {
                for (int round = 0; round < ROUNDS; ++round) {
                    const SelfTestCheck check = run_check("sqlite", [&data] { return internal::sqlite_probe(data); });
                    if (!check.success) failures[i].push_back(check.detail);
                }
            }));
        }
    }
    for (int i = 0; i < RUNNERS; ++i) EXPECT_EQ(failures[i], std::vector<std::string>{}) << "runner " << i;
    EXPECT_EQ(scratch_leftovers(data), std::vector<std::string>{});
}

TEST(SqliteCheck, LeavesOtherFilesOfTheDataDirectoryAlone) {
    tindrel::testing::TempDir dir;
    fs::create_directories(dir / "data");
    // A file of that name from an older run (or anybody else) is neither used nor removed.
    std::ofstream(dir / "data" / "self-test.sqlite3") << "not a database";
    const SelfTestCheck check = run_check("sqlite", [&dir] { return internal::sqlite_probe(dir / "data"); });
    // The existing file holds plain text, so a probe that opened it as a database would fail here;
    // the listing below then shows that the file is still there.
    EXPECT_TRUE(check.success) << check.detail;
    EXPECT_EQ(scratch_leftovers(dir / "data"), std::vector<std::string>{"self-test.sqlite3"});
}

// The "qt" check runs Qt in a fresh worker (this test program, see worker_entry.cpp): a platform
// that cannot start ends that worker, not the self-test, and its messages say why.
class QtCheckTest : public ::testing::Test {
protected:
    // Runs after the members are constructed, so the temporary directory and the environment are
    // in place before the icon is written.
    void SetUp() override { icon_ = write_icon(dir_ / "tindrel.png"); }

    // Declared before data_, whose path is built from it. Members are destroyed in reverse order,
    // so the variable is handled before the directory goes.
    tindrel::testing::TempDir dir_;
    ScopedEnv data_{"TINDREL_DATA_DIR", (dir_ / "data").string()};
    // With no display to connect to, the "xcb" case fails in the same way on a desktop as on a
    // machine without a screen.
    ScopedEnv display_{"DISPLAY", std::nullopt};
    ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
    fs::path icon_;
};

// An unset variable and an empty one are different cases. Unset lets the worker take "offscreen"
// and succeed, while an empty value is passed on as it is and fails with "platform=" followed by
// nothing.
TEST_F(QtCheckTest, EachPlatformValueGivesAResultOrAReason) {
    struct Case {
        std::optional<std::string> platform;
        bool success;
        std::string detail_start;
        std::string reason;  // in the detail of a failure
    };
    // qVersion() gives the version of the Qt library loaded at run time, so the expected text
    // follows the machine's Qt.
    const std::string qt = std::string("Qt ") + qVersion();
    const std::vector<Case> cases = {
        {std::nullopt, true, qt + ", platform=offscreen, icon=", ""},
        {"minimal", true, qt + ", platform=minimal, icon=", ""},
        {"", false, "SelfTestError: Qt cannot start with platform=: ", "could not connect to display"},
        {"xcb", false, "SelfTestError: Qt cannot start with platform=xcb: ", "could not connect to display"},
        {"no-such-platform", false, "SelfTestError: Qt cannot start with platform=no-such-platform: ",
         "Could not find the Qt platform plugin \"no-such-platform\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform.value_or("(unset)"));
        ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
        const SelfTestCheck check = run_check("qt", [this] { return internal::qt_check(icon_); });
        EXPECT_EQ(check.success, c.success) << check.detail;
        EXPECT_EQ(check.detail.rfind(c.detail_start, 0), 0u) << check.detail;
        if (c.success) {
            EXPECT_TRUE(check.detail.ends_with(icon_.string())) << check.detail;
        } else {
            EXPECT_NE(check.detail.find(c.reason), std::string::npos) << check.detail;
            // Qt's explanation for a failed start can run over several lines, but a detail must
            // stay on one.
            EXPECT_EQ(check.detail.find('\n'), std::string::npos) << check.detail;
        }
        // The worker's platform choice stays in the worker.
        EXPECT_EQ(std::getenv("QT_QPA_PLATFORM") == nullptr, !c.platform.has_value());
    }
}

TEST_F(QtCheckTest, AnIconFailureInTheWorkerKeepsItsOwnText) {
    const fs::path missing = dir_ / "missing.png";
    const SelfTestCheck check = run_check("qt", [&missing] { return internal::qt_check(missing); });
    EXPECT_FALSE(check.success);
    // The whole text is compared: the error raised in the worker arrives with one type name in
    // front and no wording about Qt failing to start.
    EXPECT_EQ(check.detail, "SelfTestError: application icon is missing or invalid: " + missing.string());
}

TEST_F(QtCheckTest, AProgramThatIsNoWorkerFailsTheCheck) {
    // /bin/true exits at once with status 0 and never answers as a worker, so a clean exit status
    // alone must not count as success.
    const SelfTestCheck check = run_check("qt", [this] { return internal::qt_check(icon_, fs::path("/bin/true")); });
    EXPECT_FALSE(check.success);
    EXPECT_EQ(check.detail.rfind("WorkerStartError: ", 0), 0u) << check.detail;
}

TEST_F(QtCheckTest, AQtThatCannotStartStillGivesTheWholeReport) {
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    const SelfTestReport report = run_self_test();
    // "qt" is first in the table, so a full count shows that its failure did not cut the run
    // short.
    ASSERT_EQ(report.checks.size(), EXPECTED_CHECKS.size());
    const SelfTestCheck qt = check_named(report, "qt");
    EXPECT_FALSE(qt.success);
    EXPECT_EQ(qt.detail.rfind("SelfTestError: Qt cannot start with platform=xcb: ", 0), 0u) << qt.detail;
    EXPECT_FALSE(report.success);
    EXPECT_TRUE(check_named(report, "sqlite").success) << check_named(report, "sqlite").detail;
    EXPECT_TRUE(check_named(report, "spawn").success) << check_named(report, "spawn").detail;
}

// Without a cloud configuration the key is left out, not written as null; once one is set it comes
// last.
TEST(SelfTestReportForm, KeysAreInTheReportsOrder) {
    SelfTestReport report;
    report.version = "1.2.3";
    report.frozen = false;
    report.success = true;
    report.capabilities = core::BuildCapabilities{"linux", "x86_64", "PulseAudio", "cpu", true, true, false, std::nullopt};
    report.checks.push_back(SelfTestCheck{"qt", true, true, "Qt 6"});
    report.checks.push_back(SelfTestCheck{"community_diarization", false, false, "not installed"});
    const auto dict = report.to_dict();
    std::vector<std::string> keys;
    for (const auto& item : dict.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "frozen", "success", "capabilities", "checks"}));
    EXPECT_EQ(dict["capabilities"], report.capabilities.to_dict());
    // Comparing the dumped text also fixes the order of the keys inside a check, with "success"
    // ahead of "required".
    EXPECT_EQ(dict["checks"][1].dump(), R"({"name":"community_diarization","success":false,"required":false,"detail":"not installed"})");

    report.cloud_config = nlohmann::ordered_json{{"schema_version", 1}, {"api_base_url", "https://api.example"}};
    const auto with_cloud = report.to_dict();
    // An ordered_json keeps its keys in the order of insertion, so the element before end() is the
    // one written last.
    EXPECT_EQ(std::prev(with_cloud.end()).key(), "cloud_config");
}

TEST(RunCheck, AnyErrorBecomesAFailedEntry) {
    const SelfTestCheck ok = run_check("x", [] { return std::string("fine"); });
    EXPECT_TRUE(ok.success);
    // No third argument was given, so this also fixes the default: a check is required unless the
    // caller says otherwise.
    EXPECT_TRUE(ok.required);
    EXPECT_EQ(ok.detail, "fine");

    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void, which does not fit a probe that yields a string.
    const SelfTestCheck own = run_check("x", []() -> std::string { throw SelfTestError("ffmpeg was not found"); }, false);
    EXPECT_FALSE(own.success);
    EXPECT_FALSE(own.required);
    EXPECT_EQ(own.detail, "SelfTestError: ffmpeg was not found");

    EXPECT_EQ(run_check("x", []() -> std::string { throw std::invalid_argument("bad"); }).detail, "invalid_argument: bad");
    // A thrown int has no what() to quote, so the detail is the name of the type with fixed words
    // after it.
    EXPECT_EQ(run_check("x", []() -> std::string { throw 7; }).detail, "int: unknown error");
}

TEST(SpawnCheck, AProgramThatIsNoWorkerFailsTheCheck) {
    const SelfTestCheck check = run_check("spawn", [] { return internal::spawn_probe(fs::path("/bin/true")); });
    EXPECT_FALSE(check.success);
    EXPECT_EQ(check.detail.rfind("WorkerStartError: ", 0), 0u) << check.detail;
}

TEST(LlamaCheck, ThisMachinesLibraryLoadsAsACpuBuild) {
    tindrel::testing::TempDir dir;  // llama.cpp's own messages go to the program log there
    ScopedEnv data("TINDREL_DATA_DIR", (dir / "data").string());
    // The guard's state is answered by a function given here, so the result does not depend on
    // whether this process has the real guard active.
    const std::string detail = internal::llama_probe({.guard_active = [] { return true; }});
    EXPECT_EQ(detail.rfind("llama.cpp loaded, gpu_offload=", 0), 0u) << detail;
    EXPECT_TRUE(detail.ends_with(", accelerator=cpu, disk_cache=disabled")) << detail;
}

TEST(LlamaCheck, FailuresNameWhatIsWrong) {
    tindrel::testing::TempDir dir;
    const fs::path cpu_folder = dir / "cpu";
    const fs::path cuda_folder = dir / "cuda";
    const fs::path windows_folder = dir / "windows";
    const fs::path debian_folder = dir / "debian";
    fs::create_directories(cpu_folder);
    fs::create_directories(cuda_folder);
    fs::create_directories(windows_folder);
    // Here the backend library lies two levels below the folder handed to the probe, so the probe
    // has to find it there as well as directly inside.
    fs::create_directories(debian_folder / "ggml" / "backends0");
    // The name of the file is enough for the folder to count as a CUDA build. The content is plain
    // text, so loading it must fail, which separates detection from loading.
    std::ofstream(cuda_folder / "libggml-cuda.so") << "not a library";
    std::ofstream(windows_folder / "ggml-cuda.dll") << "not a library";
    std::ofstream(debian_folder / "ggml" / "backends0" / "libggml-cuda.so") << "not a library";
    const auto yes = [] { return true; };
    const auto no = [] { return false; };
    struct Case {
        std::string declared;
        fs::path folder;
        std::function<bool()> guard_active;
        std::string detail_prefix;
        // This and the two members below have defaults, so a row can end after the prefix unless
        // it is about a packaged build or another platform.
        bool frozen = false;
        std::function<bool()> distribution_available = [] { return false; };
        std::string platform = "linux";
    };
    // With "cuda" declared and cuda_folder given, the file name matches the declaration, so the
    // mismatch check passes and the failure comes from loading. With "cpu" declared, the same
    // folder already fails as a mismatch.
    const std::vector<Case> cases = {
        {"cpu", cpu_folder, no, "SelfTestError: the llama.cpp persistent disk-cache guard is inactive"},
        {"cuda", cpu_folder, yes, "SelfTestError: llama.cpp accelerator mismatch: build declares cuda, installed library supports cpu"},
        {"cpu", cuda_folder, yes, "SelfTestError: llama.cpp accelerator mismatch: build declares cpu, installed library supports cuda"},
        {"cuda", cuda_folder, yes, "SelfTestError: llama.cpp CUDA backend cannot load its CUDA runtime: "},
        {"cuda", debian_folder, yes, "SelfTestError: llama.cpp CUDA backend cannot load its CUDA runtime: "},
        {"cuda", windows_folder, yes, "SelfTestError: llama.cpp CUDA backend cannot load its CUDA runtime: ", false, no,
         "win32"},
        // Windows names its backend otherwise: a ".so" found by the detection is not its library.
        {"cuda", cuda_folder, yes, "SelfTestError: llama.cpp CUDA backend library is missing", false, no, "win32"},
        {"cpu", cpu_folder, yes, "SelfTestError: this release still carries llama.cpp's persistent disk-cache component",
         true, yes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared + " " + c.folder.filename().string() + " " + c.platform);
        // Designated initializers must follow the order in which LlamaProbeInputs declares its
        // fields, so a new field has to be added here at its own place.
        const internal::LlamaProbeInputs inputs{.declared_accelerator = c.declared,
                                                .frozen = c.frozen,
                                                .platform = c.platform,
                                                .guard_active = c.guard_active,
                                                .distribution_available = c.distribution_available,
                                                .library_folder = c.folder};
        const SelfTestCheck check = run_check("llama_runtime", [&] { return internal::llama_probe(inputs); });
        EXPECT_FALSE(check.success);
        // Only the start is compared, because the loader's own words follow in some cases and vary
        // with the system.
        EXPECT_EQ(check.detail.rfind(c.detail_prefix, 0), 0u) << check.detail;
    }
    // The disk-cache component only matters to a packaged build.
    EXPECT_NO_THROW(internal::llama_probe({.distribution_available = yes, .library_folder = cpu_folder}));
}

// In a fresh worker, as a "cuda" build runs it: the same outcomes come back with their words.
TEST(LlamaCheck, TheWorkerRunGivesTheSameAnswer) {
    tindrel::testing::TempDir dir;  // llama.cpp's own messages go to the worker's log there
    ScopedEnv data("TINDREL_DATA_DIR", (dir / "data").string());
    // An error on either side would throw and fail the test, so this compares two successful
    // details in full.
    EXPECT_EQ(internal::llama_worker_check({}), internal::llama_probe({}));
    // The declared accelerator has to reach the worker for this to fail, and the error has to come
    // back with its type and text unchanged.
    const SelfTestCheck mismatch = run_check("llama_runtime", [] {
        return internal::llama_worker_check({.declared_accelerator = "cuda"});
    });
    EXPECT_EQ(mismatch.detail,
              "SelfTestError: llama.cpp accelerator mismatch: build declares cuda, installed library supports cpu");
}

// Each check leaves one line in the program log, and a log that cannot be opened changes nothing.
TEST(RunCheck, LogsEachCheckWithItsOutcomeAndDuration) {
    tindrel::testing::TempDir dir;
    ScopedEnv data("TINDREL_DATA_DIR", (dir / "data").string());
    // Any logger opened by an earlier test is dropped after the variable is set, so the next
    // message opens the log in this test's directory.
    core::testing::reset_logging();
    run_check("fine", [] { return std::string("ok"); });
    run_check("broken", []() -> std::string { throw SelfTestError("no"); }, false);
    // Messages may still sit in the logger's buffer; without the flush the file read below could
    // lack the last ones.
    core::get_logger()->flush();
    const std::string log = tindrel::testing::read_file(dir / "data" / "logs" / "tindrel.log");
    // The search text ends after "0.0", so a duration such as 0.012 matches while one of 0.1
    // seconds or more does not.
    EXPECT_NE(log.find("self-test check name=fine success=true seconds=0.0"), std::string::npos) << log;
    EXPECT_NE(log.find("self-test check name=broken success=false seconds=0.0"), std::string::npos) << log;

    std::ofstream(dir / "file") << "x";
    // The same variable is set a second time within the scope of the first; this object is
    // destroyed first, so the two are undone in the right order.
    ScopedEnv unwritable("TINDREL_DATA_DIR", (dir / "file" / "data").string());
    core::testing::reset_logging();
    EXPECT_EQ(run_check("fine", [] { return std::string("still ok"); }).detail, "still ok");
    // Drops the logging state made under the unusable path, so a later test does not inherit it.
    core::testing::reset_logging();
}

// googletest builds a new fixture object for each test, so scripts written by one test are not
// seen by another.
class ToolCheckTest : public ::testing::Test {
protected:
    tindrel::testing::TempDir dir_;
};

TEST_F(ToolCheckTest, OutcomesOfTheVersionRun) {
    struct Case {
        const char* script;
        bool success;
        std::string detail_after_path;  // success: after "PATH: "; failure: the whole detail
    };
    // On success the first non-blank line of stdout is taken and trimmed, or stderr when stdout is
    // empty. On failure stderr goes before stdout, so "out text" gives way to "bad option
    // -version", and the exit status is named when neither holds text. A zero status with no
    // output is a failure too.
    const std::vector<Case> cases = {
        {"echo \"fake version 1.0 Copyright\"; echo second line", true, "fake version 1.0 Copyright"},
        {"echo \"only on stderr 2.0\" >&2", true, "only on stderr 2.0"},
        {"echo; echo '  padded 3.0  '", true, "padded 3.0"},
        {"echo 'out text'; echo '  bad option -version  ' >&2; exit 1", false, "SelfTestError: bad option -version"},
        {"echo '  only stdout failure '; exit 1", false, "SelfTestError: only stdout failure"},
        {"exit 3", false, "SelfTestError: fake -version exited with status 3"},
        {"exit 0", false, "SelfTestError: fake -version printed nothing"},
        {"test \"$1\" = -version || exit 9; echo 'argument seen'", true, "argument seen"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each case its own file, tool0, tool1 and so on, so no script is
        // overwritten after it has been run.
        const fs::path tool = write_script(dir_ / ("tool" + std::to_string(n++)), c.script);
        const SelfTestCheck check = run_check("fake", [&] { return internal::tool_probe("fake", tool, 5s); });
        EXPECT_EQ(check.success, c.success) << c.script << " -> " << check.detail;
        // A success puts the tool's path in front of the line; a failure names the tool by the
        // label "fake", not by its file name.
        EXPECT_EQ(check.detail, c.success ? tool.string() + ": " + c.detail_after_path : c.detail_after_path) << c.script;
    }
}

TEST_F(ToolCheckTest, MissingToolIsNamed) {
    // A tool that was not found is passed as an empty optional, and the probe must report it by
    // name without trying to run anything.
    const SelfTestCheck check = run_check("ffprobe", [] { return internal::tool_probe("ffprobe", std::nullopt); });
    EXPECT_FALSE(check.success);
    EXPECT_EQ(check.detail, "SelfTestError: ffprobe was not found");
}

TEST_F(ToolCheckTest, AToolThatHangsIsEndedWithItsChildren) {
    const fs::path marker = dir_ / "child-pid";
    // The first sleep runs in the background and its process id, from $!, goes to the marker file.
    // The second keeps the script itself alive past the time limit.
    const fs::path tool = write_script(dir_ / "hang", "sleep 30 & echo $! > '" + marker.string() + "'; sleep 30");
    const auto started = std::chrono::steady_clock::now();
    // Time enough for the script to start its child and name it, even on a machine under load.
    const SelfTestCheck check = run_check("hang", [&] { return internal::tool_probe("hang", tool, 2500ms); });
    EXPECT_FALSE(check.success);
    EXPECT_EQ(check.detail, "SelfTestError: hang -version did not finish within 2500 ms");
    // The bound lies below the 30 seconds of the sleeps, so a probe that waited for the script or
    // its child to end by itself would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    std::ifstream in(marker);
    pid_t grandchild = 0;
    // An ASSERT, because without a process id read from the marker the wait below would be asked
    // about 0 instead of the child.
    ASSERT_TRUE(in >> grandchild);
    // The whole process group was killed: the background sleep is gone (or a zombie of init).
    EXPECT_TRUE(tindrel::testing::wait_until_gone(grandchild));
}

// These tests call qt_probe in this process, unlike the qt_check tests above, which leave Qt to a
// worker.
class QtProbeTest : public ::testing::Test {
protected:
    tindrel::testing::TempDir dir_;
};

TEST_F(QtProbeTest, LoadsAValidIconAndRefusesOthers) {
    ScopedEnv platform("QT_QPA_PLATFORM", "minimal");  // a caller's choice stays
    const fs::path icon = write_icon(dir_ / "tindrel.png");
    std::ofstream(dir_ / "broken.png") << "not a picture";

    const std::string detail = internal::qt_probe(icon);
    EXPECT_EQ(detail.rfind(std::string("Qt ") + qVersion() + ", platform=minimal, icon=", 0), 0u) << detail;
    EXPECT_TRUE(detail.ends_with(icon.string()));
    // A file that is absent and one that cannot be decoded give the same message. Each call also
    // needs the application object of the call before to be gone, since Qt allows one at a time.
    for (const fs::path& bad : {dir_ / "missing.png", dir_ / "broken.png"}) {
        const SelfTestCheck check = run_check("qt", [&] { return internal::qt_probe(bad); });
        EXPECT_FALSE(check.success);
        EXPECT_EQ(check.detail, "SelfTestError: application icon is missing or invalid: " + bad.string());
    }
    EXPECT_EQ(QCoreApplication::instance(), nullptr);  // the probe's own application is gone again
}

}  // namespace
}  // namespace tindrel::selftest
