// What the transcription service's jobs are given and what comes back from them, through real
// worker processes: scripted jobs that tell what they saw, and the program's own jobs on the
// generated Whisper test model.

#include "recognition/transcription_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "service_test_support.h"
#include "whisper_test_support.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ServiceTest;
using testing::small_batch;
using testing::small_turn;

// Sends jobs through a service and compares what they report about their arguments with what was
// submitted. A scripted job packs its report as JSON into a field of its ordinary answer, such as
// a result's text, a turn's device name or a runtime's label; each run function submits one job,
// waits and unpacks the right field. The table of cases is run once for a Parakeet and once for a
// Whisper model, with the service's own values checked alongside. The later tests cover the model
// path kept between jobs, the order of events, and a real preload that leaves the model in its
// worker.
struct JobCase {
    const char* name;
    const char* job;
    // Submits the job and answers what it saw.
    std::function<json(TranscriptionService&)> run;
    // Its own arguments as it saw them.
    json own;
    // Whether the job is handed a cancel event under a Parakeet model. In the table this holds for
    // transcribing jobs with a job id; the remote batch without ids, the analysis and the preload
    // get none.
    bool parakeet_cancellable;
    // The same under a Whisper model, where only the job in windows gets one.
    bool whisper_cancellable;
};

json seen_in(const core::TranscriptionResult& result) {
    return testing::seen(result.text);
}

json seen_in(const std::vector<core::TranscriptionResult>& results) {
    EXPECT_EQ(results.size(), 1u);
    // An empty list gives a null JSON value; the caller's lookup by key then throws, so the case
    // fails and does not read past the end.
    return results.empty() ? json() : testing::seen(results[0].text);
}

