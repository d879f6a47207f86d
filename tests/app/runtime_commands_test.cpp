// The install and verify actions of the outside runtimes, run through the real program: their
// option rules, where their reports go, what a failure leaves and how the status follows. The
// Parakeet installer adopts a prebuilt prefix and fetches its model from a loopback hub.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acquisition/parakeet_pins.h"
#include "app/runtime_commands.h"
#include "program_fixture.h"
#include "support/fake_hub.h"
#include "support/fake_nemo_prefix.h"
#include "support/files.h"

namespace tindrel::app {
namespace {

namespace fs = std::filesystem;
using tindrel::testing::FakeHub;
using tindrel::testing::read_file;

// The whole model is 65536 bytes: the 4 bytes of "GGUF" and 65532 generated ones. The installation
// test compares the installed file's size with it.
constexpr std::int64_t MODEL_SIZE = 64 * 1024;

// Adds to the program fixture a loopback hub serving one small model and a fake runtime prefix, so
// an installation can run from start to finish without the network. Tests run the program through
// run_with_hub and read its report through written_report, which ties the file to standard output.
class RuntimeCommands : public ProgramTest {
protected:
    RuntimeCommands() {
        // The constructor runs before SetUp, so the prefix is written before SetUp asks for home;
        // create_directories accepts a folder that is already there.
        tindrel::testing::write_fake_nemo_prefix(prefix());
        const std::string model = "GGUF" + FakeHub::generated_content(MODEL_SIZE - 4);
        // The file is offered under the installer's own pinned names, and its etag is computed
        // from the content, so the two stay in step if the model changes.
        hub_.add_file({.repo_id = acquisition::PARAKEET_REPO_ID,
                       .path = acquisition::PARAKEET_MODEL_FILENAME,
                       .revision = acquisition::PARAKEET_REVISION,
                       .content = model,
                       .etag = FakeHub::sha256_hex(model),
                       .linked_etag = true});
    }

    // It lies directly under home so that "~/nemo" on the command line reaches it.
    fs::path prefix() const { return home() / "nemo"; }

    core::RunResult run_with_hub(const std::vector<std::string>& args) const {
        return run(args, {{"HF_ENDPOINT", hub_.endpoint()}});
    }

    // The printed report, which must be the file's text exactly; parsed.
    static nlohmann::ordered_json written_report(const core::RunResult& result, const fs::path& file) {
        const std::string text = read_file(file);
        // This failure does not stop the helper, so a caller still gets a parsed report when only
        // the two texts differ.
        EXPECT_EQ(text, result.stdout_text) << file;
        EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n")) << text;
        // Checking first turns bad text into a test failure that shows standard error, where parse
        // would throw. The null returned makes the callers' is_object() assertion stop the test.
        if (!nlohmann::ordered_json::accept(text)) {
            ADD_FAILURE() << "not JSON: " << text << result.stderr_text;
            return nullptr;
        }
        return nlohmann::ordered_json::parse(text);
    }

    // The ordered JSON type keeps keys as they appear in the text, so tests can check their order
    // as well as their names.
    static std::vector<std::string> keys_of(const nlohmann::ordered_json& report) {
        std::vector<std::string> keys;
        for (const auto& item : report.items()) keys.push_back(item.key());
        return keys;
    }

