// The diarization installer against the loopback fake hub, a real `python3 -m venv` and real pip
// installing a wheel built by the test from a local folder.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "acquisition/community_fixture.h"
#include "acquisition/internal/community_python.h"
#include "core/digest.h"
#include "support/files.h"
#include "support/http_proxy.h"
#include "support/temp_dir.h"

namespace tindrel::acquisition::community_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Reads the bytes unchanged, so the checks on the manifest's layout and final newline see what is
// on disk; a file that cannot be opened gives an empty string.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Installs twice with equal options. The first run is checked through its report, the manifest
// file, the neighbouring folders and the console; the second must return the same installed_at and
// leave the hub's request count unchanged.
TEST_F(CommunityInstallTest, InstallsSnapshotAndPinnedPackagesThenAnswersAReadyRootWithoutTheHub) {
    serve_model();
    const nlohmann::ordered_json report = install_community_runtime(options());

    EXPECT_TRUE(report.at("ready")) << reasons_of(report);
    EXPECT_EQ(report.at("root"), root_.string());
    EXPECT_EQ(report.at("runtime_python"), (root_ / "runtime/bin/python").string());
    EXPECT_THAT(report.at("unverified"), IsEmpty()) << "the test pins every model file";
    // The report is an ordered_json, so this binds to a converted temporary, which the const
    // reference keeps alive until the test ends. The conversion also sorts object keys, which the
    // expected order of the file names below relies on.
    const nlohmann::json& manifest = report.at("manifest");
    EXPECT_EQ(manifest.at("packages").dump(), nlohmann::json({{PROBE_PACKAGE, "1.0"}}).dump());
    EXPECT_TRUE(std::regex_match(manifest.at("python").get<std::string>(), std::regex(R"(3\.\d+\.\d+)")));
    EXPECT_EQ(manifest.at("model_revision"), COMMUNITY_REVISION);
    EXPECT_EQ(manifest.at("model_license"), "CC-BY-4.0");
    std::vector<std::string> recorded;
    for (const auto& [path, entry] : manifest.at("files").items()) recorded.push_back(path);
    EXPECT_THAT(recorded, ElementsAre("config.yaml", "embedding/pytorch_model.bin", "plda/plda.npz",
                                      "plda/xvec_transform.npz", "segmentation/pytorch_model.bin"))
        << "the hub's bookkeeping below .cache is left out";
    // "plda weights" is 12 bytes long, and the digest is computed from the same text the fixture
    // serves.
    EXPECT_EQ(manifest.at("files").at("plda/plda.npz").dump(),
              nlohmann::json({{"sha256", core::sha256_hex("plda weights")}, {"size", 12}}).dump());
    const std::string written = file_text(root_ / "install-manifest.json");
    // Pins the layout of the file: two-space indentation, with "files" as the first key.
    EXPECT_THAT(written, StartsWith("{\n  \"files\": {"));
    EXPECT_EQ(written.back(), '\n');
    EXPECT_THAT(siblings(), IsEmpty()) << "no staging folder, no lock folder";

    bool pip_installed = false;
    for (const std::string& line : console_lines()) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr(HUB_TOKEN)));
        pip_installed = pip_installed || line.find("Successfully installed tindrel-probe-1.0") != std::string::npos;
    }
    EXPECT_TRUE(pip_installed) << "the package commands' output reaches the console";
    EXPECT_THAT(written, ::testing::Not(HasSubstr(HUB_TOKEN)));

    // Counted after the first run and before the second, so any request made by the second one
    // shows as a difference.
    const std::size_t requests = hub_requests();
    const nlohmann::ordered_json again = install_community_runtime(options());
    EXPECT_TRUE(again.at("ready"));
    EXPECT_EQ(again.at("manifest").at("installed_at"), manifest.at("installed_at")) << "nothing was reinstalled";
    EXPECT_EQ(hub_requests(), requests) << "a ready installation is answered without the network";
}