// Built once and used for both models. The run functions capture nothing and take the service as
// an argument, so a case holds no state between the passes.
const std::vector<JobCase>& job_cases() {
    static const std::vector<JobCase> cases = {
        {"a self batch with a job id", recognition_job::TRANSCRIBE_BATCH,
         [](TranscriptionService& s) { return seen_in(std::get<core::TranscriptionResult>(s.submit(small_batch(), 7, "answer").get())); },
         {{"pcm", {{1, 2, 3, 4, 5, 6}}}, {"job_id", "answer"}, {"dialog_id", 7}}, true, false},
        {"a remote batch without ids", recognition_job::TRANSCRIBE_BATCH,
         [](TranscriptionService& s) {
             // A remote batch answers with a list, unlike the own-source batch above, and the
             // report is read from its second entry.
             const auto results = std::get<std::vector<core::TranscriptionResult>>(
                 s.submit(small_batch(core::Source::remote, {9, 8})).get());
             EXPECT_EQ(results.size(), 2u);
             return testing::seen(results.at(1).text);
         },
         {{"pcm", {{9, 8}}}, {"job_id", nullptr}, {"dialog_id", nullptr}}, false, false},
        {"a batch analysis", recognition_job::ANALYZE_BATCH,
         [](TranscriptionService& s) {
             // An analysis answers with turns and has no text, so the report comes in the device
             // name of the second turn.
             const auto turns = s.submit_batch_analysis(small_batch(core::Source::remote), 7, "answer").get();
             // The turns come back with their PCM.
             EXPECT_EQ(turns.size(), 2u);
             // The six bytes of the batch come back as two turns of three: 1, 2, 3 here and 4, 5,
             // 6 in the next.
             EXPECT_EQ(turns.at(0).pcm_bytes, (core::PcmBytes{1, 2, 3}));
             EXPECT_EQ(turns.at(1).pcm_bytes, (core::PcmBytes{4, 5, 6}));
             return testing::seen(turns.at(1).device_name.value());
         },
         {{"pcm", {{1, 2, 3, 4, 5, 6}}}}, false, false},
        {"a media turn", recognition_job::TRANSCRIBE_TURN,
         [](TranscriptionService& s) {
             // The three numbers differ, so a swap between file index, turn index and total would
             // show in the report.
             const TurnJobPlace place{.kind = core::ProcessingKind::live_batch, .label = "a.mp3", .file_index = 2,
                                      .turn_index = 3, .total_turns = 4};
             return seen_in(s.submit_turn(small_turn({5, 6, 7}), 7, "answer", place).get());
         },
         {{"pcm", {{5, 6, 7}}},
          {"label", "a.mp3"},
          {"place", {{"kind", "live_batch"}, {"file_index", 2}, {"turn_index", 3}, {"total_turns", 4}}}},
         true, false},
        {"a live batch with its turns", recognition_job::TRANSCRIBE_LIVE_ATTRIBUTED,
         [](TranscriptionService& s) {
             // The report lists the batch's bytes first and then those of each turn. The turn
             // without bytes must appear as an empty array, written as json::array() because empty
             // braces would make a null.
             return seen_in(s.submit_live_attributed(small_batch(core::Source::remote), {small_turn({1, 2}), small_turn({})},
                                                     7, "answer", "remote: call")
                                .get());
         },
         {{"pcm", {{1, 2, 3, 4, 5, 6}, {1, 2}, json::array()}}, {"label", "remote: call"}}, true, false},
        {"a whole file", recognition_job::TRANSCRIBE_ATTRIBUTED_MEDIA,
         [](TranscriptionService& s) {
             return seen_in(s.submit_attributed_media({small_turn({3}), small_turn({4})}, 7, "answer", "b.wav", 12.5).get());
         },
         {{"pcm", {{3}, {4}}}, {"label", "b.wav"}, {"duration_seconds", 12.5}}, true, false},
        {"a long file in windows", recognition_job::TRANSCRIBE_ATTRIBUTED_CHUNKS,
         [](TranscriptionService& s) {
             // Label, duration and window sizes are not passed here, so the expected values are
             // those the job gets by default: an empty label, no duration, windows of 28 seconds
             // and 1 second of context.
             return seen_in(s.submit_attributed_chunks({small_turn({3})}, 7, "answer").get());
         },
         {{"pcm", {{3}}}, {"label", ""}, {"duration_seconds", nullptr}, {"core_seconds", 28.0}, {"context_seconds", 1.0}},
         true, true},
        {"a model preload", recognition_job::PRELOAD_MODEL,
         [](TranscriptionService& s) { return testing::seen(s.submit_model_preload().get().label); },
         {{"download_route", "direct"}, {"download_profile", "balanced"}, {"job_id", nullptr}}, false, false},
    };
    return cases;
}

TEST_F(ServiceTest, EveryJobGetsTheServiceValuesAndItsOwnArguments) {
    for (const bool parakeet : {true, false}) {
        auto service = scripted_service({.model = {.model_size = parakeet ? "parakeet" : "small"},
                                         .download_route = "direct",
                                         .download_profile = "balanced",
                                         .model_path = "/models/chosen"});
        // Jobs submitted after a change use the new values.
        service->set_device("cuda");
        // The service was made without a compute type or device index, so the values the jobs
        // report can only come from these setters.
        service->set_compute_type("float16");
        service->set_device_index(1);
        for (const JobCase& c : job_cases()) {
            const std::string context = std::string(c.name) + (parakeet ? " (Parakeet)" : " (Whisper)");
            // Submits and waits, so a case has ended before the next one starts.
            const json seen = c.run(*service);
            EXPECT_EQ(seen.at("job"), c.job) << context;
            EXPECT_EQ(seen.at("model_size"), parakeet ? "parakeet" : "small") << context;
            EXPECT_EQ(seen.at("device"), "cuda") << context;
            EXPECT_EQ(seen.at("compute_type"), "float16") << context;
            EXPECT_EQ(seen.at("device_index"), 1) << context;
            EXPECT_EQ(seen.at("model_path"), "/models/chosen") << context;
            EXPECT_EQ(seen.at("cancellable"), parakeet ? c.parakeet_cancellable : c.whisper_cancellable) << context;
            // Only the keys listed for the case are compared. A key missing from the report
            // throws, and further keys are ignored.
            for (const auto& [key, value] : c.own.items()) EXPECT_EQ(seen.at(key), value) << context << ": " << key;
        }
    }
}