    // Each test has its own hub, so the requests and bytes it counts come from that test's runs
    // alone.
    FakeHub hub_;
};

TEST_F(RuntimeCommands, ParakeetOptionRulesAreUsageErrorsBeforeAnythingRuns) {
    const std::string exclusive = "--install-parakeet and --verify-parakeet are mutually exclusive";
    const std::string install_only = "Parakeet runtime/source options require --install-parakeet";
    const std::string one_source = "--parakeet-runtime-prefix and --parakeet-source-checkout are mutually exclusive";
    // The rows also fix which rule wins when several are broken. Install with verify is reported
    // first, even with both sources given; verify with both sources gives the install-only
    // message; the clash of sources shows only for an install on its own. The last row uses
    // shortened option names, one with "=", which must be recognised as the full ones.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--install-parakeet", "--verify-parakeet"}, exclusive},
        {{"--verify-parakeet", "--install-parakeet", "--parakeet-runtime-prefix", "p", "--parakeet-source-checkout",
          "c"},
         exclusive},
        {{"--install-parakeet", "--verify-parakeet", "--self-test"}, exclusive},
        {{"--verify-parakeet", "--parakeet-source-checkout", "c"}, install_only},
        {{"--verify-parakeet", "--parakeet-runtime-prefix", "p"}, install_only},
        {{"--verify-parakeet", "--parakeet-runtime-prefix", "p", "--parakeet-source-checkout", "c"}, install_only},
        {{"--install-parakeet", "--parakeet-runtime-prefix", "p", "--parakeet-source-checkout", "c",
          "--install-community-diarization"},
         one_source},
        {{"--install-parakeet", "--parakeet-run=p", "--parakeet-sour", "c"}, one_source},
    };
    for (const auto& [args, message] : cases) {
        // Several rows expect the same message, so the arguments are what identifies a failing
        // one.
        std::string joined;
        for (const auto& arg : args) joined += " " + arg;
        SCOPED_TRACE(joined);
        expect_usage_error(run_with_hub(args), message);
    }
    // The runs share one data folder and one hub, so checking once after the loop covers every
    // row.
    EXPECT_FALSE(fs::exists(data())) << "no report, no installation";
    EXPECT_TRUE(hub_.requests().empty());
}

// An installation adopts the prefix, fetches the model, and its verification is the report,
// written into the chosen data directory; options of later actions are ignored.
TEST_F(RuntimeCommands, InstallingWritesTheVerificationIntoTheChosenDataDirectory) {
    // No shell is involved, so the program itself has to expand "~" from the HOME that run sets.
    // The prefix and the data directory both rely on this.
    const auto installed = run_with_hub({"--data-dir", "~/chosen/data", "--install-parakeet",
                                         "--parakeet-runtime-prefix", "~/nemo", "--install-community-diarization",
                                         "--self-test-report", "r.json"});
    ASSERT_EQ(installed.status.returncode(), 0) << installed.stdout_text << installed.stderr_text;
    // The paths in the report are compared with this one, so links in the temporary folder's path
    // are resolved first. Only home is canonicalised, as it is sure to exist whether or not the
    // installation worked.
    const fs::path chosen = fs::canonical(home()) / "chosen" / "data";
    const auto report = written_report(installed, chosen / PARAKEET_DEFAULT_REPORT);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.at("ready"), true);
    EXPECT_EQ(keys_of(report).front(), "ready");
    // Checks the raw text, which parsing would hide: two-space indentation, with "ready" and
    // "root" as the first two keys.
    EXPECT_TRUE(installed.stdout_text.starts_with("{\n  \"ready\": true,\n  \"root\": ")) << installed.stdout_text;
    const fs::path root = report.at("root").get<std::string>();
    EXPECT_EQ(root.parent_path(), chosen / "models" / "asr");
    EXPECT_TRUE(fs::is_regular_file(report.at("runtime_executable").get<std::string>()));
    EXPECT_EQ(fs::file_size(report.at("model_path").get<std::string>()), static_cast<std::uintmax_t>(MODEL_SIZE));
    // The person at the terminal sees the model arrive; the report alone is on standard output.
    EXPECT_NE(installed.stderr_text.find("Parakeet model: downloaded"), std::string::npos) << installed.stderr_text;
    EXPECT_FALSE(fs::exists(chosen / COMMUNITY_DEFAULT_REPORT)) << "only the Parakeet action runs";
    // A relative report path would have landed in the working folder, root_.
    EXPECT_FALSE(fs::exists(root_ / "r.json"));
    // The run still has TINDREL_DATA_DIR pointing here, so this shows that --data-dir replaces it
    // entirely.
    EXPECT_FALSE(fs::exists(data()));

    // Verifying reads the same installation; the report goes where it is asked to.
    const auto verified = run_with_hub({"--data-dir", chosen.string(), "--verify-parakeet", "--parakeet-report",
                                        "~/reports/new/verify.json"});
    EXPECT_EQ(verified.status.returncode(), 0) << verified.stderr_text;
    // The test does not create the reports/new folders; the program has to make them before
    // writing.
    const auto verification = written_report(verified, home() / "reports" / "new" / "verify.json");
    // The whole reports must match, so a field added to one action's report has to appear with the
    // same value in the other's.
    EXPECT_EQ(verification, report);

    // Installing over a ready installation answers it without fetching anything.
    const auto sent = hub_.bytes_sent();
    // No prefix is given this time: the installation already in the data directory has to be
    // enough.
    const auto again = run_with_hub({"--data-dir", chosen.string(), "--install-parakeet"});
    EXPECT_EQ(again.status.returncode(), 0) << again.stderr_text;
    EXPECT_EQ(written_report(again, chosen / PARAKEET_DEFAULT_REPORT), report);
    EXPECT_EQ(hub_.bytes_sent(), sent);
}

// A verification that finds nothing is a finished check with a negative answer: status 1 and a
// list of reasons, without the "error" key that a stopped installation leaves. It must also reach
// that answer without asking the hub.
TEST_F(RuntimeCommands, VerifyingNothingInstalledIsNotReady) {
    const auto result = run_with_hub({"--verify-parakeet"});
    EXPECT_EQ(result.status.returncode(), 1) << result.stderr_text;
    const auto report = written_report(result, data() / PARAKEET_DEFAULT_REPORT);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.at("ready"), false);
    EXPECT_FALSE(report.at("reasons").empty());
    EXPECT_FALSE(report.contains("error"));
    EXPECT_TRUE(hub_.requests().empty());
}

