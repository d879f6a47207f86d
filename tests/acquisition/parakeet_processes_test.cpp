// Installers in real processes of their own (this test program started again): two at once,
// where the second waits on the lock and finds the first one's installation; and installers
// killed with SIGKILL at each moment of putting a new installation in place, after which the
// root holds a working runtime and the next installer finishes the job.

#include "acquisition/parakeet_install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/install_lock.h"
#include "parakeet_fixture.h"
#include "support/files.h"
#include "support/self_spawn.h"

namespace tindrel::acquisition::parakeet_testing {
namespace {

using tindrel::testing::read_file;
using tindrel::testing::write_file;

constexpr const char* PLAN_ENV = "TINDREL_TEST_PARAKEET_INSTALLER_PLAN";
const std::string NEW_RELEASE = std::string(40, 'e');

// Waits, bounded, until the file exists or the process ends; true when the file is there.
bool wait_for_file(const fs::path& file, core::ChildProcess& process) {
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(file)) return true;
        if (process.poll()) return fs::exists(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The installer process. Its plan: the prefix, the source revision its pins name, whether it
// exchanges folders, where it leaves its marks, the moment at which it waits for "go" and the one
// at which it kills itself.
TEST(ParakeetInstallerProcess, InstallsAsItsPlanSays) {
    const char* plan_path = std::getenv(PLAN_ENV);
    if (plan_path == nullptr) GTEST_SKIP() << "runs only as the installer process of another test";
    const auto plan = nlohmann::json::parse(read_file(plan_path));
    const fs::path marks = plan["marks"].get<std::string>();
    ParakeetInstallOptions options;
    options.runtime_prefix = plan["prefix"].get<std::string>();
    options.pins = pins_for_prefix(*options.runtime_prefix);
    options.pins.source_revision = plan["source_revision"];
    options.host.target = LINUX_X64_CPU_TARGET;
    options.host.packaged = false;
    options.exchange_folders = plan["exchange"];
    options.on_step = [&](std::string_view moment) {
        const std::string name(moment);
        if (name == plan.value("pause_at", "")) {
            write_file(marks / name, "");
            while (!fs::exists(marks / "go")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (name == plan.value("die_at", "")) {
            write_file(marks / name, "");
            std::raise(SIGKILL);
        }
    };
    const ParakeetRuntime runtime = install_parakeet_runtime({}, {}, options);
    write_file(marks / "runtime.json", runtime.to_dict().dump());
}

class ParakeetInstallerProcesses : public ParakeetInstallTest {
protected:
    std::unique_ptr<core::ChildProcess> start_installer(nlohmann::json plan) {
        plan["marks"] = marks_.string();
        plan["prefix"] = prefix_.string();
        plan.emplace("exchange", true);
        plan.emplace("source_revision", pins_.source_revision);
        write_file(work_ / "plan.json", plan.dump());
        return tindrel::testing::start_this_test_program(
            "ParakeetInstallerProcess.InstallsAsItsPlanSays",
            {std::string(PLAN_ENV) + "=" + (work_ / "plan.json").string()});
    }

    ParakeetPins new_release() const {
        ParakeetPins pins = pins_;
        pins.source_revision = NEW_RELEASE;
        return pins;
    }

    const fs::path marks_ = work_ / "marks";
};

TEST_F(ParakeetInstallerProcesses, TheSecondOfTwoInstallersWaitsAndTakesTheFirstOnesInstallation) {
    fs::create_directories(marks_);
    auto first = start_installer({{"pause_at", "locked"}});
    ASSERT_TRUE(wait_for_file(marks_ / "locked", *first)) << "the first installer never took the lock";

    std::mutex mutex;
    std::vector<ModelDownloadProgress> records;
    std::optional<ParakeetRuntime> second;
    std::string second_error;
    std::thread waiter([&] {
        try {
            second = install_parakeet_runtime(
                [&](const ModelDownloadProgress& record) {
                    const std::lock_guard lock(mutex);
                    records.push_back(record);
                },
                {}, prefix_options());
        } catch (const std::exception& error) {
            second_error = error.what();
        }
    });
    // Once the second says it waits, the first may go on.
    for (int i = 0; i < 6000; ++i) {
        {
            const std::lock_guard lock(mutex);
            if (!records.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    write_file(marks_ / "go", "");
    waiter.join();
    EXPECT_TRUE(first->wait().success());

    ASSERT_TRUE(second.has_value()) << second_error;
    EXPECT_EQ(second->to_dict().dump(), read_file(marks_ / "runtime.json")) << "the same runtime";
    ASSERT_EQ(records.size(), 1u) << "one waiting record and nothing staged or downloaded";
    EXPECT_EQ(records[0].stage, "waiting");
    EXPECT_EQ(model_downloads(), 1);
    EXPECT_TRUE(siblings().empty()) << "no backup: the second installed nothing";
}

// The first installation is in place under the old pins; a new release is installed by a process
// that is killed at one moment. The root then holds a working runtime — the old one or the new
// one — except in the gap of the two-rename sequence, and the next installer finishes the job.
TEST_F(ParakeetInstallerProcesses, AnInstallerKilledAtAnyMomentLeavesAWorkingRuntimeAndTheNextOneFinishes) {
    struct Case {
        const char* moment;
        bool exchange;
        bool new_in_place;  // which installation the root holds after the kill
    };
    const Case cases[] = {
        {"locked", true, false},  {"staged", true, false},  {"exchanged", true, true},
        {"swapped", true, true},  {"staged", false, false}, {"root-moved-aside", false, false},
        {"swapped", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.moment) + (c.exchange ? " (exchange)" : " (two renames)"));
        fs::remove_all(root().parent_path());
        fs::remove_all(marks_);
        fs::create_directories(marks_);
        install_parakeet_runtime({}, {}, prefix_options());

        auto installer = start_installer(
            {{"die_at", c.moment}, {"exchange", c.exchange}, {"source_revision", NEW_RELEASE}});
        const auto status = installer->wait();
        ASSERT_TRUE(fs::exists(marks_ / c.moment)) << "the installer did not reach the moment";
        ASSERT_EQ(status.signal, SIGKILL);

        const bool old_ready = verify()["ready"];
        const bool new_ready = verify_parakeet_install(std::nullopt, new_release(), host_)["ready"];
        if (std::string(c.moment) == SWAP_ROOT_MOVED_ASIDE) {
            EXPECT_FALSE(fs::exists(root())) << "the gap of the two-rename sequence";
        } else {
            EXPECT_EQ(old_ready, !c.new_in_place);
            EXPECT_EQ(new_ready, c.new_in_place);
        }
        EXPECT_TRUE(fs::exists(install_lock_folder(root()))) << "the killed holder's lock is left";

        ParakeetInstallOptions again = prefix_options();
        again.pins = new_release();
        const int downloads = model_downloads();
        install_parakeet_runtime({}, {}, again);
        EXPECT_TRUE(verify_parakeet_install(std::nullopt, new_release(), host_)["ready"]);
        EXPECT_EQ(model_downloads(), downloads) << "the model is never fetched again";
        EXPECT_TRUE(siblings_with(".staging-").empty()) << "every staging folder is dealt with";
        if (std::string(c.moment) == SWAP_DONE) {
            // Nothing was left to do, so the next installer answered without the lock; the first
            // one that needs it takes it over.
            EXPECT_TRUE(fs::exists(install_lock_folder(root())));
        } else {
            EXPECT_FALSE(fs::exists(install_lock_folder(root())));
            EXPECT_EQ(siblings_with(".install-lock.stale-").size(), 1u)
                << "the dead holder's lock is moved aside";
        }
        // The old installation is kept aside whenever it was replaced.
        bool old_kept = false;
        for (const std::string& name : siblings_with(".invalid-")) {
            old_kept = old_kept || verify(root().parent_path() / name)["ready"];
        }
        EXPECT_TRUE(old_kept);
    }
}

}  // namespace
}  // namespace tindrel::acquisition::parakeet_testing
