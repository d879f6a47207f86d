// The download service against real worker processes of this test program: scripted downloads
// (scripted_download.h) for the rules between the service and its worker, and the real download
// job against the loopback fake hub.

#include "acquisition/download_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/internal/worker_messages.h"
#include "acquisition/ranged_download.h"
#include "core/digest.h"
#include "core/logging.h"
#include "scripted_download.h"
#include "support/fake_hub.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::acquisition {
namespace {

namespace fs = std::filesystem;
using core::worker::Message;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared whole with the detail of the fallback record, so a change to the service's wording,
// punctuation included, has to be made here as well.
constexpr const char* FALLBACK_TEXT = "Xet не передавал данные 120 секунд; продолжаю через HTTP Range";

// Only the job is swapped. The executable stays unset, which makes the service run its worker from
// this test program, where the scripted job is found.
DownloadWorkerOptions scripted_worker() {
    DownloadWorkerOptions options;
    options.job = testing::SCRIPTED_DOWNLOAD_JOB;
    return options;
}

// Null when the event holds another kind of record. The pointer leads into the event itself, so
// the vector it came from must outlive it and must not grow while it is in use.
const ModelDownloadProgress* as_progress(const DownloadEvent& event) {
    return std::get_if<ModelDownloadProgress>(&event);
}
const ModelDownloadResult* as_result(const DownloadEvent& event) {
    return std::get_if<ModelDownloadResult>(&event);
}
const DownloadFailure* as_failure(const DownloadEvent& event) {
    return std::get_if<DownloadFailure>(&event);
}

// Copies the records of one kind and drops the rest, keeping their order of arrival. The copies
// stay valid after the events are gone.
template <typename Record>
std::vector<Record> only(const std::vector<DownloadEvent>& events) {
    std::vector<Record> kept;
    for (const DownloadEvent& event : events)
        if (const auto* record = std::get_if<Record>(&event)) kept.push_back(*record);
    return kept;
}

// Polls as the window does until `done` holds for what arrived so far (bounded: a hung service
// fails the test instead of hanging it).
template <typename Done>
std::vector<DownloadEvent> poll_until(ModelDownloadService& service, Done done) {
    std::vector<DownloadEvent> events;
    // A steady clock, so that a change of the system time can neither cut the wait short nor
    // stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is asked before the first poll: if it already holds, the result is empty and
    // nothing is taken from the service.
    while (!done(events)) {
        if (std::chrono::steady_clock::now() > deadline) {
            // ADD_FAILURE rather than FAIL, which returns without a value and so cannot stand in a
            // function that returns one. The caller gets what was gathered and goes on to its own
            // checks.
            ADD_FAILURE() << "the download service did not get there; " << events.size() << " events so far";
            break;
        }
        // An event handed out here is gone from the service, so it is moved into the list that the
        // caller receives.
        for (DownloadEvent& event : service.poll_events()) events.push_back(std::move(event));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return events;
}

// Stops as soon as busy() is false, without one more poll. The tests that look at events.back()
// therefore rely on busy() staying true until poll_events() has handed out the job's last event.
std::vector<DownloadEvent> poll_until_idle(ModelDownloadService& service) {
    return poll_until(service, [&service](const auto&) { return !service.busy(); });
}

// Ends with the batch that brings the first progress record, and that batch may hold later events
// too, even the terminal one. A caller that counts events has to keep the returned list and append
// to it.
std::vector<DownloadEvent> poll_until_progress(ModelDownloadService& service) {
    return poll_until(service,
                      [](const auto& events) { return !only<ModelDownloadProgress>(events).empty(); });
}

class DownloadServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::testing::reset_logging();
        // The route memory belongs to the process and outlives a service, so a route learned in
        // one test would otherwise turn up as the route hint of another.
        forget_shared_routes();
    }
    void TearDown() override { core::testing::reset_logging(); }

    // A folder of its own for each download, holding its script.
    ModelDownloadRequest scripted_request(const std::string& job_id, const Message& script) {
        // The number is raised before use, so the first folder of a test is download-1. Separate
        // folders keep the runs file of one request free of the workers of another.
        const fs::path folder = dir_ / ("download-" + std::to_string(++downloads_));
        fs::create_directories(folder);
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete on disk before the caller can start a worker on it.
        std::ofstream(folder / testing::DOWNLOAD_SCRIPT_FILE) << script.dump();
        ModelDownloadRequest request;
        request.job_id = job_id;
        request.model_kind = "stt:tiny";
        request.repo_id = "tester/tiny";
        // For a scripted download this folder is the meeting point of both processes: the script
        // is read from it, the runs file is written to it and release() drops its files there.
        request.destination = folder.string();
        request.filenames = {"model.bin"};
        request.endpoint = "http://127.0.0.1:9";  // never reached: scripted downloads open no socket
        return request;
    }