// Standard output carries the command line's JSON report alone: without a console of the caller's,
// what the environment and package commands print goes to standard error.
TEST(CommunityRuntimeCommand, ItsOutputGoesToStandardErrorNotToStandardOutput) {
    const tindrel::testing::TempDir dir;
    // Points a descriptor at a new file and returns a duplicate of the old target together with
    // the file's path. The caller must put the duplicate back with dup2 and close it, or the rest
    // of the test program keeps writing to the file.
    const auto captured = [&](int fd, const char* name) {
        const std::filesystem::path file = dir / name;
        const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Text still buffered by stdio belongs to the old target; without this flush it would turn
        // up in the captured file and break the check for empty output.
        std::fflush(nullptr);
        const int saved = ::dup(fd);
        ::dup2(target, fd);
        ::close(target);
        return std::pair{saved, file};
    };
    const auto [saved_out, out_file] = captured(STDOUT_FILENO, "out");
    const auto [saved_err, err_file] = captured(STDERR_FILENO, "err");
    // The shell command writes one line to each stream, so the test can tell where both of them
    // end up.
    internal::run_runtime_command({"/bin/sh", "-c", "echo Collecting torch; echo a warning >&2"}, {}, {});
    // Flushes while the descriptors still point at the files, so buffered text lands there and not
    // on the restored streams. The expectations come after the restoring, which lets their failure
    // messages reach the real output.
    std::fflush(nullptr);
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    EXPECT_EQ(tindrel::testing::read_file(out_file), "");
    const std::string errors = tindrel::testing::read_file(err_file);
    // The two lines are looked for separately, so other text on standard error does not fail the
    // test.
    EXPECT_NE(errors.find("Collecting torch\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("a warning\n"), std::string::npos) << errors;
}

// Weights the hub sends wrongly are not a matter of access: the text says what failed, without the
// hub-login advice, and the log has the whole story.
TEST_F(CommunityInstallTest, WeightsRefusedForTheirNameOrLengthSaySoAndAreLogged) {
    struct Case {
        const char* name;
        std::function<void(CommunityInstallTest&)> arrange;
        std::string expected;
        std::string logged;
    };
    // The altered listing must stay the last case: the cleanup in the loop clears the fault on
    // plda/plda.npz but does not take the added entry out of the hub again.
    const std::vector<Case> cases = {
        {"a body shorter than the listing says",
         [](CommunityInstallTest& t) {
             t.hub_.set_fault(COMMUNITY_REPO_ID, "plda/plda.npz", {.short_by = 10});
         },
         "A Community-1 weights file from the hub did not arrive whole (its size or SHA-256 differs from the hub's "
         "listing); nothing was installed, retry later. Error type: HubIntegrityError.",
         "plda/plda.npz"},
        {"a listed name that leaves the folder",
         [](CommunityInstallTest& t) { t.hub_.add_listing_entry(COMMUNITY_REPO_ID, "../escape.bin", 10, COMMUNITY_REVISION); },
         "The hub's listing of the Community-1 weights names a file that may not be written; nothing was installed. "
         "Error type: UnsafeRepoPathError.",
         "unsafe file name in repository listing"},
    };
    serve_model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that a match below cannot come from the log of the case
        // before.
        log_.clear();
        c.arrange(*this);
        EXPECT_EQ(error_text([&] { install_community_runtime(options()); }), c.expected);
        // Neither the root nor a neighbour may remain, which also means the next case starts from
        // an empty place.
        EXPECT_FALSE(fs::exists(root_));
        EXPECT_THAT(siblings(), IsEmpty());
        EXPECT_NE(log_.text().find("Community-1 snapshot refused"), std::string::npos) << log_.text();
        EXPECT_NE(log_.text().find(c.logged), std::string::npos) << log_.text();
        hub_.clear_fault(COMMUNITY_REPO_ID, "plda/plda.npz");
    }
}

// A failure that no login would mend (the network, a hub that fails or rations requests) says what
// failed instead of sending the user to the hub's login; the log has the whole story.
TEST_F(CommunityInstallTest, FailuresNoLoginWouldMendSayWhatFailedWithoutTheLoginAdvice) {
    struct Case {
        const char* name;
        std::function<void(CommunityInstallTest&, CommunityInstallOptions&)> arrange;
        std::string expected;
        std::string logged;
    };
    const std::string unreachable =
        "Could not reach the hub for the Community-1 weights (no connection, a proxy or a time-out); check the "
        "network and retry. Error type: HubTransferError.";
    // Builds the expected text for a status, for example "... Error type: HubError (HTTP 503)."
    // for 503.
    const auto failing = [](int status) {
        return "The hub failed to answer for the Community-1 weights; nothing was installed, retry later. Error type: "
               "HubError (HTTP " + std::to_string(status) + ").";
    };
    // Kept bound without listening, so it refuses, and no other test's server can take the port.
    core::UniqueFd unheard_port;
    // The logged text shows how far the installation came: with nobody listening the account check
    // already fails, while a fault on plda/plda.npz lets that check pass and breaks the download.
    const std::vector<Case> cases = {
        {"a hub nobody listens at",
         [&unheard_port](CommunityInstallTest&, CommunityInstallOptions& o) {
             auto [socket, port] = tindrel::testing::bind_loopback_port();
             // The socket moves to the enclosing scope because the port has to stay bound until
             // the installation runs, which is after this function has returned.
             unheard_port = std::move(socket);
             o.hub.endpoint = "http://127.0.0.1:" + std::to_string(port);
         },
         unreachable, "Community-1 account check failed"},
        {"a body cut off on the way",
         [](CommunityInstallTest& t, CommunityInstallOptions&) {
             // The body has 12 bytes, so the transfer ends early, after "plda".
             t.hub_.set_fault(COMMUNITY_REPO_ID, "plda/plda.npz", {.drop_after_bytes = 4});
         },
         unreachable, "Community-1 snapshot download failed"},
        {"a hub that fails",
         [](CommunityInstallTest& t, CommunityInstallOptions&) {
             t.hub_.set_fault(COMMUNITY_REPO_ID, "plda/plda.npz", {.status = 503, .status_count = -1});
         },
         failing(503), "HTTP 503"},
        {"a hub that rations requests",
         [](CommunityInstallTest& t, CommunityInstallOptions&) {
             t.hub_.set_fault(COMMUNITY_REPO_ID, "plda/plda.npz", {.status = 429, .status_count = -1});
         },
         failing(429), "HTTP 429"},
    };
    serve_model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // Made anew for each case, so the dead endpoint set by the first one does not carry over
        // to the others.
        CommunityInstallOptions o = options();
        c.arrange(*this, o);
        const std::string text = error_text([&] { install_community_runtime(o); });
        EXPECT_EQ(text, c.expected);
        EXPECT_THAT(text, ::testing::Not(HasSubstr("hf auth login")));
        EXPECT_FALSE(fs::exists(root_));
        EXPECT_THAT(siblings(), IsEmpty());
        EXPECT_NE(log_.text().find(c.logged), std::string::npos) << log_.text();
        EXPECT_EQ(log_.text().find(HUB_TOKEN), std::string::npos);
        // Faults live in the shared hub, not in the options, so they must be cleared by hand
        // before the next case.
        hub_.clear_fault(COMMUNITY_REPO_ID, "plda/plda.npz");
    }
}

