/*
 * Runs real worker processes, and small scripts that pose as bad ones, through start, greeting,
 * jobs and end. A job's future brings its value or a typed error, while events go to a queue of
 * their own, which tests read first to learn that a job is running. A failed start gives
 * WorkerStartError; a process that dies or sends garbage later fails its open jobs with
 * BrokenPoolError. The remaining tests watch the ends: graces, time limits, the death of the
 * parent, and that no child, zombie or descriptor stays behind.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/worker/protocol.h"
#include "core/worker/worker_process.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "worker_test_support.h"

namespace tindrel::core::worker {
namespace {

using namespace std::chrono_literals;
using testing::process_gone;
using testing::wait_until_gone;
using testing::next_event;
using testing::pattern;

// Workers of the real program, with their data (and so their logs) in a fresh folder.
class WorkerProcessTest : public ::testing::Test {
protected:
    // Dropping a worker's handle may leave its stop to the background. Waiting here keeps such a
    // process from disturbing the next test, or from losing its data folder while it still runs.
    void TearDown() override { EXPECT_TRUE(wait_for_background_stops(30s)) << "a worker outlived its test"; }

    WorkerOptions options(const std::string& kind = "diagnostic") const {
        return testing::real_worker(data_.path(), kind);
    }

    testing::TempDir data_;
};

// Uses up the result, since a future's get() may be called only once.
std::string error_text(std::future<Parcel>& result) {
    try {
        result.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(WorkerProcessTest, GreetsAndEchoesOddDoublesBinaryValuesAndPayloads) {
    WorkerProcess worker(options());
    EXPECT_EQ(worker.hello()["kind"], "diagnostic");
    // The id in the greeting is the worker's own view of itself; it matches only if the parent is
    // talking to the process it started.
    EXPECT_EQ(worker.hello()["pid"].get<std::int64_t>(), worker.pid());
    EXPECT_NE(worker.pid(), getpid());

    // Values that are easily lost in a text form: the negative zero, the smallest subnormal, a
    // fraction without a finite binary form, NaN and an infinity.
    const std::vector<double> doubles = {
        0.1, -0.0, 5e-324, 1e308, 1.0 / 3.0, -2.5e-5, std::nan(""), -std::numeric_limits<double>::infinity()};
    Message args = Message::object();
    args["doubles"] = doubles;
    args["small"] = binary_value(pattern(2000, 1));
    args["nested"] = {{"text", "Диалог ●"}, {"list", {1, "two", nullptr, false}}};
    // 3145733 bytes, five more than 3 MiB, so the length is no multiple of a round block size.
    const Bytes payload = pattern((std::size_t{3} << 20) + 5, 2);

    Parcel back = worker.submit("echo", args, payload).result.get();
    ASSERT_EQ(back.value["doubles"].size(), doubles.size());
    for (std::size_t i = 0; i < doubles.size(); ++i) {
        const double a = back.value["doubles"][i].get<double>();
        // Compared bit by bit: NaN is unequal to itself, and -0.0 equals 0.0, so == would fail for
        // the one and miss a lost sign on the other.
        EXPECT_EQ(std::memcmp(&a, &doubles[i], sizeof a), 0) << i;
    }
    EXPECT_EQ(binary_bytes(back.value["small"]), pattern(2000, 1));
    EXPECT_EQ(back.value["nested"], args["nested"]);
    EXPECT_TRUE(same_bytes(back.payload, payload));
    // The worker goes on serving jobs.
    EXPECT_EQ(worker.run("echo", Message{{"again", 2}})["again"], 2);
    // Return code 0 means that the worker ended by itself within the grace; a kill would show as a
    // signal.
    EXPECT_EQ(worker.stop(5s).returncode(), 0);
}

// An error crosses the process border as data and is thrown again in the parent as the matching
// type, so callers can catch it as if the job had run locally.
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
        // The handler would also accept derived types, so the exact type is checked: an error
        // without a type of its own must not come back as a more specific one.
        EXPECT_EQ(typeid(e), typeid(std::runtime_error));
        EXPECT_STREQ(e.what(), "from worker");
    }
    try {
        // An unknown name is an error of that one job, reported with the name that was asked for.
        worker.run("no-such-job");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown worker job: no-such-job");
    }
}

TEST_F(WorkerProcessTest, AWorkerServesOnlyTheJobsOfItsKind) {
    // The program's self-test workers carry the self-test's jobs, not the diagnostic ones.
    WorkerProcess self_test(options("self-test"));
    try {
        self_test.run("echo", Message{{"n", 1}});
        FAIL() << "a self-test worker ran a diagnostic job";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown worker job: echo");
    }
    // Refusing a job does not end the worker.
    EXPECT_TRUE(self_test.alive());

    try {
        WorkerProcess unknown(options("no-such-kind"));
        FAIL() << "a worker of an unknown kind started";
    } catch (const WorkerStartError& e) {
        // The worker's own reason must reach the parent, not merely the fact that the start
        // failed.
        EXPECT_NE(std::string(e.what()).find("unknown worker kind: no-such-kind"), std::string::npos)
            << e.what();
    }
}

TEST_F(WorkerProcessTest, CancelReachesARunningJobAndAQueuedOne) {
    WorkerProcess worker(options());
    SubmittedJob running = worker.submit("wait_for_cancel");
    SubmittedJob queued = worker.submit("wait_for_cancel");
    // This event shows that the first job runs; the second has to wait behind it, as this worker
    // takes its jobs one after another.
    const WorkerEvent waiting = next_event(worker.events());
    EXPECT_EQ(waiting.job_id, running.id);
    EXPECT_EQ(waiting.event["waiting"], true);
    // The queued job is cancelled first. In the other order it could start as soon as the running
    // one ended, and report an event before its own cancel arrived.
    worker.cancel(queued.id);
    worker.cancel(running.id);
    EXPECT_THROW(running.result.get(), CancelledError);
    EXPECT_THROW(queued.result.get(), CancelledError);
    // The queued job never ran: it reported nothing.
    EXPECT_FALSE(worker.events().try_pop());
    // Neither cancel may leave a mark on the next job.
    EXPECT_EQ(worker.run("echo", Message{{"after", true}})["after"], true);
}

TEST_F(WorkerProcessTest, ManyThreadsWaitOnTheirOwnJobs) {
    WorkerProcess worker(options());
    constexpr int THREADS = 6;
    constexpr int JOBS = 8;
    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int j = 0; j < JOBS; ++j) {
                // Size and seed differ for each thread and job, so an answer handed to the wrong
                // waiter cannot pass. Thread 2 with job 3 sends 102003 bytes with seed 2 * 16 + 3
                // = 35.
                const Bytes payload = pattern(100000 + 1000 * t + j, static_cast<unsigned>(t * 16 + j));
                Parcel back = worker.submit("echo", Message{{"thread", t}, {"job", j}}, payload).result.get();
                const bool same = back.value["thread"] == t && back.value["job"] == j &&
                                  same_bytes(back.payload, payload);
                // Each thread counts in its own element, which the main thread reads only after
                // the joins.
                if (!same) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

TEST_F(WorkerProcessTest, InputsStreamIntoAJobInOrderEvenBeforeItStarts) {
    auto events = std::make_shared<WorkerEventQueue>();
    WorkerOptions o = options();
    // The caller may supply the event queue, so events are read from there and not through the
    // worker.
    o.events = events;
    WorkerProcess worker(o);
    // A job ahead of it keeps the streaming job queued while its first inputs arrive.
    SubmittedJob ahead = worker.submit("wait_for_cancel");
    SubmittedJob stream = worker.submit("echo_inputs");
    // Taking this event off the queue leaves only the stream's events for the loop at the end.
    ASSERT_EQ(next_event(*events).job_id, ahead.id);

    std::vector<Bytes> sent;
    std::uint64_t total = 0;
    for (int i = 0; i < 40; ++i) {
        // The first ten inputs, 0 to 9, are sent while the job is still queued; the others arrive
        // around or after its start.
        if (i == 10) worker.cancel(ahead.id);
        // Sizes are mixed on purpose: the first input is empty, the eighth is 1 MiB, and the
        // others grow by 997 bytes each, so i = 2 sends 1994.
        sent.push_back(pattern(i == 0 ? 0 : i == 7 ? std::size_t{1} << 20 : 997 * static_cast<std::size_t>(i),
                               static_cast<unsigned>(i)));
        total += sent.back().size();
        ASSERT_TRUE(worker.send_input(stream.id, Message{{"n", i}}, sent.back()));
    }
    ASSERT_TRUE(worker.end_input(stream.id));
    const Parcel result = stream.result.get();
    EXPECT_EQ(result.value["inputs"], 40);
    EXPECT_EQ(result.value["bytes"], total);
    EXPECT_THROW(ahead.result.get(), CancelledError);
    for (int i = 0; i < 40; ++i) {
        const WorkerEvent event = next_event(*events);
        EXPECT_EQ(event.job_id, stream.id);
        // The index is counted in the worker and n was set by the parent, so both agree only if no
        // input was lost, doubled or overtaken.
        EXPECT_EQ(event.event["index"], i);
        EXPECT_EQ(event.event["value"]["n"], i);
        EXPECT_TRUE(same_bytes(event.payload, sent[static_cast<std::size_t>(i)])) << i;
    }
    // An ended job takes no more input.
    EXPECT_FALSE(worker.send_input(stream.id, Message{{"late", true}}));
    EXPECT_FALSE(worker.end_input(stream.id));
}

TEST_F(WorkerProcessTest, AnAnswerOverTheLimitsFailsOnlyItsJob) {
    WorkerOptions o = options();
    // The first figure limits the header of a frame, the second its payload: 65536 and 1048576
    // bytes.
    o.limits = FrameLimits{64 * 1024, 1024 * 1024};
    WorkerProcess worker(o);
    const struct {
        const char* name;
        Message args;
        const char* text;
    } cases[] = {
        {"result payload", {{"result_bytes", 2 * 1024 * 1024}},
         "cannot send the result of make_bytes: payload of 2097152 bytes exceeds the limit of 1048576 bytes"},
        {"result header", {{"value_bytes", 100 * 1024}}, "frame header of"},
        {"event payload", {{"event_bytes", 1024 * 1024 + 1}},
         "cannot send an event: payload of 1048577 bytes exceeds the limit of 1048576 bytes"},
    };
    for (const auto& c : cases) {
        // The worker itself finds its answer too large. It sends an error in its place, so the job
        // fails without hurting the channel.
        SubmittedJob job = worker.submit("make_bytes", c.args);
        try {
            job.result.get();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            // A part of the text is enough: the size of an oversized header depends on the fields
            // around the value, so the case does not pin it.
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
        }
        // The same worker goes on serving, right up to the limits.
        EXPECT_EQ(worker.submit("make_bytes", Message{{"result_bytes", 1024 * 1024}}).result.get().payload.size(),
                  1024u * 1024u)
            << c.name;
    }
    // What the parent would send over the limits is refused before it leaves.
    EXPECT_THROW(worker.submit("echo", Message::object(), Bytes(1024 * 1024 + 1, 0)), FrameTooLargeError);
    EXPECT_EQ(worker.run("echo", Message{{"still", true}})["still"], true);
    EXPECT_TRUE(worker.alive());
}

TEST_F(WorkerProcessTest, WritesItsOwnLogFileUnderTheDataDirectory) {
    // Kept outside the block because the log is looked up by this id after the worker has ended.
    pid_t pid = 0;
    {
        WorkerProcess worker(options());
        pid = worker.pid();
        worker.run("echo", Message::object());
        EXPECT_EQ(worker.stop(5s).returncode(), 0);
    }
    // The process id in the name keeps workers that share a data directory from writing into one
    // file.
    const auto log = data_.path() / "logs" / ("tindrel.worker-" + std::to_string(pid) + ".log");
    EXPECT_TRUE(std::filesystem::exists(log)) << log;
    // A worker must leave the main log alone: only its own file may appear.
    EXPECT_FALSE(std::filesystem::exists(data_.path() / "logs" / "tindrel.log"));
}

TEST_F(WorkerProcessTest, TerminateKillsAJobThatIgnoresTerminate) {
    WorkerProcess worker(options());
    SubmittedJob job = worker.submit("wait_for_cancel", Message{{"ignore_sigterm", true}});
    // Without this wait SIGTERM could arrive before the job has begun to ignore it, and the worker
    // would end by the wrong signal.
    EXPECT_EQ(next_event(worker.events()).event["waiting"], true);
    // Asks with SIGTERM, allows 300 ms, then kills, and returns the status of the process it has
    // reaped.
    ExitStatus status = worker.terminate(300ms);
    // The signal is an optional that is read on the next line, so an ordinary exit has to stop the
    // test here.
    ASSERT_TRUE(status.signal) << status.describe();
    EXPECT_EQ(*status.signal, SIGKILL);
    EXPECT_TRUE(process_gone(worker.pid()));
    EXPECT_THROW(job.result.get(), BrokenPoolError);
}

TEST_F(WorkerProcessTest, AWorkerThatDiesMidJobFailsEveryOpenJobAndRefusesLaterOnes) {
    WorkerProcess worker(options());
    SubmittedJob running = worker.submit("wait_for_cancel");
    SubmittedJob queued = worker.submit("echo", Message{{"n", 1}});
    // Makes sure that the kill hits a worker in the middle of a job, with the echo still queued
    // behind it.
    next_event(worker.events());
    ::kill(worker.pid(), SIGKILL);
    for (auto* job : {&running, &queued}) {
        try {
            job->result.get();
            ADD_FAILURE() << "no error";
        } catch (const BrokenPoolError& e) {
            // The message names the signal, so a log can tell a killed worker from one that
            // crashed.
            EXPECT_NE(std::string(e.what()).find("ended unexpectedly"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("SIGKILL"), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(worker.alive());
    // Once the worker is lost, run, submit and cancel all throw at once instead of waiting for an
    // answer that cannot come.
    EXPECT_THROW(worker.run("echo", Message{{"n", 2}}), BrokenPoolError);
    EXPECT_THROW(worker.submit("echo"), BrokenPoolError);
    EXPECT_THROW(worker.cancel(running.id), BrokenPoolError);
}

// A program that greets like a worker, reads its limits and one job, then answers with bytes
// that a well-behaved worker never sends, and stays.
std::filesystem::path misbehaving_worker(const testing::TempDir& dir, const std::string& answer) {
    // The script is Python with the chosen answer pasted in. A frame starts with two big-endian
    // 32-bit lengths, header then payload. The torn answer announces 100 header bytes, sends one
    // and exits; the oversized one announces 2147483647 bytes and sends none; the nested one wraps
    // a null in 300000 arrays, which a parser without a depth limit would follow by recursion.
    return testing::scripted_worker(dir.path(), "misbehaving-worker", R"(
write(frame(hello))
read_frame()  # limits
read_frame()  # the job
answer = ')" + answer + R"('
if answer == 'nested':
    write(frame(bytes([0xa1]) + cbor_text('a') + bytes([0x81]) * 300000 + bytes([0xf6])))
elif answer == 'torn':
    write(struct.pack('>II', 100, 0) + b'\xa1')
    os._exit(0)
elif answer == 'oversized':
    write(struct.pack('>II', 0x7fffffff, 0))
elif answer == 'not-a-map':
    write(frame(bytes([0x01])))
time.sleep(60)
)");
}

TEST_F(WorkerProcessTest, GarbageFromAWorkerFailsItsJobsAsABrokenChannel) {
    const struct {
        const char* answer;
        const char* text;
    } cases[] = {
        {"nested", "nested deeper than"},
        {"torn", "torn frame"},
        {"oversized", "exceeds the limit"},
        {"not-a-map", "not a map"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        WorkerOptions o = options();
        o.executable = misbehaving_worker(dir, c.answer);
        // The scripts stay asleep after their answer, so a short grace lets the stop move on to
        // the kill quickly.
        o.stop_grace = 100ms;
        WorkerProcess worker(o);
        SubmittedJob job = worker.submit("echo");
        const std::string text = error_text(job.result);
        EXPECT_NE(text.find(c.text), std::string::npos) << c.answer << ": " << text;
        // After a frame that cannot be read, the place where the next one starts is unknown, so
        // the whole worker is given up.
        EXPECT_THROW(worker.submit("echo"), BrokenPoolError) << c.answer;
    }
}

TEST_F(WorkerProcessTest, AGreetingThatStallsHalfwayFailsTheStartInTime) {
    // Each sends the first bytes of a right greeting (whose frame carries 16 payload bytes), then
    // stays silent far longer than its start may take. The time-out leaves room for a slow start
    // of the script on a busy machine: only the stall must outlast it.
    const struct {
        // The prefix is 8 bytes long: 5 stops inside it, 18 stops ten bytes into the header, and
        // -4 is a Python slice that leaves out the last four of the 16 payload bytes.
        const char* where;
        int bytes;
    } cases[] = {{"in its prefix", 5}, {"in its header", 8 + 10}, {"in its payload", -4}};
    for (const auto& c : cases) {
        testing::TempDir dir;
        WorkerOptions o = options();
        o.executable = testing::scripted_worker(dir.path(), "stalling-worker", R"(
greeting = frame(hello, b'p' * 16)
write(greeting[:)" + std::to_string(c.bytes) + R"(])
time.sleep(60)
)");
        o.start_timeout = 3s;
        o.stop_grace = 100ms;
        // One that is not waited for, started first so that both time out together: the job sent
        // meanwhile fails as at any failed start.
        o.wait_for_greeting = false;
        // Returns before the greeting, so a job can be submitted to a worker whose start is still
        // undecided.
        WorkerProcess unwaited(o);
        SubmittedJob job = unwaited.submit("echo");
        o.wait_for_greeting = true;
        try {
            // This constructor waits for the greeting itself, so it throws where the other worker
            // only records the failure.
            WorkerProcess worker(o);
            ADD_FAILURE() << c.where << ": a stalled greeting was accepted";
        } catch (const WorkerStartError& e) {
            EXPECT_NE(std::string(e.what()).find("did not finish its greeting within 3000 ms"), std::string::npos)
                << c.where << ": " << e.what();
        }
        // The job sent early gets the start error, not BrokenPoolError, as the worker was never
        // up.
        EXPECT_THROW(job.result.get(), WorkerStartError) << c.where;
        // The failure is kept, so a caller who asks after the time-out still learns of it.
        EXPECT_THROW(unwaited.wait_started(), WorkerStartError) << c.where;
        EXPECT_FALSE(unwaited.alive()) << c.where;
    }
}

TEST_F(WorkerProcessTest, AGreetingReadBeforeItCameStaysEmptyWhenItComes) {
    // This worker greets only once its parent sends it a frame after the limits.
    testing::TempDir dir;
    WorkerOptions o = options();
    o.executable = testing::scripted_worker(dir.path(), "late-greeter", R"(
read_frame()  # limits
read_frame()  # the go-ahead
write(frame(hello))
time.sleep(20)
)");
    // Waiting would deadlock until the time-out: this script greets only after a frame that is
    // sent further down.
    o.wait_for_greeting = false;
    o.stop_grace = 100ms;
    WorkerProcess worker(o);
    const auto& early = worker.hello();
    EXPECT_TRUE(early.empty());
    // Sent straight over the channel, as any frame will do as the go-ahead.
    worker.channel().send(Message{{"type", "go"}});
    // Returns once the greeting has been read, so the next hello() must be filled.
    worker.wait_started();
    // What the caller holds is its own, never the greeting the reader thread set meanwhile.
    EXPECT_TRUE(early.empty());
    EXPECT_EQ(worker.hello()["pid"].get<std::int64_t>(), worker.pid());
}

// Losing the parent's end counts as a request to finish: the job ends as cancelled, not as broken,
// because the worker is still there to answer.
TEST_F(WorkerProcessTest, ClosingTheChannelCancelsTheRunningJobAndEndsTheWorker) {
    WorkerProcess worker(options());
    SubmittedJob job = worker.submit("wait_for_cancel");
    next_event(worker.events());
    // The end of the channel cancels the running job and the worker ends by itself.
    worker.channel().close_write();
    EXPECT_THROW(job.result.get(), CancelledError);
    auto status = worker.process().wait_for(20s);
    ASSERT_TRUE(status);
    // A plain exit with 0, without any signal from the parent.
    EXPECT_EQ(status->returncode(), 0);
}

TEST_F(WorkerProcessTest, DroppingTheHandleReturnsWithoutWaitingForTheGrace) {
    WorkerOptions o = options();
    o.stop_grace = 60s;
    pid_t pid = 0;
    // Declared outside the block so that the result can still be read after the handle is gone.
    std::future<Parcel> result;
    {
        WorkerProcess worker(o);
        pid = worker.pid();
        SubmittedJob job = worker.submit("hang");
        result = std::move(job.result);
        // The job must be in its hanging state before the handle is dropped, or the worker might
        // still end on request.
        next_event(worker.events());
    }
    // The job ignores its cancel and SIGTERM, so only the grace of a minute could have ended it.
    EXPECT_FALSE(process_gone(pid));
    // Dropping the handle fails the open job, so whoever holds the future is not left waiting.
    EXPECT_THROW(result.get(), BrokenPoolError);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_for_background_stops(30s));
    // -1 means that this id is no longer a child of ours: the background stop has reaped it as
    // well as seen it end.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

// The short form starts a worker, runs one job and passes on its value or its typed error.
TEST_F(WorkerProcessTest, OneCallRunsAJobInAFreshWorker) {
    EXPECT_EQ(run_in_fresh_worker(options(), "echo", Message{{"one", "call"}})["one"], "call");
    EXPECT_THROW(run_in_fresh_worker(options(), "raise", Message{{"kind", "invalid_argument"}}),
                 std::invalid_argument);
}

// The processes this one started that are not reaped yet, zombies included.
std::set<pid_t> own_children() {
    std::set<pid_t> children;
    // Linux lists a child under the thread that started it, so the lists of all threads have to be
    // joined.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        pid_t pid = 0;
        while (in >> pid) children.insert(pid);
    }
    return children;
}

// A limited run ends a worker that never answers (or never greets) by killing its whole group,
// and reaps it before it reports; a worker that answers or fails in time is not touched.
TEST_F(WorkerProcessTest, ALimitedRunEndsASilentWorkerAndItsChildren) {
    testing::TempDir dir;
    // The script leaves its ids in a file because a failed run hands back no worker that could be
    // asked.
    const auto pid_file = [&](const std::string& name) { return (dir.path() / (name + ".pids")).string(); };
    // Each writes its own and its child's process ids, then stays silent for a minute.
    const auto silent = [&](const std::string& name, const std::string& before_silence) {
        // The child inherits the worker's process group, so only a kill of the whole group reaches
        // it.
        return testing::scripted_worker(dir.path(), name, R"(
import subprocess
child = subprocess.Popen(['sleep', '60'])
with open(')" + pid_file(name) + R"(', 'w') as f:
    f.write('%d %d' % (os.getpid(), child.pid))
)" + before_silence + R"(
time.sleep(60)
)");
    };
    const struct {
        const char* name;
        std::string code;
    } cases[] = {
        {"never-greets", ""},
        {"greets-never-answers", "write(frame(hello))\nread_frame()\nread_frame()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerOptions o = options();
        o.executable = silent(c.name, c.code);
        const auto started = std::chrono::steady_clock::now();
        try {
            // Four seconds cover the start, the greeting and the job together, which is why both
            // scripts fail with the same time-out error.
            run_in_fresh_worker_within(o, "echo", Message::object(), 4s);
            ADD_FAILURE() << "a silent worker answered";
        } catch (const WorkerTimeoutError& e) {
            EXPECT_NE(std::string(e.what()).find("within 4000 ms"), std::string::npos) << e.what();
        }
        // The script sleeps for 60 seconds, so ending within 30 shows that the limit did it and
        // not the script.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        std::ifstream in(pid_file(c.name));
        pid_t worker = 0;
        pid_t child = 0;
        ASSERT_TRUE(in >> worker >> child) << "the worker did not start in time on this machine";
        // Reaped, not a zombie, once the run has reported; its child went with its group.
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(worker)));
        // The child is not ours to reap, so its end may become visible a little later and has to
        // be waited for.
        EXPECT_TRUE(wait_until_gone(child));
    }

    // One that answers in time has ended, and been reaped, once the run returns.
    const std::set<pid_t> before = own_children();
    EXPECT_EQ(run_in_fresh_worker_within(options(), "echo", Message{{"in", "time"}}, 60s)["in"], "time");
    // Comparing with the earlier set shows that the worker had been reaped before the run
    // returned, without having to know its id.
    EXPECT_EQ(own_children(), before);
    EXPECT_THROW(run_in_fresh_worker_within(options(), "raise", Message{{"kind", "invalid_argument"}}, 60s),
                 std::invalid_argument);
    WorkerOptions not_a_worker = options();
    not_a_worker.executable = "/bin/true";
    // A program that exits without a greeting is reported as a failed start at once, not as a
    // time-out after a minute.
    EXPECT_THROW(run_in_fresh_worker_within(not_a_worker, "echo", Message::object(), 60s), WorkerStartError);
}

TEST_F(WorkerProcessTest, AWorkerEndsWhenItsParentDies) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // An intermediate parent: starts a worker, reports its id, then waits to be killed.
    pid_t intermediate = ::fork();
    ASSERT_GE(intermediate, 0);
    // The forked copy must leave through _exit or be killed: returning would carry on with the
    // remaining tests in a second process.
    if (intermediate == 0) {
        ::close(report[0]);
        try {
            WorkerProcess worker(options());
            pid_t pid = worker.pid();
            // The id is sent only after the constructor is through, so the reader learns of a
            // worker that has greeted. The pause afterwards keeps the handle, and with it the
            // worker, alive.
            if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(3);
            while (true) ::pause();
        } catch (...) {
            ::_exit(2);
        }
    }
    ::close(report[1]);
    pid_t worker_pid = 0;
    // If the intermediate fails, it exits without writing and the short read ends the test here.
    ASSERT_EQ(::read(report[0], &worker_pid, sizeof worker_pid), static_cast<ssize_t>(sizeof worker_pid));
    ::close(report[0]);
    ASSERT_FALSE(process_gone(worker_pid));

    ::kill(intermediate, SIGKILL);
    // SIGKILL leaves no time for destructors, so nobody stops the worker: it has to notice by
    // itself that its parent is gone.
    int raw = 0;
    ::waitpid(intermediate, &raw, 0);
    EXPECT_TRUE(wait_until_gone(worker_pid)) << "worker " << worker_pid << " outlived its parent";
    // Clears up after a failed check, so that a stray worker does not outlive the test run.
    if (!process_gone(worker_pid)) ::kill(worker_pid, SIGKILL);
}

// The listing opens a descriptor of its own and counts it too, which does no harm as both readings
// include it.
std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_F(WorkerProcessTest, StartsAndStopsLeaveNoDescriptorOrChildBehind) {
    // A first worker starts the threads that live as long as the process.
    WorkerProcess(options()).run("echo");
    ASSERT_TRUE(wait_for_background_stops(30s));
    // Read only after the first worker is gone and its background stop is done; otherwise
    // descriptors that stay open for good would look like a leak.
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
        // The death may be noticed before the job is sent or while it waits, and both must give
        // the same error.
        EXPECT_THROW(killed.run("echo"), BrokenPoolError);
    }
    WorkerOptions not_a_worker = options();
    not_a_worker.executable = "/bin/true";
    // No destructor runs for an object whose constructor throws, so the failed start has to
    // release its process and descriptors itself.
    EXPECT_THROW(WorkerProcess failed(not_a_worker), WorkerStartError);
    // Handles dropped above may still be stopping, and their descriptors would be counted.
    ASSERT_TRUE(wait_for_background_stops(30s));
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
    greeting["protocol"] = "two";
    const Bytes body = Message::to_cbor(greeting);
    {
        // The inner block closes the file, so the script finds the whole frame on disk.
        std::ofstream frame(dir.path() / "frame.bin", std::ios::binary);
        // Header length in the first four bytes, big-endian, and a payload length of 0 in the last
        // four. One byte holds the length because this greeting encodes to only 25 bytes.
        const char prefix[8] = {0, 0, 0, static_cast<char>(body.size()), 0, 0, 0, 0};
        frame.write(prefix, sizeof prefix);
        frame.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    // The script writes to descriptor 3, where a worker has its channel, then stays alive, so the
    // start can only fail on the greeting's content. The temporary stream closes the file at the
    // end of the statement, before it is run.
    std::ofstream(dir.path() / "fake-worker") << "#!/bin/sh\ncat '" << (dir.path() / "frame.bin").string()
                                              << "' >&3\nexec sleep 30\n";
    std::filesystem::permissions(dir.path() / "fake-worker", std::filesystem::perms::owner_all);
    o.executable = dir.path() / "fake-worker";
    o.stop_grace = 200ms;
    try {
        WorkerProcess worker(o);
        FAIL() << "a malformed greeting was accepted";
    } catch (const WorkerStartError& e) {
        // The text tells this apart from a time-out or an early exit, which throw the same type.
        EXPECT_NE(std::string(e.what()).find("unexpected greeting"), std::string::npos) << e.what();
    }

    // One that never answers: the time-out ends the wait.
    std::ofstream(dir.path() / "silent-worker") << "#!/bin/sh\nexec sleep 30\n";
    std::filesystem::permissions(dir.path() / "silent-worker", std::filesystem::perms::owner_all);
    o.executable = dir.path() / "silent-worker";
    o.start_timeout = 200ms;
    EXPECT_THROW(WorkerProcess worker(o), WorkerStartError);

    // The program set here is still the silent one, yet the error is not a failed start: the kind
    // itself is turned down.
    o.kind = "../escape";
    EXPECT_THROW(WorkerProcess worker(o), std::invalid_argument);
}

}  // namespace
}  // namespace tindrel::core::worker