    // Gives one message for each worker started for this request, in order of start, so the size
    // tells whether the service restarted the job. Without a runs file the list is empty. The
    // tests read pid, force_http, token and route_hint from these lines.
    static std::vector<Message> runs(const ModelDownloadRequest& request) {
        std::vector<Message> lines;
        std::ifstream in(fs::path(request.destination) / testing::DOWNLOAD_RUNS_FILE);
        for (std::string line; std::getline(in, line);) lines.push_back(Message::parse(line));
        return lines;
    }

    // Creates the file that a wait_for_file step is waiting for. The name must be the one in the
    // script; with another name the worker goes on waiting until the poll deadline fails the test.
    static void release(const ModelDownloadRequest& request, const std::string& name = "go") {
        std::ofstream(fs::path(request.destination) / name) << "go";
    }

    testing::TempDir dir_;
    // Declared after dir_ because its value is built from it. Members are destroyed in reverse
    // order, so the variable is dealt with while the folder still exists.
    testing::ScopedEnv data_{"TINDREL_DATA_DIR", (dir_ / "data").string()};
    int downloads_ = 0;
};

const Message PROGRESS_STEP = {{"progress", {{"downloaded_bytes", 10}, {"total_bytes", 100}}}};
// No test creates a file of this name, so a worker at this step stays there until something
// outside the script ends it.
const Message WAIT_FOREVER = {{"wait_for_file", "never"}};
const Message RESULT_STEP = {{"result", Message::object()}};

TEST_F(DownloadServiceTest, SecondStartIsRefusedWhileTheFirstDownloadContinues) {
    ModelDownloadService service(XET_STALL_SECONDS, scripted_worker());
    // The worker reports once and then holds until the file "go" appears. That keeps the first job
    // alive for certain while the second start is tried, without any timing.
    const auto first = scripted_request("first", {{"plain", {PROGRESS_STEP, {{"wait_for_file", "go"}}}}});
    service.start(first);
    poll_until_progress(service);

    try {
        service.start(scripted_request("second", {{"plain", Message::array()}}));
        // FAIL records the failure and returns from the test. It throws nothing by default, so the
        // catch below sees only what start() threw.
        FAIL() << "a second start was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Другая модель уже скачивается.");
    }
    // The refusal must leave the running job as it was: still busy, still active, and later
    // finished under its own id.
    EXPECT_TRUE(service.busy());
    EXPECT_TRUE(service.active());

    // With the file in place the script has no steps left, and a script that runs out ends in a
    // result by itself, so no result step is needed.
    release(first);
    const auto events = poll_until_idle(service);
    ASSERT_FALSE(events.empty());
    const auto* result = as_result(events.back());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->job_id, "first");
    EXPECT_EQ(runs(first).size(), 1U);
    EXPECT_FALSE(service.active());
}

// How each terminal message of a worker reaches the owner: as the job's last event, ending it.
TEST_F(DownloadServiceTest, EachTerminalMessageEndsTheJobWithItsRecord) {
    // One script step and the record it must become. An empty failure means that a result is
    // expected.
    struct Case {
        const char* name;
        Message step;
        std::optional<DownloadFailure> failure;  // absent: a result
    };
    const Message result_fields = {{"path", "/models/tiny.bin"},
                                   {"route", "proxy"},
                                   {"engine", "http"},
                                   {"resumed", true},
                                   {"sha256", std::string(64, 'a')}};
    // The cases in pairs: a text sent by the worker is passed on unchanged, while a bare message
    // with only a type gets the service's own default text. The cancelled flag follows the message
    // type, even though nobody called cancel() here.
    const std::vector<Case> cases = {
        {"result", {{"result", result_fields}}, std::nullopt},
        {"cancelled", {{"cancelled", "Стоп"}}, DownloadFailure{"Стоп", true}},
        {"cancelled without text",
         {{"message", {{"type", "cancelled"}}}},
         DownloadFailure{"Загрузка остановлена", true}},
        {"error", {{"fail", "Диск заполнен"}}, DownloadFailure{"Диск заполнен", false}},
        {"error without text",
         {{"message", {{"type", "error"}}}},
         DownloadFailure{"Ошибка загрузки модели", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDownloadService service(XET_STALL_SECONDS, scripted_worker());
        // A terminal message the script sends itself is followed by a wait the service ends.
        const auto request = scripted_request("job", {{"plain", {PROGRESS_STEP, c.step, WAIT_FOREVER}}});
        service.start(request);
        const auto events = poll_until_idle(service);

        // Exactly two: the progress record and the terminal one. Whatever the worker's end adds
        // after its terminal message must not become a further event.
        ASSERT_EQ(events.size(), 2U);
        ASSERT_NE(as_progress(events.front()), nullptr);
        if (c.failure) {
            const auto* failure = as_failure(events.back());
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->message, c.failure->message);
            EXPECT_EQ(failure->cancelled, c.failure->cancelled);
        } else {
            const auto* result = as_result(events.back());
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->job_id, "job");
            EXPECT_EQ(result->path, "/models/tiny.bin");
            EXPECT_EQ(result->route, "proxy");
            EXPECT_TRUE(result->resumed);
            EXPECT_EQ(result->sha256, std::string(64, 'a'));
        }
        EXPECT_FALSE(service.active());
        // Polling after the end brings nothing, so an owner that goes on polling does not see the
        // terminal record twice.
        EXPECT_TRUE(service.poll_events().empty());
    }
}