// Each failure ends the installation with its text, removes the staging folder, releases the lock
// and leaves no root behind.
TEST_F(CommunityInstallTest, EachFailureLeavesNoStagingFolderAndNoRoot) {
    struct Case {
        const char* name;
        std::function<void(CommunityInstallTest&, CommunityInstallOptions&)> arrange;
        std::string expected;
    };
    const std::string hub_advice =
        " Accept the model conditions and run `hf auth login`, then retry. Error type: HubError (HTTP 401).";
    // The cases fail at different points, from the refused host to the final offline check, yet
    // share one set of expectations. Most of them change their own copy of the options; the last
    // one changes the hub's config instead.
    const std::vector<Case> cases = {
        {"token the hub refuses",
         [](CommunityInstallTest&, CommunityInstallOptions& o) { o.hub.token = "hf_notthetokenofthetester"; },
         "Could not access gated Community-1 weights." + hub_advice},
        {"Intel Mac", [](CommunityInstallTest&, CommunityInstallOptions& o) { o.host = CommunityHost{"Darwin", "x86_64"}; },
         "Community-1 requires Apple Silicon on macOS because the pinned PyTorch and TorchCodec versions do not "
         "provide Intel macOS wheels."},
        {"model file the snapshot lacks",
         [](CommunityInstallTest&, CommunityInstallOptions& o) { o.pins.model_files.push_back({"plda/extra.npz"}); },
         "Community-1 model file is missing: plda/extra.npz"},
        {"model file with another digest",
         [](CommunityInstallTest&, CommunityInstallOptions& o) {
             // Index 2 is plda/plda.npz, following the order of model_bodies() in the fixture;
             // reordering that list would make this case hit another file. The pinned size still
             // fits, so the digest alone causes the failure.
             o.pins.model_files[2].sha256 = core::sha256_hex("other weights");
         },
         "Community-1 model file failed integrity verification: plda/plda.npz"},
        {"wheel whose digest is not in the lock list",
         [](CommunityInstallTest& t, CommunityInstallOptions& o) {
             const fs::path lock = t.work_ / "lock.txt";
             // Package name and version are right and just the digest belongs to other content, so
             // pip finds the wheel but refuses it in hash-checking mode. The temporary stream
             // closes at the end of the statement, so the file is complete before pip reads it.
             std::ofstream(lock) << PROBE_PACKAGE << "==1.0 --hash=sha256:" << core::sha256_hex("another wheel")
                                 << "\n";
             o.pins.package_steps[0].lock_file = lock;
         },
         "Community-1 runtime command failed with exit code 1."},
        {"pipeline that does not load offline",
         [](CommunityInstallTest& t, CommunityInstallOptions&) {
             t.hub_.replace_file({.repo_id = COMMUNITY_REPO_ID, .path = "config.yaml",
                                  .revision = COMMUNITY_REVISION, .content = "check: fail\n"});
         },
         "Community-1 offline pipeline load check failed: pipeline load failed: the segmentation model could not "
         "be read"},
    };
    serve_model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommunityInstallOptions o = options();
        c.arrange(*this, o);
        EXPECT_EQ(error_text([&] { install_community_runtime(o); }), c.expected);
        EXPECT_FALSE(fs::exists(root_));
        EXPECT_THAT(siblings(), IsEmpty());
        // Restores the config after each case, changed or not, so a case that follows the failing
        // pipeline would still get a loadable one.
        hub_.replace_file({.repo_id = COMMUNITY_REPO_ID, .path = "config.yaml", .revision = COMMUNITY_REVISION,
                           .content = "startup: ready\n"});
    }
}

