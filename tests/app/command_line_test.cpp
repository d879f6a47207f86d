/*
 * Checks the program's command line from two sides. The CommandLineTest cases start the program
 * through the fixture and compare its exit status, both output streams and the files it leaves
 * under the test's root folder, home and data directory. The CommandLineInProcess cases call main,
 * the prefix expansion and the parser directly, where parsed fields, exceptions and the
 * environment can be examined. As main changes the environment of the calling process, those that
 * run it put guards around the variables first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_line.h"
#include "core/child_process.h"
#include "core/logging.h"
#include "core/version.h"
#include "program_fixture.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/working_folder.h"

namespace tindrel::app {
namespace {

namespace fs = std::filesystem;

using CommandLineTest = ProgramTest;

TEST_F(CommandLineTest, VersionPrintsTheVersionAndTouchesNoData) {
    auto result = run({"--version"});
    EXPECT_EQ(result.status.returncode(), 0);
    EXPECT_EQ(result.stdout_text, core::app_version() + "\n");
    EXPECT_EQ(result.stderr_text, "");
    // The version has to be answered before anything creates the data directory or opens a log in
    // it.
    EXPECT_FALSE(fs::exists(data()));
}

// Two of these lines hold a report option without its action, which would be a usage error by
// itself; the version request comes before that check. The shortened "--vers" counts as the full
// name.
TEST_F(CommandLineTest, VersionWinsOverEveryOtherAction) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--self-test", "--version"},
                                               {"--version", "--install-parakeet"},
                                               {"--parakeet-report", "x", "--version"},
                                               {"--vers", "--self-test-report", "r.json"}}) {
        auto result = run(args);
        EXPECT_EQ(result.status.returncode(), 0) << args.front();
        EXPECT_EQ(result.stdout_text, core::app_version() + "\n") << args.front();
    }
    EXPECT_FALSE(fs::exists(root_ / "r.json"));
}

TEST_F(CommandLineTest, UnknownOptionsAndMissingValuesAreUsageErrors) {
    auto unknown = run({"--no-such-option"});
    // The empty message leaves the exact wording open here; the check below wants just the
    // option's name in the error line.
    expect_usage_error(unknown, "");
    EXPECT_NE(error_line(unknown.stderr_text).find("--no-such-option"), std::string::npos)
        << unknown.stderr_text;
    expect_usage_error(run({"--data-dir"}), "argument --data-dir: expected one argument");
    // Unknown arguments are gathered and reported together, in the order given and as typed, with
    // the "=1" still attached.
    expect_usage_error(run({"stray", "--no-such=1"}), "unrecognized arguments: stray --no-such=1");
    // Looks like a worker start but has no channel: an ordinary (wrong) command line.
    expect_usage_error(run({"--worker", "diagnostic", "--channel-fd", "3"}), "");
}

TEST_F(CommandLineTest, LeftoverOptionsAreUsageErrorsInTheirOrder) {
    const std::string self_test = "--self-test-report requires --self-test";
    const std::string community =
        "--community-report requires --install-community-diarization or --verify-community-diarization";
    const std::string parakeet =
        "Parakeet report/runtime/source options require --install-parakeet or --verify-parakeet";
    // The second case names all three reports with the self-test one last and still gets the
    // self-test message; the third drops that one and gets the community message although the
    // Parakeet option stands first. The order therefore belongs to the checks, not to the command
    // line.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--self-test-report", "r.json"}, self_test},
        {{"--parakeet-report", "p.json", "--community-report", "c.json", "--self-test-report", "r.json"},
         self_test},
        {{"--parakeet-report", "p.json", "--community-report", "c.json"}, community},
        {{"--community-report", "c.json"}, community},
        {{"--parakeet-report", "p.json"}, parakeet},
        {{"--parakeet-runtime-prefix", "/opt/x"}, parakeet},
        {{"--parakeet-source-checkout", "/src/x"}, parakeet},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.front());
        expect_usage_error(run(args), message);
    }
    // The first two cases name r.json, and a refused command line must not create it.
    EXPECT_FALSE(fs::exists(root_ / "r.json"));
}

TEST_F(CommandLineTest, UniquePrefixesAndEqualsValuesAreAccepted) {
    auto result = run({"--vers"});
    EXPECT_EQ(result.status.returncode(), 0);
    EXPECT_EQ(result.stdout_text, core::app_version() + "\n");

    expect_usage_error(
        run({"--verify"}),
        "ambiguous option: --verify could match --verify-community-diarization, --verify-parakeet");
    // A full name wins even when a longer option begins with it: "--self-test" is accepted
    // throughout these tests although "--self-test-report" also fits. "--self" is neither name in
    // full, so it is refused.
    expect_usage_error(run({"--self"}),
                       "ambiguous option: --self could match --self-test, --self-test-report");
    // Values after "=" or as the next argument, also for shortened names.
    expect_usage_error(run({"--self-test-rep=r.json"}), "--self-test-report requires --self-test");
    // The complaint is about the missing action, which shows that the short name was recognized
    // and "p.json" was taken as its value.
    expect_usage_error(
        run({"--parakeet-rep", "p.json"}),
        "Parakeet report/runtime/source options require --install-parakeet or --verify-parakeet");
    // An option without a value refuses one, and this error comes before the version gets a chance
    // to be printed.
    expect_usage_error(run({"--version=yes"}), "argument --version: ignored explicit argument 'yes'");
}

TEST_F(CommandLineTest, HelpListsEveryOptionInOrderWithPlaceholders) {
    for (const std::string flag : {"-h", "--help", "--he"}) {
        // The unknown option after the flag would be a usage error if the parser read on.
        auto result = run({flag, "--no-such-option-after"});
        EXPECT_EQ(result.status.returncode(), 0) << flag << result.stderr_text;
        EXPECT_EQ(result.stdout_text.rfind(
                      "usage: tindrel [-h] [--version] [--self-test] [--data-dir DATA_DIR]", 0),
                  0u)
            << result.stdout_text;
    }
    // The help ends the reading: a broken argument after it is never looked at.
    auto before_broken = run({"-h", "--data-dir"});
    EXPECT_EQ(before_broken.status.returncode(), 0) << before_broken.stderr_text;
    EXPECT_EQ(before_broken.stdout_text, run({"--help"}).stdout_text);
    EXPECT_EQ(before_broken.stderr_text, "");

    const std::string help = run({"--help"}).stdout_text;
    // Starting at the options heading keeps the names in the usage line from counting as hits.
    // Each later search starts at the previous hit, so the options have to appear in the order of
    // the table.
    std::size_t last = help.find("options:");
    ASSERT_NE(last, std::string::npos);
    for (const auto& option : option_table()) {
        std::string invocation(option.name);
        if (option.takes_value) {
            std::string placeholder;
            // Derives the placeholder from the name: "--data-dir" loses its two dashes, and the
            // rest becomes "DATA_DIR".
            for (char c : option.name.substr(2))
                placeholder += c == '-' ? '_' : static_cast<char>(std::toupper(c));
            invocation += " " + placeholder;
        }
        auto at = help.find("  " + invocation, last);
        ASSERT_NE(at, std::string::npos) << invocation;
        last = at;
        // The help text follows, possibly wrapped: compare with white space folded.
        std::istringstream words(help.substr(at + invocation.size() + 2));
        std::string word;
        // Words are taken from the help until the text is as long as the expected one, which stops
        // the loop before it runs into the next option. A missing or changed word then shows up as
        // a difference.
        std::string folded;
        std::istringstream expected{std::string(option.help)};
        std::string expected_folded;
        while (expected >> word) expected_folded += word + " ";
        while (folded.size() < expected_folded.size() && words >> word) folded += word + " ";
        EXPECT_EQ(folded, expected_folded) << invocation;
    }
    EXPECT_NE(help.find("--parakeet-source-checkout PARAKEET_SOURCE_CHECKOUT"), std::string::npos);
}

TEST_F(CommandLineTest, SelfTestReportIsWrittenThenPrintedAlike) {
    // "~" is the home directory; missing folders are created.
    auto result = run(
        {"--self-test", "--self-test-report", "~/reports/new/r.json", "--parakeet-report", "ignored.json"});
    // Either status will do, because a check may fail on the machine that runs the tests. What
    // matters is that the status agrees with the report, as compared further down.
    ASSERT_TRUE(result.status.returncode() == 0 || result.status.returncode() == 1) << result.stderr_text;
    const fs::path report = home() / "reports" / "new" / "r.json";
    ASSERT_TRUE(fs::exists(report)) << result.stderr_text;
    const std::string written = testing::read_file(report);
    EXPECT_EQ(written, result.stdout_text);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n');
    // Together with the check above, this asks for exactly one newline at the end. For a text of
    // one character size() - 2 wraps round, and at() then throws instead of reading out of range.
    EXPECT_NE(written.at(written.size() - 2), '\n');

    auto parsed = nlohmann::ordered_json::parse(written);
    ASSERT_TRUE(parsed.is_object());
    // The ordered JSON type keeps the keys as written; the ordinary one sorts them by name and
    // would hide a changed order.
    EXPECT_EQ(parsed.begin().key(), "version");
    EXPECT_EQ(parsed["version"], core::app_version());
    EXPECT_EQ(result.status.returncode(), parsed["success"].get<bool>() ? 0 : 1);
    // Two-space indentation, key order kept.
    EXPECT_EQ(written.rfind("{\n  \"version\": ", 0), 0u) << written.substr(0, 40);
    // Next to an action that runs, the leftover Parakeet option is ignored and its file is not
    // created. Without an action the same option is a usage error.
    EXPECT_FALSE(fs::exists(root_ / "ignored.json"));
}

TEST_F(CommandLineTest, DataDirReachesTheChildProcesses) {
    // The self-test starts a worker of this program; its log lands in the chosen data directory,
    // not in the one the environment named before.
    auto result = run({"--data-dir", "~/chosen", "--self-test"});
    ASSERT_TRUE(result.status.returncode() == 0 || result.status.returncode() == 1) << result.stderr_text;
    // With the error code passed in, a missing logs folder counts as zero files instead of
    // throwing, which the second use needs if the old data directory was never created.
    auto worker_logs = [](const fs::path& dir) {
        int count = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir / "logs", ec)) {
            if (entry.path().filename().string().starts_with("tindrel.worker-")) ++count;
        }
        return count;
    };
    EXPECT_GE(worker_logs(home() / "chosen"), 1) << result.stdout_text;
    EXPECT_EQ(worker_logs(data()), 0);
}

// Each check leaves its line in the program log, in run order; a data directory where no log can
// be written still gives the whole report (the database check names the problem) and its status.
TEST_F(CommandLineTest, TheSelfTestLogsEachCheckAndAnUnwritableLogChangesNothing) {
    const auto logged = run({"--self-test"});
    ASSERT_TRUE(nlohmann::ordered_json::accept(logged.stdout_text)) << logged.stderr_text;
    const auto report = nlohmann::ordered_json::parse(logged.stdout_text);
    std::vector<std::string> names;
    const std::string log = testing::read_file(data() / "logs" / "tindrel.log");
    const std::string marker = "self-test check name=";
    // A name runs from the marker to the next space, and its line must also hold the seconds. For
    // "self-test check name=qt seconds=0.2" the name is "qt". The search goes on one character
    // after the last hit, so it can't find the same one again.
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        names.push_back(log.substr(start, log.find(' ', start) - start));
        EXPECT_NE(log.substr(start, log.find('\n', start) - start).find(" seconds="), std::string::npos);
    }
    std::vector<std::string> expected;
    for (const auto& check : report.at("checks")) expected.push_back(check.at("name"));
    // Comparing the whole lists catches a missing line, a repeated one and a wrong order alike.
    EXPECT_EQ(names, expected);

    testing::write_file(root_ / "a-file", "x");
    // The data directory would lie below a regular file, so it can't be created whatever rights
    // the test user has.
    const auto unlogged = run({"--self-test"}, {{"TINDREL_DATA_DIR", (root_ / "a-file" / "data").string()}});
    EXPECT_EQ(unlogged.status.returncode(), 1) << unlogged.stderr_text;
    ASSERT_TRUE(nlohmann::ordered_json::accept(unlogged.stdout_text)) << unlogged.stdout_text << unlogged.stderr_text;
    const auto broken = nlohmann::ordered_json::parse(unlogged.stdout_text);
    // The number of checks stays the same when one fails. A check added to the self-test or taken
    // out of it changes this number here and in the Qt test.
    EXPECT_EQ(broken.at("checks").size(), 15u);
    EXPECT_FALSE(check_named(broken, "sqlite").at("success").get<bool>());
    // A check that doesn't need the data directory still passes, so the failure stays with the one
    // it concerns.
    EXPECT_TRUE(check_named(broken, "ffmpeg").at("success").get<bool>());
    // The trouble belongs in the report; an error line would mean that the program gave up instead
    // of finishing its checks.
    EXPECT_EQ(unlogged.stderr_text.find("tindrel: error: "), std::string::npos) << unlogged.stderr_text;
}

// The error line names the call that failed: the open of a folder, the write to a full device.
TEST_F(CommandLineTest, AnUnwritableReportFailsWithNothingPrinted) {
    testing::write_file(root_ / "a-file", "x");
    fs::create_directories(root_ / "a-folder");
    // The cases fail at different steps: the first path runs through a regular file, the second
    // can't be opened for writing because it is a folder, and the third opens normally and fails
    // when data is written.
    const struct {
        fs::path report;
        std::string error;  // empty: any error line
    } cases[] = {
        {root_ / "a-file" / "r.json", ""},
        {root_ / "a-folder",
         "std::runtime_error: cannot write " + (root_ / "a-folder").string() + ": Is a directory"},
        {"/dev/full", "std::runtime_error: cannot write /dev/full: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report.string());
        auto result = run({"--self-test", "--self-test-report", c.report.string()});
        EXPECT_EQ(result.status.returncode(), 1);
        // The report goes to its file before it is printed, so a failed write must leave standard
        // output empty.
        EXPECT_EQ(result.stdout_text, "");
        EXPECT_NE(result.stderr_text.find("tindrel: error: "), std::string::npos);
        if (!c.error.empty()) {
            EXPECT_EQ(error_line(result.stderr_text), c.error) << result.stderr_text;
        }
    }
}

TEST_F(CommandLineTest, AFailedWriteOfStandardOutputIsStatusOne) {
    // The descriptor stays owned here and is lent to every run below, so it has to outlive the
    // loop.
    const core::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--help"}, {"--self-test"}, {"--self-test", "--self-test-report", "r.json"}}) {
        SCOPED_TRACE(args.back());
        const auto result = run(args, {}, full.get());
        EXPECT_EQ(result.status.returncode(), 1) << result.stderr_text;
        // A self-test can end with 1 because of its own checks, so the status alone proves little;
        // the error line shows that the output was the cause.
        EXPECT_EQ(error_line(result.stderr_text), "cannot write to standard output: No space left on device")
            << result.stderr_text;
    }
    // The report file comes first and is complete.
    const std::string written = testing::read_file(root_ / "r.json");
    EXPECT_TRUE(nlohmann::ordered_json::accept(written)) << written;
}

// Whatever QT_QPA_PLATFORM holds, the self-test prints its whole report and ends with 0 or 1.
TEST_F(CommandLineTest, SelfTestReportsAQtThatCannotStart) {
    // The xcb case relies on Qt being unable to start on X11 in the child process, for example
    // because it has no display. Where that works, the expected status of 1 would not hold.
    for (const std::string platform : {"", "xcb", "no-such-platform"}) {
        SCOPED_TRACE("QT_QPA_PLATFORM=" + platform);
        const auto result = run({"--self-test"}, {{"QT_QPA_PLATFORM", platform}});
        EXPECT_EQ(result.status.returncode(), 1) << result.stderr_text;
        ASSERT_TRUE(nlohmann::ordered_json::accept(result.stdout_text)) << result.stdout_text << result.stderr_text;
        const auto report = nlohmann::ordered_json::parse(result.stdout_text);
        EXPECT_EQ(report.at("checks").size(), 15u);
        EXPECT_FALSE(report.at("success").get<bool>());
        const auto qt = check_named(report, "qt");
        ASSERT_TRUE(qt.is_object());
        EXPECT_FALSE(qt.at("success").get<bool>());
        const std::string detail = qt.at("detail");
        // For the last platform the detail has to begin with "SelfTestError: Qt cannot start with
        // platform=no-such-platform: ".
        const std::string start = "SelfTestError: Qt cannot start with platform=" + platform + ": ";
        EXPECT_EQ(detail.rfind(start, 0), 0u) << detail;
        // Something must follow the fixed start, so that the reader also learns the reason.
        EXPECT_GT(detail.size(), start.size()) << detail;
        // A Qt that can't start must not take the other checks down with it.
        EXPECT_TRUE(check_named(report, "sqlite").at("success").get<bool>());
    }
}

// Self-tests started together on one data directory: every one's database check passes, and
// nothing of theirs is left but the logs.
TEST_F(CommandLineTest, SelfTestsAtTheSameTimeShareADataDirectory) {
    constexpr int RUNS = 6;
    // Sized before the threads start: each thread writes its own element and the vector never
    // grows, so no lock is needed.
    std::vector<core::RunResult> results(RUNS);
    {
        // The inner block ends the life of the threads, and a jthread joins when it is destroyed.
        // All results are therefore complete before the loop below reads them.
        std::vector<std::jthread> runs;
        for (int i = 0; i < RUNS; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run.
            runs.emplace_back(core::logged_thread("self-test-" + std::to_string(i),
                                                  [this, &results, i] { results[i] = run({"--self-test"}); }));
        }
    }
    for (int i = 0; i < RUNS; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(nlohmann::ordered_json::accept(results[i].stdout_text)) << results[i].stderr_text;
        const auto sqlite = check_named(nlohmann::ordered_json::parse(results[i].stdout_text), "sqlite");
        ASSERT_TRUE(sqlite.is_object());
        EXPECT_TRUE(sqlite.at("success").get<bool>()) << sqlite.at("detail");
    }
    // A temporary database or other working file left behind by any of the runs would show up as a
    // further name.
    EXPECT_EQ(testing::names_in(data()), std::vector<std::string>{"logs"});
}

// A data directory or report path that is a link to a place that does not exist yet leads there:
// the target is created, never the link's own path.
TEST_F(CommandLineTest, LinksToPlacesNotYetMadeAreFollowed) {
    fs::create_symlink(root_ / "later" / "data", root_ / "data-link");
    // A relative link target counts from the folder that holds the link. chain-1 thus leads to
    // chain-2 beside it, and that one to no/such/parent/data, where even the parent folders are
    // missing.
    fs::create_symlink("chain-2", root_ / "chain-1");
    fs::create_symlink(root_ / "no" / "such" / "parent" / "data", root_ / "chain-2");
    fs::create_symlink(root_ / "reports" / "new" / "r.json", root_ / "report-link");
    fs::create_symlink(root_ / "report-folder", root_ / "folder-link");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        fs::path data_target;
        fs::path report_target;
    };
    // The first case gives both places as direct links, by option. The second takes the data
    // directory from the environment through two links in a row, and puts the report into new
    // folders below a linked one: folder-link/sub/r.json must end up as report-folder/sub/r.json.
    const std::vector<Case> cases = {
        {{"--data-dir", "data-link", "--self-test", "--self-test-report", "report-link"},
         {},
         root_ / "later" / "data",
         root_ / "reports" / "new" / "r.json"},
        {{"--self-test", "--self-test-report", "folder-link/sub/r.json"},
         {{"TINDREL_DATA_DIR", (root_ / "chain-1").string()}},
         root_ / "no" / "such" / "parent" / "data",
         root_ / "report-folder" / "sub" / "r.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_target);
        const auto result = run(c.args, c.environment);
        EXPECT_TRUE(result.status.returncode() == 0 || result.status.returncode() == 1) << result.stderr_text;
        // The logs folder at the far end shows that the data directory itself was created there,
        // not just resolved.
        EXPECT_TRUE(fs::is_directory(c.data_target / "logs")) << result.stderr_text;
        ASSERT_TRUE(fs::is_regular_file(c.report_target)) << result.stderr_text;
        const std::string written = testing::read_file(c.report_target);
        EXPECT_EQ(written, result.stdout_text);
        EXPECT_TRUE(check_named(nlohmann::ordered_json::parse(written), "sqlite").at("success").get<bool>());
    }
}

// In-process: the data directory is set before the version is printed.
TEST(CommandLineInProcess, DataDirIsSetEvenWhenTheVersionWins) {
    tindrel::testing::TempDir root;
    // main sets this variable in the test process itself, so the test starts with it unset and
    // guards it against leaking into later tests.
    testing::ScopedEnv data_dir("TINDREL_DATA_DIR", std::nullopt);
    testing::ScopedEnv home("HOME", root.path().string());

    ::testing::internal::CaptureStdout();
    const int status = main(std::vector<std::string>{"--version", "--data-dir", "~/tindrel-data"});
    const std::string out = ::testing::internal::GetCapturedStdout();
    const char* now = std::getenv("TINDREL_DATA_DIR");
    // getenv returns null for an unset variable, and a string must not be built from null.
    const std::string value = now ? now : "";

    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, core::app_version() + "\n");
    // The temporary folder may itself be reached through a link, so the expected path is resolved
    // in the same way as the one main stores.
    EXPECT_EQ(value, (fs::canonical(root.path()) / "tindrel-data").string());
    // Setting the data directory must not create it; a version request leaves the disk as it was.
    EXPECT_FALSE(fs::exists(root.path() / "tindrel-data"));
}

TEST(CommandLineInProcess, DataDirIsMadeAbsoluteWithLinksResolved) {
    tindrel::testing::TempDir root;
    fs::create_directories(root.path() / "real");
    fs::create_symlink(root.path() / "real", root.path() / "link");
    testing::ScopedEnv data_dir("TINDREL_DATA_DIR", std::nullopt);
    std::vector<std::string> seen;
    {
        // Relative values are resolved against the working folder, so it is the test root while
        // main runs. The results are compared after this block.
        const testing::ScopedWorkingFolder inside(root.path());
        for (const std::string& given : {std::string("link/sub"), (root.path() / "link" / ".." / "x").string(),
                                         std::string("")}) {
            ::testing::internal::CaptureStdout();
            // The form with "=" can carry all three values, including the empty one.
            const int status = main(std::vector<std::string>{"--data-dir=" + given, "--version"});
            ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(status, 0);
            const char* now = std::getenv("TINDREL_DATA_DIR");
            seen.emplace_back(now ? now : "");
        }
    }

    const fs::path real_root = fs::canonical(root.path());
    ASSERT_EQ(seen.size(), 3u);
    // The last part does not exist yet; the link before it is resolved all the same.
    EXPECT_EQ(seen[0], (real_root / "real" / "sub").string());
    // ".." applies to where the link points, as the system resolves it.
    EXPECT_EQ(seen[1], (real_root / "x").string());
    // An empty value is the current folder.
    EXPECT_EQ(seen[2], real_root.string());
}

TEST(CommandLineInProcess, ExpandOptionPrefixes) {
    using V = std::vector<std::string>;
    // A value given as its own argument is joined to the full name, so "--data", "d" becomes
    // "--data-dir=d". Options without a value keep their place.
    EXPECT_EQ(expand_option_prefixes(V{"--vers", "--data", "d", "--self-test"}),
              (V{"--version", "--data-dir=d", "--self-test"}));
    // The first "=" separates name and value, so "a=b" stays whole. A name that fits no option is
    // passed on unchanged and left for the parser to report.
    EXPECT_EQ(expand_option_prefixes(V{"--data=a=b", "--par-nothing"}),
              (V{"--data-dir=a=b", "--par-nothing"}));
    // A value is taken as it is, even when it looks like a prefix of an option.
    EXPECT_EQ(expand_option_prefixes(V{"--data-dir=--vers"}), (V{"--data-dir=--vers"}));
    // As a separate argument "--vers" reads as an option, which leaves "--data-dir" without its
    // value.
    EXPECT_THROW(expand_option_prefixes(V{"--data-dir", "--vers"}), UsageError);
    // Two install options begin this way, so the prefix is ambiguous.
    EXPECT_THROW(expand_option_prefixes(V{"--install"}), UsageError);
}

// The parser reads left to right like the usual command-line parsers: a help request ends the
// reading, values may be empty or look like numbers, unknown arguments are named together.
TEST(CommandLineInProcess, ParserCasesTable) {
    // The optional keeps a data directory that was not given apart from one given as an empty
    // string, which is a valid value.
    struct Case {
        std::vector<std::string> args;
        std::string error;                       // empty: parses
        std::optional<std::string> data_dir;     // when it parses
        bool help = false;
    };
    // As a separate argument, a value that starts with a dash is accepted if it looks like a
    // number ("-5", "-.5"), contains a space ("-a b") or is the dash alone; "-h" and "--" are not.
    // After "=" even "-h" is a value. A repeated option keeps the last one, so "a" then "b" gives
    // "b". Help wins over unknown arguments before it, but not over an ambiguous "--p", which ends
    // the reading first.
    const std::vector<Case> cases = {
        {{"--data-dir="}, "", std::string()},
        {{"--data-dir", ""}, "", std::string()},
        {{"--data", "-5"}, "", std::string("-5")},
        {{"--data-dir", "-.5"}, "", std::string("-.5")},
        {{"--data-dir", "-a b"}, "", std::string("-a b")},
        {{"--data-dir", "-"}, "", std::string("-")},
        {{"--data-dir=-h"}, "", std::string("-h")},
        {{"--data-dir", "a", "--data-dir", "b"}, "", std::string("b")},
        {{"-h", "--data-dir"}, "", std::nullopt, true},
        {{"--no-such", "-h"}, "", std::nullopt, true},
        {{"-hv", "--p"}, "", std::nullopt, true},
        {{"--data-dir", "-h"}, "argument --data-dir: expected one argument", std::nullopt},
        {{"--data-dir", "--"}, "argument --data-dir: expected one argument", std::nullopt},
        {{"--p", "-h"},
         "ambiguous option: --p could match --parakeet-runtime-prefix, --parakeet-source-checkout, "
         "--parakeet-report",
         std::nullopt},
        {{"--pa=x"},
         "ambiguous option: --pa=x could match --parakeet-runtime-prefix, --parakeet-source-checkout, "
         "--parakeet-report",
         std::nullopt},
        {{"--he=1"}, "argument -h/--help: ignored explicit argument '1'", std::nullopt},
        {{"--version="}, "argument --version: ignored explicit argument ''", std::nullopt},
        {{"--no-such", "stray", "--version", "-x"}, "unrecognized arguments: --no-such stray -x", std::nullopt},
        {{"--version", "--", "--self-test"}, "unrecognized arguments: -- --self-test", std::nullopt},
        {{"-version"}, "unrecognized arguments: -version", std::nullopt},
    };
    // One constant parser serves all the cases, so nothing read in one may carry over into the
    // next.
    const ArgumentParser parser = build_parser();
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += "[" + arg + "]";
        SCOPED_TRACE(joined);
        if (!c.error.empty()) {
            try {
                parser.parse_args(c.args);
                // Without this line, a command line that should be refused but parses would pass
                // unnoticed.
                ADD_FAILURE() << "parsed";
            } catch (const UsageError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        // Declared outside the macro, which puts its statement into a scope of its own; the result
        // is still needed after it.
        CommandLineOptions options;
        ASSERT_NO_THROW(options = parser.parse_args(c.args));
        EXPECT_EQ(options.help, c.help);
        EXPECT_EQ(options.data_dir, c.data_dir);
    }
}

TEST(CommandLineInProcess, EachOptionStoresIntoItsOwnField) {
    std::vector<std::string> args;
    for (const auto& option : option_table()) {
        args.emplace_back(option.name);
        // The value is made from the option's own name, "data-dir-value" for "--data-dir", so two
        // fields that were mixed up can't look alike.
        if (option.takes_value) args.emplace_back(std::string(option.name.substr(2)) + "-value");
    }
    // Install and verify options stand side by side here: the parser accepts them together and
    // leaves the choice between actions to its caller.
    const CommandLineOptions o = build_parser().parse_args(args);
    EXPECT_TRUE(o.version && o.self_test && o.install_community_diarization && o.verify_community_diarization &&
                o.install_parakeet && o.verify_parakeet);
    // This needs the table to hold no help entry, as a help request would end the reading and
    // leave later fields unset.
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.data_dir, "data-dir-value");
    EXPECT_EQ(o.self_test_report, "self-test-report-value");
    EXPECT_EQ(o.community_report, "community-report-value");
    EXPECT_EQ(o.parakeet_runtime_prefix, "parakeet-runtime-prefix-value");
    EXPECT_EQ(o.parakeet_source_checkout, "parakeet-source-checkout-value");
    EXPECT_EQ(o.parakeet_report, "parakeet-report-value");
    // An empty command line is valid and leaves these fields unset.
    const CommandLineOptions none = build_parser().parse_args({});
    EXPECT_FALSE(none.version || none.self_test || none.data_dir || none.self_test_report);
}

}  // namespace
}  // namespace tindrel::app