TEST_F(DownloadServiceTest, WorkerEndingWithoutTerminalMessageYieldsExactlyOneError) {
    struct Case {
        const char* name;
        std::vector<Message> steps;
        bool kill_from_outside;
        const char* text;
    };
    // A death by signal is reported as the negative signal number, so SIGKILL, which is 9, gives
    // -9, while a normal exit gives its code, here 3. Exit code 0 explains nothing, so it has a
    // text of its own. The unknown message is skipped without an event, which is why that case
    // also ends with two.
    const std::vector<Case> cases = {
        {"killed from outside", {PROGRESS_STEP, WAIT_FOREVER}, true, "Download worker завершился с кодом -9"},
        {"exit code", {PROGRESS_STEP, {{"exit", 3}}}, false, "Download worker завершился с кодом 3"},
        {"unknown message, then exit 0",
         {PROGRESS_STEP, {{"message", {{"type", "chatter"}, {"payload", 1}}}}, {{"exit", 0}}},
         false,
         "Download worker завершился без результата"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDownloadService service(XET_STALL_SECONDS, scripted_worker());
        service.start(scripted_request("job", {{"plain", c.steps}}));
        // Taken right after the start, while the worker is known to exist. The cases that exit by
        // themselves may be over by the time the first progress record is polled.
        const pid_t pid = service.worker_pid().value();
        // Waiting for the record first matters for the kill: a worker killed before it had
        // reported would leave the error alone, and the count of two below would fail.
        std::vector<DownloadEvent> events = poll_until_progress(service);
        if (c.kill_from_outside) {
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        }
        // Adds nothing if the error already came in the same batch as the progress record, since
        // the service is then idle.
        for (DownloadEvent& event : poll_until_idle(service)) events.push_back(std::move(event));

        ASSERT_EQ(events.size(), 2U) << "one progress record, then the error";
        ASSERT_NE(as_progress(events.front()), nullptr);
        const auto* failure = as_failure(events.back());
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->message, c.text);
        EXPECT_FALSE(failure->cancelled);
        EXPECT_TRUE(service.poll_events().empty());
        EXPECT_TRUE(testing::wait_until_gone(pid));
    }
}

