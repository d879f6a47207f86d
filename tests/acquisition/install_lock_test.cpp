// The install lock between threads and real processes: the owner record, stale locks of dead
// holders and of other computers, the single "waiting" record, cancellation, and a release that
// leaves a lock taken over by somebody else alone.

#include "acquisition/install_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acquisition/parakeet_errors.h"
#include "core/child_process.h"
#include "support/error_text.h"
#include "support/files.h"
#include "support/self_spawn.h"
#include "support/temp_dir.h"

namespace tindrel::acquisition {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::TempDir;

// Hands the target path to the holder process. When it is unset, as in an ordinary run of the
// suite, the holder test skips itself.
constexpr const char* HOLDER_TARGET_ENV = "TINDREL_TEST_LOCK_HOLDER_TARGET";

// Records every progress record, from any thread.
struct Records {
    // Guards the list, which the callback appends to and all() copies.
    std::mutex mutex;
    std::vector<ModelDownloadProgress> list;

    // The callback keeps a pointer to this object, so the object must outlive every use of the
    // callback.
    ProgressCallback callback() {
        return [this](const ModelDownloadProgress& record) {
            const std::lock_guard lock(mutex);
            list.push_back(record);
        };
    }
    // Returns a copy made under the mutex, so the caller can look through it while further records
    // arrive.
    std::vector<ModelDownloadProgress> all() {
        const std::lock_guard lock(mutex);
        return list;
    }
};

// The names beside the lock folder that are stale locks moved aside.
std::vector<std::string> stale_names(const fs::path& lock_folder) {
    // The dots of the folder name are escaped so that each matches only a dot. For
    // ".root.install-lock" the pattern accepts that name followed by ".stale-", ten digits, a dash
    // and eight lowercase hex digits.
    const std::regex pattern(
        std::regex_replace(lock_folder.filename().string(), std::regex(R"([.])"), R"(\.)") +
        R"(\.stale-[0-9]{10}-[0-9a-f]{8})");
    std::vector<std::string> found;
    for (const std::string& name : testing::names_in(lock_folder.parent_path())) {
        if (std::regex_match(name, pattern)) found.push_back(name);
    }
    return found;
}

// Lays down a lock as another holder would have left it. Only the last folder level is created, so
// the parent must exist already.
void write_owner(const fs::path& lock_folder, const nlohmann::json& owner) {
    fs::create_directory(lock_folder);
    testing::write_file(lock_folder / "owner.json", owner.dump());
}

// A process id that belonged to a child which has ended and been reaped.
pid_t ended_process_id() {
    core::SpawnOptions spawn;
    spawn.argv = {"true"};
    core::ChildProcess child(spawn);
    const pid_t pid = child.pid();
    // Waiting reaps the child. Until then an ended child keeps its process id, and the id would
    // still seem to be in use.
    child.wait();
    return pid;
}


// The lock is a hidden folder beside the target, not inside it, so it can be taken before the
// target exists.
TEST(InstallLock, TheOwnerRecordIsOneSortedAsciiLineAndReleaseRemovesTheFolder) {
    const TempDir dir;
    const fs::path target = dir / "parakeet-root";
    const InstallLock lock = acquire_install_lock(target);
    EXPECT_EQ(lock.folder, dir / ".parakeet-root.install-lock");
    EXPECT_EQ(install_lock_folder(target), lock.folder);
    EXPECT_FALSE(fs::exists(target)) << "the lock never creates the root";

    const std::string text = testing::read_file(lock.folder / "owner.json");
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find(' '), std::string::npos) << "no indentation: " << text;
    // The ordered type keeps the keys as the file has them. Plain nlohmann::json sorts keys while
    // parsing, which would let any order in the file pass the check below.
    const auto owner = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : owner.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "host", "pid", "schema_version", "token"}));
    EXPECT_TRUE(owner["created_at"].is_number_float());
    EXPECT_EQ(owner["host"], this_host_name());
    EXPECT_EQ(owner["pid"], ::getpid());
    EXPECT_EQ(owner["schema_version"], 1);
    EXPECT_TRUE(std::regex_match(owner["token"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(owner["token"], lock.token);

    release_install_lock(lock);
    EXPECT_FALSE(fs::exists(lock.folder));
    // This depends on the release above: the record names this process, which is alive, so a lock
    // still in place would be waited for.
    EXPECT_NE(acquire_install_lock(target).token, lock.token) << "every acquisition has a new token";
}

// A lock is stale at once when its record names this computer and a process that has ended. A
// missing or zero pid proves nothing, and neither does a pid from another computer, even one that
// is unused here. Such locks become stale only by the age of their folder.
TEST(InstallLock, StaleLocksAreMovedAsideAndLiveOnesWaitedForWithOneWaitingRecord) {
    // The aged rows add 60 seconds to this limit, which puts them clearly past it.
    const double day = INSTALL_LOCK_STALE_SECONDS;
    struct Case {
        const char* what;
        std::optional<nlohmann::json> owner;  // absent: no owner.json; a string: the file's text
        double age_seconds;
        bool stale;
    };
    const std::string here = this_host_name();
    const Case cases[] = {
        {"holder of this computer gone", nlohmann::json{{"host", here}, {"pid", ended_process_id()}}, 0,
         true},
        {"holder of this computer alive", nlohmann::json{{"host", here}, {"pid", ::getpid()}}, 0, false},
        {"no pid", nlohmann::json{{"host", here}}, 0, false},
        {"pid zero", nlohmann::json{{"host", here}, {"pid", 0}}, 0, false},
        {"holder of another computer",
         nlohmann::json{{"host", here + "-elsewhere"}, {"pid", ended_process_id()}}, 0, false},
        {"another computer, a day old", nlohmann::json{{"host", here + "-elsewhere"}, {"pid", 1}}, day + 60,
         true},
        {"no owner", std::nullopt, 0, false},
        {"no owner, a day old", std::nullopt, day + 60, true},
        {"owner that is no object", nlohmann::json("[1, 2]"), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const fs::path target = dir / "root";
        const fs::path folder = install_lock_folder(target);
        fs::create_directory(folder);
        if (c.owner) {
            // A string row is written as it stands, so the file holds [1, 2]. Its dump() would add
            // quotes and test a JSON string instead of an array.
            testing::write_file(folder / "owner.json",
                                c.owner->is_string() ? c.owner->get<std::string>() : c.owner->dump());
        }
        // The folder is aged only after owner.json is written, because creating a file inside a
        // folder renews the folder's modification time.
        const auto changed =
            fs::last_write_time(folder) - std::chrono::seconds(static_cast<long long>(c.age_seconds));
        fs::last_write_time(folder, changed);

        Records records;
        if (c.stale) {
            // The last argument is the longest wait in seconds. 30 leaves ample room for a
            // takeover, while the 0.6 used for live locks lets the wait run out quickly.
            const InstallLock lock = acquire_install_lock(target, records.callback(), {}, 30);
            // An assertion that ends the test, because front() below must not be called on an
            // empty list.
            ASSERT_EQ(stale_names(folder).size(), 1u);
            if (c.owner) {
                EXPECT_EQ(testing::read_file(dir / stale_names(folder).front() / "owner.json"),
                          c.owner->dump())
                    << "moved aside as it was";
            }
            // The lock folder is back under its old name and now holds the new owner's record.
            EXPECT_EQ(nlohmann::json::parse(testing::read_file(folder / "owner.json"))["token"], lock.token);
        } else {
            EXPECT_EQ(error_text([&] { acquire_install_lock(target, records.callback(), {}, 0.6); }),
                      "Timed out waiting for another Parakeet installation");
            EXPECT_TRUE(stale_names(folder).empty());
            // Giving up leaves the other holder's lock in place.
            EXPECT_TRUE(fs::is_directory(folder));
        }
        const auto all = records.all();
        // This holds for the stale rows too: the waiting record is sent even when the lock found
        // is then taken over.
        ASSERT_EQ(all.size(), 1u) << "one waiting record however long it waits";
        EXPECT_EQ(all[0].stage, "waiting");
        EXPECT_EQ(all[0].model_kind, "parakeet");
        EXPECT_TRUE(all[0].job_id.starts_with("parakeet-install-")) << all[0].job_id;
        EXPECT_EQ(all[0].job_id.size(), std::string("parakeet-install-").size() + 32);
        EXPECT_EQ(all[0].detail, "Another Parakeet installation is already running");
        EXPECT_FALSE(all[0].downloaded_bytes || all[0].total_bytes);
        EXPECT_GT(all[0].updated_at, 0.0);
    }
}

TEST(InstallLock, ACancelEndsTheWaitAndAnEarlyOneTakesNothing) {
    const TempDir dir;
    const fs::path target = dir / "root";
    // The owner is this running process, so the lock cannot turn stale during the test and the
    // waits below have to end through the cancel.
    write_owner(install_lock_folder(target),
                {{"host", this_host_name()}, {"pid", ::getpid()}, {"token", "theirs"}});

    Records records;
    // Set once the waiter has said it waits, as a window would after showing it.
    const CancelEvent cancel = [&] { return !records.all().empty(); };
    // The cancel is still false when this call begins and turns true with the waiting record, so
    // it takes effect in the middle of a wait.
    EXPECT_EQ(error_text([&] { acquire_install_lock(target, records.callback(), cancel); }),
              "Parakeet installation was cancelled");
    // The records already hold an entry, so here the cancel is true from the start.
    EXPECT_THROW(acquire_install_lock(target, records.callback(), cancel), DownloadCancelled);
    EXPECT_EQ(nlohmann::json::parse(testing::read_file(install_lock_folder(target) / "owner.json"))["token"],
              "theirs");

    const fs::path free_target = dir / "free";
    // The lock is free, yet the cancel still wins and no lock folder remains. The empty callback
    // shows that progress reports are optional.
    EXPECT_THROW(acquire_install_lock(free_target, {}, [] { return true; }), DownloadCancelled);
    EXPECT_FALSE(fs::exists(install_lock_folder(free_target)));
}

TEST(InstallLock, ReleasingAfterATakeOverLeavesTheNewHolderAlone) {
    const TempDir dir;
    const fs::path target = dir / "root";
    const InstallLock first = acquire_install_lock(target);
    // Declared stale and taken over: the folder moved aside, a new holder in its place.
    fs::rename(first.folder, dir / "moved-aside");
    const InstallLock second = acquire_install_lock(target);
    const std::string owner = testing::read_file(second.folder / "owner.json");

    // Both locks have the same folder path, so the path cannot tell them apart. The token in
    // owner.json no longer matches the first lock's, and the release must leave the folder alone.
    release_install_lock(first);
    EXPECT_EQ(testing::read_file(second.folder / "owner.json"), owner);
    EXPECT_TRUE(fs::exists(dir / "moved-aside" / "owner.json"))
        << "nothing is removed outside the lock folder";

    // Nothing this holder can read as its own is removed either.
    for (const std::string& text : {std::string(), std::string("not json"), std::string("[]")}) {
        // The lock's own token is no longer in the file. An empty text and "not json" do not
        // parse, and "[]" parses but is no object; in each case the release has no proof of
        // ownership and removes nothing.
        testing::write_file(second.folder / "owner.json", text);
        release_install_lock(second);
        EXPECT_TRUE(fs::exists(second.folder / "owner.json")) << text;
    }
    fs::remove(second.folder / "owner.json");
    // With no record at all, even the empty folder stays.
    release_install_lock(second);
    EXPECT_TRUE(fs::is_directory(second.folder));
}

TEST(InstallLock, AskingWhetherAProcessExistsLeavesItRunning) {
    core::SpawnOptions spawn;
    // A child that would end on any signal it receives, and says so.
    spawn.argv = {"sh", "-c", "trap 'exit 3' HUP INT TERM USR1 USR2; sleep 60 & wait"};
    // The sleep runs in the background because a shell puts off its traps until a foreground
    // command ends, whereas "wait" is interrupted at once. A signal would therefore show up
    // quickly as an exit with status 3.
    core::ChildProcess child(spawn);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(process_exists(child.pid()));
    // An empty result means the child is still running after 100 ms, time enough for a signal sent
    // by the checks above to have ended it.
    EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(100)).has_value()) << "the child ended";
    EXPECT_TRUE(process_exists(::getpid()));
    EXPECT_TRUE(process_exists(1)) << "whether or not this user may signal it";
    EXPECT_FALSE(process_exists(ended_process_id()));
    // Zero and negative numbers address groups of processes in kill(), not a single one, so they
    // must be answered with false.
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
}

// Started by the test below as a process of its own: takes the lock, says so, and holds it.
TEST(InstallLockHolder, HoldsTheLockUntilItIsKilled) {
    const char* target = std::getenv(HOLDER_TARGET_ENV);
    if (target == nullptr) GTEST_SKIP() << "runs only as the lock holder of another test";
    const InstallLock lock = acquire_install_lock(target);
    // Written under another name and then renamed in the same folder, which is atomic: once "held"
    // is visible to the waiting test, it contains the whole token.
    testing::write_file(fs::path(target).parent_path() / "held.tmp", lock.token);
    fs::rename(fs::path(target).parent_path() / "held.tmp", fs::path(target).parent_path() / "held");
    // Longer than the other test needs, but limited, so a holder that is not killed still ends by
    // itself.
    std::this_thread::sleep_for(std::chrono::seconds(120));
    FAIL() << "the holder was not killed";
}

TEST(InstallLock, AHolderKilledWithSigkillIsTakenOverAtOnce) {
    const TempDir dir;
    const fs::path target = dir / "root";
    auto holder = testing::start_this_test_program("InstallLockHolder.HoldsTheLockUntilItIsKilled",
                                                   {std::string(HOLDER_TARGET_ENV) + "=" + target.string()});
    const pid_t holder_pid = holder->pid();
    // Up to 3000 rounds of 10 ms, about 30 seconds, for the new process to start and take the
    // lock. A holder that has already ended fails the test at once instead of using up that time.
    for (int i = 0; i < 3000 && !fs::exists(dir / "held"); ++i) {
        ASSERT_FALSE(holder->poll().has_value()) << "the holder ended early";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(dir / "held"));
    const std::string holder_token = testing::read_file(dir / "held");

    // While it lives, its lock holds.
    EXPECT_THROW(acquire_install_lock(target, {}, {}, 0.3), ParakeetInstallError);
    // The holder gets no chance to release, so its folder and record stay behind. The lock is far
    // younger than the age limit, so only the ended process can make it stale.
    holder->kill();

    Records records;
    const InstallLock lock = acquire_install_lock(target, records.callback(), {}, 30);
    EXPECT_EQ(records.all().size(), 1u);
    const auto stale = stale_names(lock.folder);
    ASSERT_EQ(stale.size(), 1u);
    // The record moved aside must be the killed holder's own: its pid and the token it reported
    // through "held".
    const auto old_owner = nlohmann::json::parse(testing::read_file(dir / stale.front() / "owner.json"));
    EXPECT_EQ(old_owner["pid"], holder_pid);
    EXPECT_EQ(old_owner["token"], holder_token);
    EXPECT_NE(lock.token, holder_token);
}

}  // namespace
}  // namespace tindrel::acquisition