// The counterpart of the wrong-digest case above: the same kind of lock line, but with the digest
// of the wheel the fixture built, must lead to a ready runtime.
TEST_F(CommunityInstallTest, WheelListedWithItsDigestInstallsInHashCheckingMode) {
    serve_model();
    CommunityInstallOptions o = options();
    const fs::path lock = work_ / "lock.txt";
    std::ofstream(lock) << PROBE_PACKAGE << "==1.0 --hash=sha256:" << wheel_.sha256 << "\n";
    o.pins.package_steps[0].lock_file = lock;
    EXPECT_TRUE(install_community_runtime(o).at("ready"));
}

// Cancels once after the download and once after the environment step, by raising the flag from
// inside the step callback. The installer has to notice it through cancel_event and clean up what
// it has built so far.
TEST_F(CommunityInstallTest, CancelBetweenStepsRemovesTheStagingFolder) {
    serve_model();
    for (const std::string_view moment : {COMMUNITY_STEP_DOWNLOADED, COMMUNITY_STEP_ENVIRONMENT}) {
        SCOPED_TRACE(std::string(moment));
        // Declared inside the loop so that the second moment starts with the flag down.
        std::atomic<bool> cancelled{false};
        CommunityInstallOptions o = options();
        o.cancel_event = [&] { return cancelled.load(); };
        o.on_step = [&](std::string_view now) {
            if (now == moment) cancelled = true;
        };
        EXPECT_THROW(install_community_runtime(o), DownloadCancelled);
        // The same options are used again with the flag still up, so this run must end with the
        // cancellation text.
        EXPECT_EQ(error_text([&] { install_community_runtime(o); }), COMMUNITY_INSTALL_CANCELLED_TEXT)
            << "a set event stops the next run at once";
        EXPECT_FALSE(fs::exists(root_));
        EXPECT_THAT(siblings(), IsEmpty());
    }
}