TEST_F(DownloadServiceTest, StalledDownloadRestartsOnceOverHttpWithOneFallbackRecord) {
    // A stall time far below the default: the record's text names the default all the same.
    ModelDownloadService service(0.3, scripted_worker());
    // The first worker keeps reporting the same byte count until it is ended; the restarted one
    // reports no bytes at all for several stall times, and is not restarted again since HTTP is
    // forced.
    const Message same_bytes = {
        {"progress", {{"downloaded_bytes", 5}}}, {"repeat", 1'000'000}, {"every_ms", 20}};
    // A record with a stage but no byte count. Followed by a sleep of 1500 ms, five stall times of
    // 0.3 seconds, it would bring a second restart if the forced run were watched in the same way.
    const Message no_bytes = {{"progress", {{"stage", "checking"}}}};
    // The script has one list of steps for each kind of run: "plain" for a worker started with
    // force_http false and "forced" for one started with it true. The plain list would repeat for
    // 1,000,000 times 20 ms, over five hours, so only the restart can bring the job to its result
    // within the poll deadline.
    const auto request = scripted_request(
        "stalled",
        {{"plain", Message::array({same_bytes})}, {"forced", {no_bytes, {{"sleep_ms", 1500}}, RESULT_STEP}}});
    service.start(request);
    const auto events = poll_until_idle(service);

    const auto fallbacks = [&] {
        std::vector<ModelDownloadProgress> kept;
        for (const auto& record : only<ModelDownloadProgress>(events))
            if (record.stage == "fallback") kept.push_back(record);
        return kept;
    }();
    // One record for one restart. It comes from the service and not from a script, as neither list
    // has a step with this stage.
    ASSERT_EQ(fallbacks.size(), 1U);
    const ModelDownloadProgress& fallback = fallbacks.front();
    EXPECT_EQ(fallback.job_id, "stalled");
    EXPECT_EQ(fallback.model_kind, "stt:tiny");
    EXPECT_EQ(fallback.retry_count, 1);
    EXPECT_EQ(fallback.route, std::nullopt);
    EXPECT_EQ(fallback.engine, "http");
    // The counts are absent rather than zero: the record announces the change of engine and says
    // nothing about how far the download is.
    EXPECT_EQ(fallback.downloaded_bytes, std::nullopt);
    EXPECT_EQ(fallback.total_bytes, std::nullopt);
    EXPECT_EQ(fallback.detail, FALLBACK_TEXT);
    EXPECT_GT(fallback.updated_at, 0.0);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(as_result(events.back()), nullptr);

    const auto started = runs(request);
    // Two runs under one job: the owner made a single start, and the second worker was started by
    // the service with HTTP forced.
    ASSERT_EQ(started.size(), 2U);
    EXPECT_EQ(started[0]["force_http"], false);
    EXPECT_EQ(started[1]["force_http"], true);
    // Checked without waiting, so the first worker must already be gone by the time the result of
    // the second is handed out.
    EXPECT_TRUE(testing::process_gone(started[0]["pid"].get<pid_t>())) << "the stalled worker was terminated";
}

TEST_F(DownloadServiceTest, GrowingByteCountHoldsTheStallRestartOff) {
    // The records come 100 ms apart, a twentieth of this stall time, which leaves room for a slow
    // machine. The whole run of 30 records takes about 3 seconds, so a timer that was not put back
    // by new bytes would fire at 2.
    ModelDownloadService service(2.0, scripted_worker());
    // Three seconds of records, each a little further: longer than the stall time, never stalled.
    const Message growing = {
        {"progress", {{"downloaded_bytes", 0}}}, {"repeat", 30}, {"every_ms", 100}, {"bytes_step", 1000}};
    const auto request = scripted_request("steady", {{"plain", {growing, RESULT_STEP}}});
    service.start(request);
    const auto events = poll_until_idle(service);

    for (const auto& record : only<ModelDownloadProgress>(events)) EXPECT_NE(record.stage, "fallback");
    ASSERT_FALSE(events.empty());
    EXPECT_NE(as_result(events.back()), nullptr);
    // A single run confirms it from the worker's side: no restart took place, with or without a
    // record of it.
    EXPECT_EQ(runs(request).size(), 1U);
}

TEST_F(DownloadServiceTest, CancelOfAnotherJobOrOfNothingIsIgnored) {
    ModelDownloadService service(XET_STALL_SECONDS, scripted_worker());
    // On a service that has started nothing, all three calls must pass quietly, leave no event
    // behind and not stand in the way of the start further down.
    service.cancel("never-started");
    service.cancel();
    service.close();
    EXPECT_FALSE(service.busy());
    EXPECT_TRUE(service.poll_events().empty());

    const auto request = scripted_request("mine", {{"plain", {PROGRESS_STEP, {{"wait_for_file", "go"}}}}});
    service.start(request);
    poll_until_progress(service);
    // The id guards against a late request to stop an earlier job: only a matching id, or no id at
    // all, ends the running download.
    service.cancel("someone-else");
    EXPECT_TRUE(service.busy());
    EXPECT_TRUE(service.active());

    release(request);
    const auto events = poll_until_idle(service);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(as_result(events.back()), nullptr);
}

