#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

#include "core/errors.h"
#include "core/worker/protocol.h"
#include "core/worker/worker_process.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace tindrel::core::worker {
namespace {

using namespace std::chrono_literals;

// Workers of the real program, with their data (and so their logs) in a fresh folder.
class WorkerProcessTest : public ::testing::Test {
protected:
    WorkerOptions options(const std::string& kind = "diagnostic") const {
        WorkerOptions o;
        o.kind = kind;
        o.executable = TINDREL_EXECUTABLE;
        o.set_environment = {{"TINDREL_DATA_DIR", data_.path().string()}};
        o.stop_grace = 2s;
        return o;
    }

    testing::TempDir data_;
};

using testing::process_gone;
using testing::wait_until_gone;

// Reads frames until the job reports that it waits (its first event).
void wait_for_waiting_event(WorkerProcess& worker) {
    while (true) {
        auto frame = worker.channel().receive();
        ASSERT_TRUE(frame);
        if (frame_type(*frame) == frame::EVENT) {
            EXPECT_EQ((*frame)["event"]["waiting"], true);
            return;
        }
    }
}

TEST_F(WorkerProcessTest, GreetsAndEchoesOddDoublesAndBinaryBytes) {
    WorkerProcess worker(options());
    EXPECT_EQ(worker.hello()["kind"], "diagnostic");
    EXPECT_EQ(worker.hello()["pid"].get<std::int64_t>(), worker.pid());
    EXPECT_NE(worker.pid(), getpid());

    Bytes bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    bytes.resize(200000, 0x00);
    const std::vector<double> doubles = {
        0.1, -0.0, 5e-324, 1e308, 1.0 / 3.0, -2.5e-5, std::nan(""), -std::numeric_limits<double>::infinity()};
    Message args = Message::object();
    args["doubles"] = doubles;
    args["pcm"] = binary_value(bytes);
    args["nested"] = {{"text", "Диалог ●"}, {"list", {1, "two", nullptr, false}}};

    Message back = worker.run("echo", args);
    ASSERT_EQ(back["doubles"].size(), doubles.size());
    for (std::size_t i = 0; i < doubles.size(); ++i) {
        const double a = back["doubles"][i].get<double>();
        EXPECT_EQ(std::memcmp(&a, &doubles[i], sizeof a), 0) << i;
    }
    EXPECT_EQ(binary_bytes(back["pcm"]), bytes);
    EXPECT_EQ(back["nested"], args["nested"]);
    // The worker goes on serving jobs.
    EXPECT_EQ(worker.run("echo", Message{{"again", 2}})["again"], 2);
    EXPECT_EQ(worker.stop(5s).returncode(), 0);
}

TEST_F(WorkerProcessTest, EachErrorKindComesBackAsItsType) {
    WorkerProcess worker(options());
    auto raise = [&](const std::string& kind) {
        worker.run("raise", Message{{"kind", kind}, {"message", "from worker"}});
    };
    EXPECT_THROW(raise("invalid_argument"), std::invalid_argument);
    EXPECT_THROW(raise("cancelled"), CancelledError);
    EXPECT_THROW(raise("broken_pool"), BrokenPoolError);
    try {
        raise("out_of_memory");  // the worker raises std::bad_alloc itself
        FAIL() << "no error";
    } catch (const OutOfMemoryError& e) {
        EXPECT_NE(std::string(e.what()).find("out of memory"), std::string::npos);
    }
    try {
        raise("runtime");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(typeid(e), typeid(std::runtime_error));
        EXPECT_STREQ(e.what(), "from worker");
    }
    EXPECT_THROW(worker.run("no-such-job"), std::invalid_argument);
}

TEST_F(WorkerProcessTest, CancelReachesARunningJob) {
    WorkerProcess worker(options());
    const auto id = worker.submit("wait_for_cancel");
    int events = 0;
    // The cancel goes out from the event handler, i.e. while the job is known to run.
    EXPECT_THROW(worker.wait_result(id,
                                    [&](const Message& event) {
                                        ++events;
                                        EXPECT_EQ(event["waiting"], true);
                                        worker.cancel(id);
                                    }),
                 CancelledError);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(worker.run("echo", Message{{"after", true}})["after"], true);
}

TEST_F(WorkerProcessTest, WritesItsOwnLogFileUnderTheDataDirectory) {
    pid_t pid = 0;
    {
        WorkerProcess worker(options());
        pid = worker.pid();
        worker.run("echo", Message::object());
        EXPECT_EQ(worker.stop(5s).returncode(), 0);
    }
    const auto log = data_.path() / "logs" / ("tindrel.worker-" + std::to_string(pid) + ".log");
    EXPECT_TRUE(std::filesystem::exists(log)) << log;
    EXPECT_FALSE(std::filesystem::exists(data_.path() / "logs" / "tindrel.log"));
}

TEST_F(WorkerProcessTest, TerminateKillsAJobThatIgnoresTerminate) {
    WorkerProcess worker(options());
    worker.submit("wait_for_cancel", Message{{"ignore_sigterm", true}});
    wait_for_waiting_event(worker);
    ExitStatus status = worker.terminate(300ms);
    ASSERT_TRUE(status.signal) << status.describe();
    EXPECT_EQ(*status.signal, SIGKILL);
    EXPECT_TRUE(process_gone(worker.pid()));
}

TEST_F(WorkerProcessTest, AWorkerThatDiesMidJobBreaksTheWait) {
    WorkerProcess worker(options());
    const auto id = worker.submit("wait_for_cancel");
    EXPECT_THROW(worker.wait_result(id, [&](const Message&) { ::kill(worker.pid(), SIGKILL); }),
                 BrokenPoolError);
}

TEST_F(WorkerProcessTest, ADeadWorkerRefusesLaterJobsAsABrokenPool) {
    WorkerProcess worker(options());
    EXPECT_EQ(worker.run("echo", Message{{"n", 1}})["n"], 1);
    ::kill(worker.pid(), SIGKILL);
    worker.process().wait();
    EXPECT_THROW(worker.run("echo", Message{{"n", 2}}), BrokenPoolError);
    EXPECT_THROW(worker.submit("echo"), BrokenPoolError);
    EXPECT_THROW(worker.cancel(1), BrokenPoolError);
}

TEST_F(WorkerProcessTest, ClosingTheChannelEndsTheWorker) {
    WorkerProcess worker(options());
    worker.submit("wait_for_cancel");
    wait_for_waiting_event(worker);
    // The end of the channel cancels the running job and the worker ends by itself.
    worker.channel().close_write();
    auto status = worker.process().wait_for(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->returncode(), 0);
}

TEST_F(WorkerProcessTest, AWorkerEndsWhenItsParentDies) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // An intermediate parent: starts a worker, reports its id, then waits to be killed.
    pid_t intermediate = ::fork();
    ASSERT_GE(intermediate, 0);
    if (intermediate == 0) {
        ::close(report[0]);
        try {
            WorkerProcess worker(options());
            pid_t pid = worker.pid();
            if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(3);
            while (true) ::pause();
        } catch (...) {
            ::_exit(2);
        }
    }
    ::close(report[1]);
    pid_t worker_pid = 0;
    ASSERT_EQ(::read(report[0], &worker_pid, sizeof worker_pid), static_cast<ssize_t>(sizeof worker_pid));
    ::close(report[0]);
    ASSERT_FALSE(process_gone(worker_pid));