TEST_F(ServiceTest, APreloadKeepsItsModelPathForTheJobsAfterIt) {
    auto service = scripted_service({.model = {.model_size = "small"}, .model_path = "/models/first"});
    // An empty path means no new choice: the path from the settings stays in force.
    EXPECT_EQ(testing::seen(service->submit_model_preload(fs::path()).get().label).at("model_path"), "/models/first");
    EXPECT_EQ(testing::seen(service->submit_model_preload("/models/second").get().label).at("model_path"),
              "/models/second");
    // The path given to a preload replaces the service's own, so the chunk job below gets it
    // without naming it.
    EXPECT_EQ(service->model_path(), fs::path("/models/second"));
    EXPECT_EQ(seen_in(service->submit_attributed_chunks({small_turn({})}, 7, "answer").get()).at("model_path"),
              "/models/second");
}

TEST_F(ServiceTest, EventsReachTheDrainInTheOrderTheJobPutThem) {
    auto service = scripted_service({.model = {.model_size = "small"}, .max_workers = 2});
    // Waiting for the first job before submitting the second fixes the expected order; with two
    // workers, jobs running side by side could mix their events.
    service->submit(small_batch(), 7, "events").get();
    service->submit_turn(small_turn({}), 7, "events", {}).get();
    const std::vector<RecognitionEvent> one_job = testing::scripted_events("events");
    std::vector<RecognitionEvent> expected = one_job;
    expected.insert(expected.end(), one_job.begin(), one_job.end());
    // Stops at the expected number of events. The empty drain at the end then shows that no
    // further one followed.
    const std::vector<RecognitionEvent> drained = testing::drain_until(
        *service, [&](const std::vector<RecognitionEvent>& events) { return events.size() >= expected.size(); });
    EXPECT_EQ(drained, expected);
    EXPECT_TRUE(service->drain_events().empty());
}

TEST_F(ServiceTest, APreloadWarmsTheWorkerThatRanIt) {
    // Live mode holds the pool to one worker, so the second preload must reach the process that
    // ran the first.
    const TranscriptionServiceSettings settings{.model = {.model_size = "tiny"}, .live_mode = true};
    const fs::path model = testing::test_whisper_model();
    TranscriptionService service(settings);
    EXPECT_EQ(
        service.submit_model_preload(model).get(),
        (WhisperRuntime{
            .model = {.model_size = "tiny"}, .label = "CPU · int8", .reason = "model preloaded on CPU"}));
    EXPECT_EQ(service.model_path(), model);
    const std::vector<RecognitionEvent> events = testing::drain_until(service, [](const auto& drained) {
        return !drained.empty();
    });
    // One load gives one event; a second here would mean that the model was loaded twice.
    ASSERT_EQ(events.size(), 1u);
    const auto* loading = std::get_if<core::ModelLoadProgress>(&events[0]);
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(loading->model_size, "tiny");
    EXPECT_EQ(loading->stage, "loading");

    // The worker holds the model: a path that names nothing is not even looked at.
    const fs::path nowhere = fresh_path("nowhere.bin");
    // Succeeds although the file does not exist, which is the proof that the model stayed in
    // memory.
    EXPECT_EQ(service.submit_model_preload(nowhere).get().reason, "model preloaded on CPU");
    // A fresh service's worker has to load it, and cannot.
    TranscriptionService cold(settings);
    // The load fails in the worker, and its error comes back through the future with the path in
    // its text.
    EXPECT_THAT(testing::future_error_text(cold.submit_model_preload(nowhere)), ::testing::HasSubstr("nowhere.bin"));
}

}  // namespace
}  // namespace tindrel::recognition
