/*
 * Checks the temporary folders of workers, first through the functions that name, make, remove and
 * sweep them, then with real worker processes. A folder's name carries the process id of its
 * owner, the process that made it, and a sweep reads it back to tell left-over folders from those
 * in use. The worker tests start a job that holds a file, end the worker in different ways and
 * look at what is left on disk. They wait for stops running in the background before they judge.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/child_process.h"
#include "core/errors.h"
#include "core/worker/worker_process.h"
#include "core/worker_folder.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "worker_test_support.h"

namespace tindrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::next_event;

// The content does not matter, only that the file exists. Its folder must exist already, since a
// stream creates none.
void write_file(const fs::path& path) {
    std::ofstream(path) << "RIFF";
}

bool gone_within(const fs::path& path, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // symlink_status looks at the path itself, so a link whose target is gone still counts as
    // present. The path is checked before the clock, so even a limit of zero gets one look.
    while (fs::exists(fs::symlink_status(path))) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(WorkerFolder, TheNameCarriesItsOwnersProcessId) {
    // The name is read from its end, since a kind may hold hyphens itself:
    // "tindrel-recognition-turn-9-zzzzzz" belongs to process 9. A zero id, an empty or upper-case
    // kind, or a last part of five characters instead of six gives no owner.
    const struct {
        std::string name;
        std::optional<pid_t> owner;
    } cases[] = {
        {"tindrel-recognition-123-abcDEF", 123},
        {"tindrel-media-import-77-a1b2c3", 77},
        {"tindrel-recognition-turn-9-zzzzzz", 9},
        {"tindrel-123456.wav", std::nullopt},         // a recognition WAV, not a folder of ours
        {"tindrel-window-abcdef.wav", std::nullopt},  // a window cut
        {"tindrel-recognition-x1-abcdef", std::nullopt},
        {"tindrel-recognition-0-abcdef", std::nullopt},
        {"tindrel--12-abcdef", std::nullopt},
        {"tindrel-Recognition-12-abcdef", std::nullopt},
        {"other-recognition-12-abcdef", std::nullopt},
        {"tindrel-recognition-12-abcde", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(worker_folder_owner(c.name), c.owner) << c.name;
}

TEST(WorkerFolder, IsMadeForItsOwnerOnly) {
    testing::TempDir parent;
    const fs::path folder = make_worker_folder("recognition", parent.path());
    EXPECT_EQ(folder.parent_path(), parent.path());
    EXPECT_EQ(worker_folder_owner(folder.filename().string()), ::getpid());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits. 0700 leaves group and others without access to the
    // recordings inside.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // With a file inside, the removal has to be recursive to succeed.
    write_file(folder / "tindrel-abcdef.wav");
    EXPECT_TRUE(remove_worker_folder(folder));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(remove_worker_folder(folder));  // nothing left to remove is no failure
}

TEST(WorkerFolder, AStartSweepsOnlyTheFoldersOfEndedOwners) {
    testing::TempDir parent;
    // Its owner is this running test program, so the sweep must leave it alone.
    const fs::path ours = make_worker_folder("recognition", parent.path());
    write_file(ours / "tindrel-aaaaaa.wav");
    const fs::path stale =
        parent / ("tindrel-recognition-" + std::to_string(tindrel::testing::ended_process_id()) + "-q1w2e3");
    // The nested folder's name fits the pattern too, with process 1 as its owner. It goes all the
    // same, as content of the folder that is swept.
    fs::create_directories(stale / "tindrel-recognition-turn-1-nested");
    write_file(stale / "tindrel-bbbbbb.wav");
    write_file(stale / "tindrel-recognition-turn-1-nested" / "tindrel-window-cccccc.wav");
    // A file by such a name, a link to a folder and anything else of another name stay.
    const fs::path stale_file =
        parent / ("tindrel-recognition-" + std::to_string(tindrel::testing::ended_process_id()) + "-r4t5y6");
    write_file(stale_file);
    const fs::path kept = parent / "kept";
    fs::create_directories(kept);
    write_file(kept / "tindrel-dddddd.wav");
    // The name alone would qualify for the sweep; being a link is what keeps it. Following it
    // would delete the files in kept.
    const fs::path link =
        parent / ("tindrel-recognition-" + std::to_string(tindrel::testing::ended_process_id()) + "-u7i8o9");
    fs::create_directory_symlink(kept, link);

    // Only the stale folder itself counts, not the one nested in it. A parent that does not exist
    // gives 0, not an error, as the last check shows.
    EXPECT_EQ(sweep_stale_worker_folders(parent.path()), 1u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(ours / "tindrel-aaaaaa.wav"));
    EXPECT_TRUE(fs::exists(stale_file));
    EXPECT_TRUE(fs::exists(kept / "tindrel-dddddd.wav"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(sweep_stale_worker_folders(parent / "missing"), 0u);
}

// Workers of the real program, each with a temporary folder of its own in `parent_`.
class WorkerFolderOfAWorker : public ::testing::Test {
protected:
    // This runs before the fixture's folders are destroyed, so no worker still being stopped loses
    // its files under its feet.
    void TearDown() override { EXPECT_TRUE(wait_for_background_stops(30s)) << "a worker outlived its test"; }

    worker::WorkerOptions options(bool private_folder = true) const {
        worker::WorkerOptions options = testing::real_worker(data_.path());
        options.private_temporary_folder = private_folder;
        options.temporary_folder_parent = parent_.path();
        // Without a private folder the worker is pointed at the shared parent through its
        // environment, so its files still land where the test can see them.
        if (!private_folder) options.set_environment[TEMPORARY_FOLDER_ENV] = parent_.path().string();
        return options;
    }

    // Starts a job that holds a recognition WAV; answers the folder it holds it in.
    fs::path hold_audio(worker::WorkerProcess& worker, worker::SubmittedJob& job) {
        job = worker.submit("wait_for_cancel", worker::Message{{"temporary_file", "tindrel-abcdef.wav"}});
        // The job's first event names the folder. Waiting for it ensures that the file exists
        // before the caller ends the worker.
        const worker::WorkerEvent event = next_event(worker.events());
        const fs::path folder = event.event.value("temporary_folder", std::string());
        EXPECT_TRUE(fs::exists(folder / "tindrel-abcdef.wav")) << folder;
        return folder;
    }

    testing::TempDir data_;
    testing::TempDir parent_;
};

TEST_F(WorkerFolderOfAWorker, IsTheWorkersTemporaryFolderAndGoesHoweverTheWorkerEnds) {
    // Each ending receives the owning pointer itself, so that "dropped" can destroy the worker
    // object.
    const std::pair<const char*, std::function<void(std::unique_ptr<worker::WorkerProcess>&)>> endings[] = {
        {"killed", [](auto& worker) { ::kill(worker->pid(), SIGKILL); }},
        {"terminated", [](auto& worker) { ::kill(worker->pid(), SIGTERM); }},
        {"stopped by force", [](auto& worker) { worker->terminate(1s); }},
        {"dropped", [](auto& worker) { worker.reset(); }},
    };
    for (const auto& [ending, end] : endings) {
        auto worker = std::make_unique<worker::WorkerProcess>(options());
        worker::SubmittedJob job;
        const fs::path folder = hold_audio(*worker, job);
        // The worker is asked before the ending runs, because "dropped" leaves the pointer empty.
        EXPECT_EQ(folder, worker->temporary_folder()) << ending;
        EXPECT_EQ(folder.parent_path(), parent_.path()) << ending;
        // The owner in the name is the process that started the worker, not the worker itself.
        EXPECT_EQ(worker_folder_owner(folder.filename().string()), ::getpid()) << ending;
        end(worker);
        // The caller must get an error, not wait for ever, when the worker goes away under its
        // job. Its type is left open here.
        EXPECT_ANY_THROW(job.result.get()) << ending;
        worker.reset();
        ASSERT_TRUE(wait_for_background_stops(30s)) << ending;
        EXPECT_TRUE(gone_within(folder, 5s)) << ending;
    }
    EXPECT_TRUE(fs::is_empty(parent_.path()));
}

TEST_F(WorkerFolderOfAWorker, AWorkerEndsCleanlyOnTerminate) {
    // Without a folder of its own the job's file lies in the shared folder: only the worker's own
    // unwinding removes it.
    worker::WorkerProcess worker(options(false));
    worker::SubmittedJob job;
    const fs::path folder = hold_audio(worker, job);
    EXPECT_EQ(folder, parent_.path());
    // An exit code means that the worker ended by itself within the 10 s; an end by a signal
    // leaves it empty.
    const ExitStatus status = worker.terminate(10s);
    EXPECT_TRUE(status.exit_code.has_value()) << "ended by " << status.describe() << ", not by itself";
    EXPECT_FALSE(fs::exists(folder / "tindrel-abcdef.wav"));
    EXPECT_THROW(job.result.get(), BrokenPoolError);
}

TEST_F(WorkerFolderOfAWorker, AFolderThatCannotBeMadeFailsTheStart) {
    // The local variable hides the fixture's method of the same name, hence this->.
    worker::WorkerOptions options = this->options();
    // The parent folder is not created on demand: a missing one fails the start with
    // WorkerStartError.
    options.temporary_folder_parent = parent_ / "missing";
    EXPECT_THROW(worker::WorkerProcess{options}, worker::WorkerStartError);
}

}  // namespace
}  // namespace tindrel::core