    ::kill(intermediate, SIGKILL);
    int raw = 0;
    ::waitpid(intermediate, &raw, 0);
    EXPECT_TRUE(wait_until_gone(worker_pid)) << "worker " << worker_pid << " outlived its parent";
    if (!process_gone(worker_pid)) ::kill(worker_pid, SIGKILL);
}

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_F(WorkerProcessTest, StartsAndStopsLeaveNoDescriptorOrChildBehind) {
    const std::size_t before = open_descriptor_count();
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        WorkerProcess worker(options());
        pids.push_back(worker.pid());
        worker.run("echo", Message::object());
    }
    {
        WorkerProcess killed(options());
        pids.push_back(killed.pid());
        ::kill(killed.pid(), SIGKILL);
        EXPECT_THROW(killed.run("echo"), BrokenPoolError);
    }
    WorkerOptions not_a_worker = options();
    not_a_worker.executable = "/bin/true";
    EXPECT_THROW(WorkerProcess failed(not_a_worker), WorkerStartError);
    EXPECT_EQ(open_descriptor_count(), before);
    for (pid_t pid : pids) {
        // Reaped, not a zombie: the id names no process of ours any more.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
    }
}

TEST_F(WorkerProcessTest, AProgramThatIsNotAWorkerFailsTheStart) {
    WorkerOptions o = options();
    o.executable = "/bin/true";
    o.start_timeout = 10s;
    EXPECT_THROW(WorkerProcess worker(o), WorkerStartError);
    // A program that answers with a malformed greeting (a text where the protocol number goes).
    testing::TempDir dir;
    Message greeting = Message::object();
    greeting["type"] = "hello";
    greeting["protocol"] = "one";
    const Bytes body = Message::to_cbor(greeting);
    {
        std::ofstream frame(dir.path() / "frame.bin", std::ios::binary);
        const char header[4] = {0, 0, 0, static_cast<char>(body.size())};
        frame.write(header, 4);
        frame.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    std::ofstream(dir.path() / "fake-worker") << "#!/bin/sh\ncat '" << (dir.path() / "frame.bin").string()
                                              << "' >&3\nexec sleep 30\n";
    std::filesystem::permissions(dir.path() / "fake-worker", std::filesystem::perms::owner_all);
    o.executable = dir.path() / "fake-worker";
    o.stop_grace = 200ms;
    EXPECT_THROW(WorkerProcess worker(o), WorkerStartError);

    o.kind = "../escape";
    EXPECT_THROW(WorkerProcess worker(o), std::invalid_argument);
}

}  // namespace
}  // namespace tindrel::core::worker