// Breaks an installed runtime, lets a second installation replace it, and throws from the step
// callback right after the exchange. At that point the root must already be the new runtime, with
// the old one beside it.
TEST_F(CommunityInstallTest, InterruptedSwapLeavesTheNewRuntimeWorkingAndKeepsTheOldOne) {
    serve_model();
    ASSERT_TRUE(install_community_runtime(options()).at("ready"));
    // An installation that no longer verifies is replaced.
    std::ofstream(root_ / "model" / "config.yaml", std::ios::trunc).close();
    // The missing file makes the root unready and also marks the old installation, so that it can
    // be recognised after the swap.
    fs::remove(root_ / "model" / "plda" / "plda.npz");
    // Without this the installer could answer from the ready root, and the swap would not be
    // reached.
    ASSERT_FALSE(verify().at("ready"));

    CommunityInstallOptions o = options();
    // The exception stands for an interruption. It has to pass through the installer with its text
    // intact, as the next expectation checks.
    o.on_step = [](std::string_view moment) {
        if (moment == SWAP_EXCHANGED) throw std::runtime_error("power cut");
    };
    EXPECT_EQ(error_text([&] { install_community_runtime(o); }), "power cut");
    EXPECT_TRUE(verify().at("ready")) << reasons_of(verify());
    const std::vector<std::string> left = siblings();
    // Asserted, not just expected, because the lines below read left[0].
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left[0], HasSubstr(".staging-")) << "the previous installation is kept, never removed";
    // The file deleted earlier is absent here too, so the kept folder is the previous installation
    // and not a copy of the new one.
    EXPECT_FALSE(fs::exists(fs::path(root_.parent_path() / left[0]) / "model" / "plda" / "plda.npz"));
}

// Forces the overlap instead of hoping for it. The first installer pauses once it has the lock,
// the second starts when the lock folder is visible, and its waiting message lets the first go on.
// The second must then find the finished runtime, so the environment step is counted once.
TEST_F(CommunityInstallTest, TwoInstallersAtOnceBuildOneRuntime) {
    serve_model();
    std::atomic<int> environments{0};
    std::promise<void> second_waits;
    std::future<void> waiting = second_waits.get_future();

    CommunityInstallOptions first = options();
    first.on_step = [&](std::string_view moment) {
        // Keeps the lock held until the second installer reports that it is waiting. The limit of
        // 60 seconds makes a missing report end in failed expectations instead of a hang.
        if (moment == COMMUNITY_STEP_LOCKED) waiting.wait_for(std::chrono::seconds(60));
        if (moment == COMMUNITY_STEP_ENVIRONMENT) ++environments;
    };
    CommunityInstallOptions second = options();
    std::vector<std::string> waiting_details;
    second.progress = [&](const ModelDownloadProgress& record) {
        waiting_details.push_back(record.detail.value_or(""));
        // A promise can be set once, and a second set_value would throw. The record is stored
        // before the test of the size, so the size is 1 exactly at the first record.
        if (record.stage == "waiting" && waiting_details.size() == 1) second_waits.set_value();
    };
    // The copied callback captures by reference, so both installers share the counter and the
    // future. If the second gets the lock later, the future is already set and it does not pause.
    second.on_step = first.on_step;

    // Carries the result or the exception to the main thread; an exception leaving the thread
    // function would end the whole test program.
    std::promise<nlohmann::ordered_json> first_report;
    std::thread first_installer([&] {
        try {
            first_report.set_value(install_community_runtime(first));
        } catch (...) {
            first_report.set_exception(std::current_exception());
        }
    });
    const fs::path lock_folder = root_.parent_path() / ("." + root_.filename().string() + ".install-lock");
    // Polls for at most 3000 times 20 ms, about 60 seconds. Starting the second installer before
    // the first has the lock could swap their roles, and then the waiting message would not come
    // from the one that reports it.
    for (int polls = 0; polls < 3000 && !fs::exists(lock_folder); ++polls)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const nlohmann::ordered_json second_report = install_community_runtime(second);
    first_installer.join();

    // get() throws again whatever the first installer threw, so its failure shows up here.
    EXPECT_TRUE(first_report.get_future().get().at("ready"));
    EXPECT_TRUE(second_report.at("ready"));
    EXPECT_EQ(environments.load(), 1) << "the second installer found the first one's runtime";
    // All progress records of the second installer are collected, so this also shows that it
    // reported no download after the wait.
    EXPECT_THAT(waiting_details, ElementsAre("Another Community-1 installation is already running"));
    EXPECT_THAT(siblings(), IsEmpty());
}

}  // namespace
}  // namespace tindrel::acquisition::community_testing