// Whatever stops an installation, a report of exactly {"ready": false, "error": ...} is left.
TEST_F(RuntimeCommands, AFailedInstallationLeavesAnErrorReport) {
    const fs::path broken = root_ / "broken-nemo";
    // The prefix is like the good one except for the version its program prints, so the failure
    // comes from the version check and not from a missing file.
    tindrel::testing::write_fake_nemo_prefix(broken, {.stdout_text = "nemo-speech 0.9.0\n"});
    const struct {
        std::string name;
        std::vector<std::string> args;
    } cases[] = {
        {"missing prefix", {"--install-parakeet", "--parakeet-runtime-prefix", (root_ / "no-such-prefix").string()}},
        {"wrong runtime version", {"--install-parakeet", "--parakeet-runtime-prefix", broken.string()}},
        {"missing checkout",
         {"--install-parakeet", "--parakeet-source-checkout", (root_ / "no-such-checkout").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name contains a space, as in "missing prefix.json"; it is passed as one argument, so
        // no quoting is needed. Each row has its own file and cannot read another's report.
        const fs::path file = root_ / "reports" / (c.name + ".json");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--parakeet-report", file.string()});
        const auto result = run_with_hub(args);
        EXPECT_EQ(result.status.returncode(), 1) << result.stderr_text;
        const auto report = written_report(result, file);
        ASSERT_TRUE(report.is_object());
        // The exact list, in order, also rules out leftovers of a partly built verification such
        // as "root" or "reasons".
        EXPECT_EQ(keys_of(report), (std::vector<std::string>{"ready", "error"}));
        EXPECT_EQ(report.at("ready"), false);
        EXPECT_FALSE(report.at("error").get<std::string>().empty());
    }
    // Every row named its own report path, so nothing may be written to the default one as well.
    EXPECT_FALSE(fs::exists(data() / PARAKEET_DEFAULT_REPORT));
}

// Asking for both community actions installs (no usage error); either writes its report to the
// given path or the data directory's, and Parakeet's leftover options are not looked at.
TEST_F(RuntimeCommands, CommunityActionsReportWhereAsked) {
    // The second row names verify first and still expects an installation, so the order of the
    // options does not decide.
    const struct {
        std::vector<std::string> args;
        fs::path file;
        bool installs;
    } cases[] = {
        {{"--install-community-diarization"}, data() / COMMUNITY_DEFAULT_REPORT, true},
        {{"--verify-community-diarization", "--install-community-diarization", "--parakeet-report", "p.json"},
         data() / COMMUNITY_DEFAULT_REPORT,
         true},
        {{"--verify-community-diarization", "--community-report", "~/c/verify.json"},
         home() / "c" / "verify.json",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // The first two rows use the same default path, so a report left by one could be taken for
        // the next one's. Removing a file that is not there is no error.
        fs::remove(c.file);
        const auto result = run_with_hub(c.args);
        EXPECT_EQ(result.status.returncode(), 1) << result.stderr_text;
        const auto report = written_report(result, c.file);
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(report.at("ready"), false);
        // Without a hub account an installation cannot fetch the gated model.
        if (c.installs) {
            // The empty default makes a missing "error" key fail this check instead of throwing.
            // The verify row is left out because its negative answer need not carry an error.
            EXPECT_FALSE(report.value("error", "").empty()) << result.stdout_text;
        }
    }
    EXPECT_FALSE(fs::exists(root_ / "p.json"));
}

// The report path is an existing folder, so writing fails whatever the action itself found. The
// report must then not be printed either, since a caller could take it for one that was saved.
TEST_F(RuntimeCommands, AnUnwritableReportFailsWithNothingPrinted) {
    fs::create_directories(root_ / "a-folder");
    const std::string error = "std::runtime_error: cannot write " + (root_ / "a-folder").string() + ": Is a directory";
    // In the second row the installation fails too, on a prefix that does not exist, yet the error
    // expected is still the one about writing the report.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--verify-parakeet", "--parakeet-report", (root_ / "a-folder").string()},
             {"--install-parakeet", "--parakeet-runtime-prefix", "/no/such", "--parakeet-report",
              (root_ / "a-folder").string()},
             {"--verify-community-diarization", "--community-report", (root_ / "a-folder").string()}}) {
        SCOPED_TRACE(args.front());
        const auto result = run_with_hub(args);
        EXPECT_EQ(result.status.returncode(), 1);
        EXPECT_EQ(result.stdout_text, "");
        EXPECT_EQ(error_line(result.stderr_text), error) << result.stderr_text;
    }
}

}  // namespace
}  // namespace tindrel::app