TEST_F(DownloadServiceTest, CancelEndsTheRunningJobAtOnceAndReportsNothingAfterwards) {
    struct Case {
        const char* name;
        Message wait;
        // A plain function pointer is enough, as the lambdas in the table capture nothing. It lets
        // the three ways of stopping share one body.
        void (*stop)(ModelDownloadService&);
    };
    // The second case sleeps for 60 seconds and disregards the cancel event, so the service has to
    // end that process itself. The other two wait for a file that does not come.
    const std::vector<Case> cases = {
        {"cancel by its id; the worker honours the event", WAIT_FOREVER,
         [](ModelDownloadService& s) { s.cancel("job"); }},
        {"cancel without id; the worker ignores the event",
         {{"sleep_ms", 60000}, {"ignore_cancel", true}},
         [](ModelDownloadService& s) { s.cancel(); }},
        {"close", WAIT_FOREVER, [](ModelDownloadService& s) { s.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDownloadService service(XET_STALL_SECONDS, scripted_worker());
        const auto request = scripted_request("job", {{"plain", {PROGRESS_STEP, c.wait}}});
        service.start(request);
        const pid_t pid = service.worker_pid().value();
        // Makes sure the worker is in the middle of its script when it is stopped, and takes the
        // progress record out of the service, so that the check for no events further down is
        // about the stop alone.
        poll_until_progress(service);

        c.stop(service);
        // No poll lies between the stop and these checks: the call itself must end the worker and
        // set the service idle before it returns.
        EXPECT_FALSE(service.busy());
        EXPECT_FALSE(service.active());
        EXPECT_TRUE(testing::process_gone(pid)) << "the worker ended, or was ended, within the cancel";
        // The owner asked for the stop, so no cancelled record follows. That differs from a worker
        // that sends a cancelled message of its own, which does reach the owner as a failure.
        EXPECT_TRUE(service.poll_events().empty());
        service.cancel();  // the job is over: nothing left to stop

        // The service takes the next download.
        const auto next = scripted_request("next", {{"plain", Message::array()}});
        service.start(next);
        const auto events = poll_until_idle(service);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_NE(as_result(events.front()), nullptr);
    }
}

TEST_F(DownloadServiceTest, RouteOfALastDownloadIsTheHintOfTheNextOneOfItsEndpoint) {
    struct Case {
        const char* name;
        const char* policy;
        const char* endpoint;  // of the second download
        std::optional<std::string> hint;
    };
    // The first download uses port 9 without a trailing slash. The slash in the first case must
    // not make it another endpoint, while port 10 must. With a fixed policy, direct or proxy, no
    // hint is passed even for the same endpoint.
    const std::vector<Case> cases = {
        {"auto, same endpoint", "auto", "http://127.0.0.1:9/", "proxy"},
        {"auto, another endpoint", "auto", "http://127.0.0.1:10", std::nullopt},
        {"direct", "direct", "http://127.0.0.1:9", std::nullopt},
        {"proxy", "proxy", "http://127.0.0.1:9", std::nullopt},
    };
    // The script reports the proxy route in a single progress record and then runs out.
    const Message proxy_route = {{"plain", {{{"progress", {{"route", "proxy"}, {"downloaded_bytes", 1}}}}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, otherwise the proxy route of the case before could supply the
        // hint and hide a failure to remember it.
        forget_shared_routes();
        {
            // The inner block destroys this service before the second one is built, so the route
            // cannot have been kept in a service object.
            ModelDownloadService first(XET_STALL_SECONDS, scripted_worker());
            first.start(scripted_request("first", proxy_route));
            poll_until_idle(first);
        }
        // Another service of the process: the memory is the process's.
        ModelDownloadService second(XET_STALL_SECONDS, scripted_worker());
        auto request = scripted_request("second", {{"plain", Message::array()}});
        request.route_policy = c.policy;
        request.endpoint = c.endpoint;
        second.start(request);
        poll_until_idle(second);

        const auto started = runs(request);
        ASSERT_EQ(started.size(), 1U);
        // An empty Message is JSON null, so a missing hint is expected as a null value. The key
        // itself must be in the line, because reading an absent key from a const message is not
        // allowed.
        EXPECT_EQ(started[0]["route_hint"], c.hint ? Message(*c.hint) : Message()) << started[0].dump();
    }
}

TEST_F(DownloadServiceTest, RequestReachesTheWorkerWithItsToken) {
    ModelDownloadService service(XET_STALL_SECONDS, scripted_worker());
    auto request = scripted_request("job", {{"plain", Message::array()}});
    request.token = "hf_test_secret";
    service.start(request);
    poll_until_idle(service);
    const auto started = runs(request);
    ASSERT_EQ(started.size(), 1U);
    // The scripted worker writes down the token it was given, which shows that the request arrives
    // with it. The real job is tested for the opposite: there the token must not appear in records
    // or logs.
    EXPECT_EQ(started[0]["token"], "hf_test_secret");
    EXPECT_EQ(started[0]["force_http"], false);
}

TEST_F(DownloadServiceTest, WorkerThatCannotStartFailsTheStartAndLeavesTheServiceIdle) {
    // The first path cannot be executed at all. The second one runs but exits at once without
    // acting as a worker, so start() must notice that too and not report success just because a
    // process was created.
    for (const char* program : {"/nonexistent/tindrel", "/bin/true"}) {
        SCOPED_TRACE(program);
        DownloadWorkerOptions options = scripted_worker();
        options.executable = program;
        ModelDownloadService service(XET_STALL_SECONDS, options);
        const auto request = scripted_request("job", {{"plain", Message::array()}});
        // The second attempt shows that the first left nothing behind: a service that still
        // counted itself as busy would refuse with the text about another download, and the check
        // on the message would fail.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                service.start(request);
                FAIL() << "the start succeeded";
            } catch (const std::runtime_error& error) {
                EXPECT_THAT(error.what(), HasSubstr("cannot start worker process"));
            }
            EXPECT_FALSE(service.busy());
            EXPECT_FALSE(service.active());
        }
    }
}

// The real download job against the loopback fake hub.
class RealDownloadTest : public DownloadServiceTest {
protected:
    // A generated file whose entity tag is its digest, so the engine checks it.
    void add_model(std::int64_t size) {
        testing::FakeHubFile file;
        file.repo_id = "tester/tiny";
        file.path = "model.bin";
        file.generated_size = size;
        file.etag = testing::FakeHub::generated_sha256_hex(size);
        hub_.add_file(file);
        // Kept for the tests, which compare byte counts with it and derive the expected digest
        // from it.
        size_ = size;
    }

    // Unlike scripted requests, these share one destination folder unless the test sets another.
    // The resume test depends on that, as its second start has to find the partial file of the
    // first.
    ModelDownloadRequest hub_request(const std::string& job_id) {
        ModelDownloadRequest request;
        request.job_id = job_id;
        request.model_kind = "stt:tiny";
        request.repo_id = "tester/tiny";
        request.destination = (dir_ / "models").string();
        request.filenames = {"model.bin"};
        request.endpoint = hub_.endpoint();
        // The hub listens on the loopback interface, so the route is fixed to direct and the test
        // does not depend on proxy settings of the machine.
        request.route_policy = "direct";
        return request;
    }

    // Every file the program and its workers logged to.
    std::string logs() const {
        std::string text;
        // The folder is the one TINDREL_DATA_DIR points to. The iterator throws if it does not
        // exist, so this may be called only after something has been logged.
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }

    testing::FakeHub hub_;
    std::int64_t size_ = 0;
};

// In a worker of this test program and in one of the program itself, which serves the same job.
TEST_F(RealDownloadTest, DownloadsTheFileWithRecordsAndKeepsTheTokenOutOfEveryRecordAndLog) {
    const std::string token = "hf_service_test_token_5d1c";
    // 3,145,745 bytes, 17 more than a whole number of MiB, so the end of the file does not fall on
    // a round boundary.
    add_model(3 * 1024 * 1024 + 17);
    hub_.require_token("tester/tiny");
    hub_.set_token(token);
    for (const std::optional<std::string>& program :
         {std::optional<std::string>(), std::optional<std::string>(TINDREL_EXECUTABLE)}) {
        SCOPED_TRACE(program.value_or("this test program"));
        const std::string job_id = program ? "program" : "tests";
        auto request = hub_request(job_id);
        // A folder for each round: the second worker would otherwise find the finished file of the
        // first and would not have to download it.
        request.destination = (dir_ / job_id).string();
        request.token = token;
        // With no program given the service uses this test program. The job is left at its
        // default, which is the real download and not the scripted one.
        ModelDownloadService service(XET_STALL_SECONDS, DownloadWorkerOptions{.executable = program});
        service.start(request);
        const auto events = poll_until_idle(service);

        ASSERT_FALSE(events.empty());
        const auto* result = as_result(events.back());
        ASSERT_NE(result, nullptr) << (as_failure(events.back()) ? as_failure(events.back())->message : "");
        EXPECT_EQ(result->job_id, job_id);
        EXPECT_EQ(result->engine, "http");
        EXPECT_FALSE(result->resumed);
        EXPECT_EQ(result->sha256, testing::FakeHub::generated_sha256_hex(size_));
        // The digest is computed again from the file on disk, so a result that merely repeats the
        // hub's entity tag is not enough.
        EXPECT_EQ(core::sha256_file_hex(result->path), testing::FakeHub::generated_sha256_hex(size_));
        const auto records = only<ModelDownloadProgress>(events);
        // At least one record must show the complete size in both counts. An absent count does not
        // equal a number, so records without counts cannot satisfy this.
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const ModelDownloadProgress& r) {
            return r.downloaded_bytes == size_ && r.total_bytes == size_;
        }));
        for (const auto& record : records) {
            EXPECT_EQ(record.job_id, job_id);
            EXPECT_THAT(record.detail.value_or(""), Not(HasSubstr(token)));
        }
        // The worker's log is among them: it names the finished download.
        const std::string logged = logs();
        EXPECT_THAT(logged, HasSubstr("model download finished job_id=" + job_id));
        EXPECT_THAT(logged, Not(HasSubstr(token)));
    }
}

TEST_F(RealDownloadTest, WorkerKilledMidTransferIsResumedByTheNextStart) {
    // Four chunks, so that there is a state in which at least one is finished and at least one is
    // not.
    add_model(4 * DEFAULT_CHUNK_SIZE);
    // A slow link, so that the kill lands between the first finished chunk and the last.
    testing::FakeHubFault slow;
    slow.piece_delay = std::chrono::milliseconds(5);
    hub_.set_fault("tester/tiny", "model.bin", slow);
    auto request = hub_request("resumed");
    request.profile = "stable";
    const fs::path destination = fs::path(request.destination) / "model.bin";

    ModelDownloadService service;
    service.start(request);
    const pid_t pid = service.worker_pid().value();
    // The condition looks at the partial state on disk and not at the events, since the finished
    // chunks recorded there are what the next start can build on. Events that arrive meanwhile are
    // still collected.
    std::vector<DownloadEvent> events = poll_until(service, [&](const auto&) {
        const auto state = load_partial_state(destination);
        return state && !state->completed.empty();
    });
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Read again after the kill, because the worker may have finished more chunks since the
    // condition was met. With all four complete there would be nothing left to resume.
    const auto state = load_partial_state(destination);
    ASSERT_TRUE(state);
    ASSERT_LT(state->completed.size(), 4U) << "the download finished before the kill";
    for (DownloadEvent& event : poll_until_idle(service)) events.push_back(std::move(event));
    ASSERT_FALSE(events.empty());
    const auto* failure = as_failure(events.back());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->message, "Download worker завершился с кодом -9");

    // The delay has done its work, and the second run may go at full speed.
    hub_.clear_fault("tester/tiny", "model.bin");
    // The hub's counter runs on across downloads, so only the difference belongs to the second
    // run. With one chunk of four kept, about three quarters of the file remain to be sent.
    const std::int64_t sent_before = hub_.bytes_sent();
    // The same service and the same request: a failed job must leave the service ready for another
    // start.
    service.start(request);
    const auto second = poll_until_idle(service);
    ASSERT_FALSE(second.empty());
    const auto* result = as_result(second.back());
    ASSERT_NE(result, nullptr) << (as_failure(second.back()) ? as_failure(second.back())->message : "");
    EXPECT_TRUE(result->resumed);
    EXPECT_LT(hub_.bytes_sent() - sent_before, size_) << "the second run fetched the whole file again";
    EXPECT_EQ(core::sha256_file_hex(destination), testing::FakeHub::generated_sha256_hex(size_));
}

// Lists the names in the order the message keeps them, so the checks with ElementsAre below fix
// the order of the fields as well as their presence.
std::vector<std::string> field_names(const Message& message) {
    std::vector<std::string> names;
    for (const auto& [name, value] : message.items()) names.push_back(name);
    return names;
}

// The messages between worker and service name every field of their record, so nothing is lost
// on the way, absent values included.
TEST(DownloadWorkerMessages, CarryEveryFieldByNameBothWays) {
    // Every field gets a value of its own, so that one lost on the way cannot pass unnoticed as a
    // default.
    ModelDownloadRequest request;
    request.job_id = "job";
    request.model_kind = "summary:tiny";
    request.repo_id = "owner/name";
    request.destination = "/models/tiny";
    request.filenames = {"a.gguf"};
    request.allow_patterns = {"*.gguf", "*.json"};
    request.required_files = {"config.json"};
    request.revision = "v2";
    request.route_policy = "proxy";
    request.profile = "stable";
    request.token = "hf_secret";
    request.endpoint = "http://127.0.0.1:1";
    request.expected_sha256 = std::string(64, 'b');
    // Five times 2^32, or 21,474,836,480. The lower 32 bits are all zero, so a size cut to 32 bits
    // anywhere on the way would come back as 0.
    request.expected_size_bytes = std::int64_t{5} << 32;
    request.probe_filename = "probe.bin";
    request.repo_candidates = {"owner/name", "other/name"};
    request.filename_regexes = {"(?i)q4.*\\.gguf"};
    request.route_hint = "direct";

    const Message message = internal::to_message(request);
    // A field added to the messages makes this list fail until it is named here too.
    EXPECT_THAT(field_names(message),
                ElementsAre("job_id", "model_kind", "repo_id", "destination", "filenames", "allow_patterns",
                            "required_files", "revision", "route_policy", "profile", "token", "endpoint",
                            "expected_sha256", "expected_size_bytes", "probe_filename", "repo_candidates",
                            "filename_regexes", "route_hint"));
    const auto back =
        internal::record_from_message<ModelDownloadRequest>(Message::from_cbor(Message::to_cbor(message)));
    // Compares the messages and not the records, so a field that was sent but not read back shows
    // up as a difference.
    EXPECT_EQ(internal::to_message(back), message);
    EXPECT_EQ(back.expected_size_bytes, request.expected_size_bytes);
    EXPECT_EQ(back.token, "hf_secret");

    // The fractions 2.5, 0.125 and 1.5 are exact in binary, so they can be compared for equality
    // after the round trip.
    const ModelDownloadProgress full{.job_id = "job",
                                     .model_kind = "stt:tiny",
                                     .stage = "downloading",
                                     .downloaded_bytes = 5,
                                     .total_bytes = 10,
                                     .speed_bps = 2.5,
                                     .eta_seconds = 0.125,
                                     .route = "proxy",
                                     .engine = "http",
                                     .retry_count = 2,
                                     .resumed_bytes = 3,
                                     .detail = "Идёт",
                                     .updated_at = 1.5};
    // Only two fields are set. The list of names expected from it is the same as for the full
    // record, so an absent value is still sent under its name and not left out.
    ModelDownloadProgress bare;
    bare.job_id = "job";
    bare.stage = "checking";
    for (const ModelDownloadProgress& progress : {full, bare}) {
        const Message sent = internal::to_message(progress);
        EXPECT_THAT(field_names(sent),
                    ElementsAre("job_id", "model_kind", "stage", "downloaded_bytes", "total_bytes",
                                "speed_bps", "eta_seconds", "route", "engine", "retry_count", "resumed_bytes",
                                "detail", "updated_at"));
        const auto got =
            internal::record_from_message<ModelDownloadProgress>(Message::from_cbor(Message::to_cbor(sent)));
        EXPECT_EQ(internal::to_message(got), sent);
    }
    const auto bare_back = internal::record_from_message<ModelDownloadProgress>(internal::to_message(bare));
    EXPECT_EQ(bare_back.downloaded_bytes, std::nullopt);
    EXPECT_EQ(bare_back.detail, std::nullopt);
    EXPECT_EQ(internal::to_message(full)["speed_bps"], 2.5);

    for (const ModelDownloadResult& result :
         {ModelDownloadResult{"job", "/m/a.gguf", "direct", "http", true, std::string(64, 'c')},
          ModelDownloadResult{"job", "/m", "cache", "cache", false, std::nullopt}}) {
        // The second of the two results has no digest, yet its message must still name sha256.
        const Message sent = internal::to_message(result);
        EXPECT_THAT(field_names(sent), ElementsAre("job_id", "path", "route", "engine", "resumed", "sha256"));
        const auto got = internal::record_from_message<ModelDownloadResult>(sent);
        EXPECT_EQ(internal::to_message(got), sent);
    }

    // A record with a field of the wrong kind is refused, not half read.
    Message wrong = internal::to_message(full);
    wrong["downloaded_bytes"] = "five";
    EXPECT_THROW(internal::record_from_message<ModelDownloadProgress>(wrong), internal::WorkerMessageError);
    // A name that is missing altogether is refused too, which is different from a name that is
    // present with an absent value.
    Message missing = internal::to_message(full);
    missing.erase("stage");
    EXPECT_THROW(internal::record_from_message<ModelDownloadProgress>(missing), internal::WorkerMessageError);
}

}  // namespace
}  // namespace tindrel::acquisition
