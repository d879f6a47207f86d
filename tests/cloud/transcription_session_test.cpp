// Cloud transcription sessions against the fake service: one series of sequence numbers, chunk
// ids that repeat for a repeated number, the WAV wrapping, the upload protocol, polling through
// the seams, and results mapped back onto the audio that was sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "cloud/cloud_wav.h"
#include "cloud/transcription_session.h"
#include "cloud_service_fixture.h"
#include "core/digest.h"

namespace tindrel::cloud {
namespace {

using testing::processing_error_of;
using testing::ServiceFixture;
using testing::speech_batch;
using tindrel::testing::FakeChunk;
using tindrel::testing::FakeCloudFault;
using tindrel::testing::FakeSessionScript;

// Exercises whole transcription sessions and the WAV wrapping below them, with a fake service that
// records requests and can be told to fail, stall or alter its answers. A submission takes a
// sequence number, derives the chunk id from it, then prepares, uploads and completes the chunk;
// finish() waits for the end state and joins the service's items to the submitted audio by
// sequence number. Faults and scripts are set before the call they should affect, and the recorded
// requests are read after it. A failed submission gives its number back, which several tests use
// to go on with the same session.
constexpr double MAY_1_NOON = 1714564800.0;

// Opens a session with a non-ASCII title. The requested kind is not the one the session reports:
// "live_batch" comes back as "live". Callers declare the fixture before the session, so the
// session is destroyed first.
std::unique_ptr<CloudTranscriptionSession> open_session(ServiceFixture& fixture,
                                                        std::string_view kind = "live_batch") {
    return fixture.service->start_transcription(7, "Звонок", kind);
}

// Builds a speaker turn from the samples and times of a remote batch. The device name, the two
// differing voiceprints and cluster 9 are recognisable values, so a result test can tell whether
// they were carried over or swapped.
core::SpeakerTurn remote_turn(double started_at) {
    const core::AudioBatch batch = speech_batch(core::Source::remote, started_at);
    core::SpeakerTurn turn{.source = batch.source,
                           .started_at = batch.started_at,
                           .ended_at = batch.ended_at,
                           .sample_rate = batch.sample_rate,
                           .pcm_bytes = batch.pcm_bytes};
    turn.device_name = "Speakers";
    turn.speaker_voiceprint = core::Voiceprint{1.0, 0.0};
    turn.clustering_voiceprint = core::Voiceprint{0.0, 1.0};
    turn.local_cluster_id = 9;
    return turn;
}

// Sends a batch and then a turn through one session, checks the request and upload of the first,
// and finally checks which fields of a result come from the service and which from the submitted
// audio.
TEST(CloudSession, ChunksOfAnySourceShareOneSeriesAndRepeatableIds) {
    ServiceFixture fixture;
    fixture.api.keep_upload_bodies(true);
    auto session = open_session(fixture);
    EXPECT_EQ(session->kind(), "live");
    const core::AudioBatch self = speech_batch(core::Source::self, MAY_1_NOON);
    const CloudUploadedChunk first = session->submit_audio(self);
    const CloudUploadedChunk second = session->submit_audio(remote_turn(MAY_1_NOON + 0.5));
    EXPECT_EQ(first.sequence_no, 0);
    EXPECT_EQ(second.sequence_no, 1);
    EXPECT_EQ(first.chunk_id, cloud_chunk_id(session->session_id(), 0));
    EXPECT_EQ(second.chunk_id, cloud_chunk_id(session->session_id(), 1));
    EXPECT_NE(first.chunk_id, second.chunk_id);
    // The copy into a string outlives the temporary CloudWav, which is gone at the end of this
    // statement.
    const std::string wav(wav_of(self).bytes());
    EXPECT_TRUE(wav == pcm16_to_wav(std::string(self.pcm_bytes.begin(), self.pcm_bytes.end()), 16000));
    EXPECT_EQ(first.sha256, core::sha256_hex(wav));
    EXPECT_EQ(wav_of(self).sha256(), first.sha256);
    EXPECT_EQ(first.size_bytes, static_cast<std::int64_t>(wav.size()));

    // What the service saw: the metadata in its order, the bytes, the digest.
    const auto chunks = fixture.api.chunks();
    // Picks the chunk numbered 0 by its number, so the check does not depend on the order in which
    // the fake lists its chunks.
    const FakeChunk& chunk = chunks[0].sequence_no == 0 ? chunks[0] : chunks[1];
    std::string prepared_body;
    for (const auto& request : fixture.api.requests()) {
        // Keeps the body of the first prepare request; the second submission's request finds the
        // string filled and is passed over.
        if (request.path.ends_with("chunks:prepare") && prepared_body.empty()) prepared_body = request.body;
    }
    // An ordered_json keeps keys as they arrived, where a plain json object would sort them.
    // Comparing the dumped text therefore checks the order of the metadata as well as its values.
    const std::string metadata_order = nlohmann::ordered_json::parse(prepared_body).dump();
    // MAY_1_NOON appears as a UTC time without a fraction, while the end, 0.1 seconds later, is
    // written with six decimals. A batch without a cluster sends an explicit null instead of
    // leaving the key out.
    EXPECT_EQ(metadata_order, nlohmann::ordered_json({{"id", first.chunk_id},
                                                      {"sequence_no", 0},
                                                      {"source", "self"},
                                                      {"device_name", "Microphone"},
                                                      {"audio_started_at", "2024-05-01T12:00:00Z"},
                                                      {"audio_ended_at", "2024-05-01T12:00:00.100000Z"},
                                                      {"local_cluster_id", nullptr},
                                                      {"codec", "wav"},
                                                      {"content_type", "audio/wav"},
                                                      {"sample_rate", 16000},
                                                      {"channels", 1},
                                                      {"expected_size_bytes", wav.size()}})
                                  .dump());
    EXPECT_TRUE(chunk.completed);
    const auto uploads = fixture.api.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_TRUE(uploads[0].body == wav);
    // The upload request must not carry the authorization header.
    EXPECT_FALSE(uploads[0].had_authorization);
    EXPECT_EQ(fixture.api.mismatches(), 0);

    // Results keep this side's voiceprints and clusters, whatever the service claims.
    fixture.api.set_results([](const std::vector<FakeChunk>& found) {
        nlohmann::json items = nlohmann::json::array();
        for (const FakeChunk& c : found) {
            // The start comes as ISO text and the recognition time as a Unix number; both forms
            // have to be read. The cluster, the voiceprint and the probability are values the
            // session must not take over.
            items.push_back({{"sequence_no", c.sequence_no},
                             {"text", " hello "},
                             {"local_cluster_id", 99},
                             {"speaker_voiceprint", {0.1}},
                             {"language", "en"},
                             {"language_probability", 1.5},
                             {"started_at", "2024-05-01T12:00:01Z"},
                             {"recognized_at", MAY_1_NOON + 9}});
        }
        return nlohmann::json{{"items", items}};
    });
    const auto results = session->finish();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].text, " hello ");
    EXPECT_EQ(results[0].source, core::Source::self);
    EXPECT_EQ(results[0].started_at, MAY_1_NOON + 1);
    // The items name no end time, so the end of the submitted batch fills in.
    EXPECT_EQ(results[0].ended_at, self.ended_at);
    EXPECT_EQ(results[0].recognized_at, MAY_1_NOON + 9);
    EXPECT_EQ(results[0].language, "en");
    // A probability of 1.5 lies outside 0 to 1 and is dropped, not clamped to 1.
    EXPECT_EQ(results[0].language_probability, std::nullopt);
    EXPECT_EQ(results[0].device_name, "Microphone");
    EXPECT_EQ(results[0].speaker_voiceprint, self.speaker_voiceprint);
    // The batch had no cluster, so the result has none either, and the service's 99 does not fill
    // the gap.
    EXPECT_EQ(results[0].local_cluster_id, std::nullopt);
    EXPECT_EQ(results[1].source, core::Source::remote);
    EXPECT_EQ(results[1].clustering_voiceprint, (core::Voiceprint{0.0, 1.0}));
    EXPECT_EQ(results[1].local_cluster_id, 9);
    EXPECT_TRUE(results[1].allow_context_speaker_assignment);
}

// Checks that a refused prepare request leaves no gap in the series: the next submission gets
// number 0 again and with it the same chunk id.
TEST(CloudSession, AFailedSubmissionReleasesItsNumberAndTheNextOneReusesItsId) {
    ServiceFixture fixture;
    auto session = open_session(fixture);
    // The fault meets one prepare request; the second submission succeeds without clearing it.
    fixture.api.set_fault("prepare", {.status = 503, .body = R"({"code":"STORAGE_DOWN"})"});
    const CloudProcessingError error =
        processing_error_of([&] { session->submit_audio(speech_batch(core::Source::self, MAY_1_NOON)); });
    EXPECT_EQ(error.code(), "STORAGE_DOWN");
    EXPECT_EQ(error.kind(), CloudFailureKind::unavailable);
    const CloudUploadedChunk again = session->submit_audio(speech_batch(core::Source::self, MAY_1_NOON));
    EXPECT_EQ(again.sequence_no, 0);
    EXPECT_EQ(again.chunk_id, cloud_chunk_id(session->session_id(), 0));
}

// Sends one long turn from a kept file and one long batch from memory, then compares the digest
// and bytes that arrived with a WAV built separately from the same samples.
TEST(CloudSession, ChunksOfMinutesArriveByteForByteWithTheDigestTheStorageComputed) {
    // Minutes of audio: past the sizes from which the file lies in a mapping of its own, a stretch
    // of a kept recording is read on a thread of its own while it goes up, and the upload goes out
    // in large pieces.
    tindrel::testing::TempDir dir;
    // 330 seconds at 16000 frames a second, two bytes a frame, make 10,560,000 bytes of samples.
    constexpr std::size_t FRAMES = 16000 * 330;
    std::string pcm(FRAMES * 2, '\0');
    // A fixed non-zero seed gives the same xorshift noise on each run. With noise instead of
    // silence, a lost, repeated or swapped piece changes the bytes and cannot go unnoticed.
    std::uint32_t noise = 2463534242u;
    for (char& byte : pcm) {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        byte = static_cast<char>(noise >> 24);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // session reads it.
    std::ofstream(dir / "kept.wav", std::ios::binary) << pcm16_to_wav(pcm, 16000);
    core::SpeakerTurn turn{.source = core::Source::remote,
                           .started_at = MAY_1_NOON,
                           .ended_at = MAY_1_NOON + 320.0,
                           .sample_rate = 16000};
    turn.audio_path = (dir / "kept.wav").string();
    // The stretch from 10 to 330 seconds leaves out the first 320,000 bytes and holds 10,240,000.
    turn.audio_start_seconds = 10.0;
    turn.audio_end_seconds = 330.0;
    core::AudioBatch batch = speech_batch(core::Source::self, MAY_1_NOON);
    batch.pcm_bytes.assign(pcm.begin(), pcm.begin() + 16000 * 2 * 290);

    ServiceFixture fixture;
    fixture.api.keep_upload_bodies(true);
    auto session = open_session(fixture, "media_import");
    // A refused preparation drops a file that is still being read.
    fixture.api.set_fault("prepare", {.status = 503, .body = R"({"code":"STORAGE_DOWN"})"});
    EXPECT_EQ(processing_error_of([&] { session->submit_audio(turn); }).code(), "STORAGE_DOWN");
    fixture.api.clear_faults();

    // A braced list is evaluated from left to right, so the turn is submitted first and gets
    // number 0, the batch number 1. The refused attempt above must have given its number back for
    // that to hold.
    const std::pair<CloudUploadedChunk, std::string> sent[] = {
        {session->submit_audio(turn), pcm16_to_wav(pcm.substr(16000 * 2 * 10), 16000)},
        {session->submit_audio(batch), pcm16_to_wav(pcm.substr(0, 16000 * 2 * 290), 16000)},
    };
    const auto uploads = fixture.api.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& [chunk, expected] = sent[i];
        EXPECT_EQ(chunk.sequence_no, static_cast<std::int64_t>(i));
        EXPECT_EQ(chunk.size_bytes, static_cast<std::int64_t>(expected.size()));
        EXPECT_EQ(chunk.sha256, core::sha256_hex(expected));
        // Three digests have to agree: the one computed here from the expected WAV, the one the
        // session reports and the one recorded for the upload.
        EXPECT_EQ(uploads[i].sha256, chunk.sha256);
        EXPECT_TRUE(uploads[i].body == expected) << "chunk " << i << " arrived changed";
    }
    EXPECT_EQ(fixture.api.mismatches(), 0);
    EXPECT_EQ(fixture.api.completed_chunks(), 2);
}

// Follows how explicit numbers and automatic ones interact: a high request moves the series on, a
// low one fills a gap without moving it back.
TEST(CloudSession, RequestedNumbersMoveTheSeriesAndMayNotRepeat) {
    ServiceFixture fixture;
    auto session = open_session(fixture);
    const core::AudioBatch batch = speech_batch(core::Source::self, MAY_1_NOON);
    EXPECT_EQ(session->submit_audio(batch, 5).sequence_no, 5);
    EXPECT_EQ(session->submit_audio(batch).sequence_no, 6);
    // Number 5 was used by a successful submission, so asking for it again is a conflict. The
    // audio being identical makes no difference.
    const CloudProcessingError conflict = processing_error_of([&] { session->submit_audio(batch, 5); });
    EXPECT_EQ(conflict.code(), "CHUNK_SEQUENCE_CONFLICT");
    EXPECT_EQ(conflict.message(), "Sequence 5 is already used in this cloud session");
    // A negative number is a wrong argument and raises std::invalid_argument, not a
    // CloudProcessingError.
    try {
        session->submit_audio(batch, -1);
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "sequence_no must be a non-negative integer");
    }
    // Number 2 is below the highest one used but still free, so it is accepted. The series goes on
    // after the highest: 5, 6, then 2 on request, then 7.
    EXPECT_EQ(session->submit_audio(batch, 2).sequence_no, 2);
    EXPECT_EQ(session->submit_audio(batch).sequence_no, 7);
}

// Alters one part of the prepare answer per case and expects a message that names that part. All
// cases share a session, so a failure that kept its number would show in the submission after the
// loop.
TEST(CloudSession, ThePrepareAnswerIsCheckedAndAFailureLeavesTheSessionUsable) {
    ServiceFixture fixture;
    auto session = open_session(fixture);
    const core::AudioBatch batch = speech_batch(core::Source::self, MAY_1_NOON);
    struct Case {
        std::function<void(nlohmann::json&)> change;
        const char* message;
    };
    // The first id is a well-formed UUID that belongs to no chunk of this session, the second is
    // no UUID at all, and the two give different messages. The others are a numeric header value,
    // a blank URL, a missing chunk object and a URL without TLS.
    const Case cases[] = {
        {[](nlohmann::json& a) { a["chunk"]["id"] = "0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10"; },
         "The cloud returned an unexpected audio chunk ID"},
        {[](nlohmann::json& a) { a["chunk"]["id"] = "chunk-0"; },
         "Cloud response contains an invalid audio chunk ID"},
        {[](nlohmann::json& a) { a["headers"]["Content-Length"] = 5; },
         "Cloud response contains invalid upload headers"},
        {[](nlohmann::json& a) { a["upload_url"] = " "; },
         "Cloud response for prepare audio chunk has no valid upload_url"},
        {[](nlohmann::json& a) { a.erase("chunk"); },
         "Cloud response for prepare audio chunk has no valid chunk"},
        {[](nlohmann::json& a) { a["upload_url"] = "http://storage.example/put?sig=1"; },
         "The upload URL must use HTTPS"},
    };
    for (const Case& test : cases) {
        fixture.api.set_prepare_answer(test.change);
        const CloudProcessingError error = processing_error_of([&] { session->submit_audio(batch); });
        EXPECT_EQ(error.message(), test.message);
    }
    // An empty function takes the change away. The submission then gets number 0, because none of
    // the refused ones used it up.
    fixture.api.set_prepare_answer({});
    EXPECT_EQ(session->submit_audio(batch).sequence_no, 0);
    fixture.api.set_prepare_answer(
        [](nlohmann::json& a) { a.erase("headers"); });  // absent headers are no headers
    // Without headers the answer passes the session's own checks, so the upload is attempted and
    // the error code tells of the signature instead of a malformed answer.
    EXPECT_EQ(processing_error_of([&] { session->submit_audio(batch); }).code(), "SIGNATURE_DOES_NOT_MATCH");
}

// Covers a retry after the service has finished its part but the caller saw an error. The retry
// reuses number 0 and so the same chunk id, by which the service can recognise the chunk.
TEST(CloudSession, AChunkTheServiceAlreadyHoldsIsCompletedWithoutAnotherUpload) {
    ServiceFixture fixture;
    fixture.api.report_completed_chunks(true);
    auto session = open_session(fixture);
    const core::AudioBatch batch = speech_batch(core::Source::self, MAY_1_NOON);
    // The completion is carried out, but its answer is lost on the way back.
    fixture.api.set_fault("complete", {.status = 502, .body = "{}", .lost_answer = true});
    EXPECT_EQ(processing_error_of([&] { session->submit_audio(batch); }).status_code(), 502);
    const CloudUploadedChunk chunk = session->submit_audio(batch);
    EXPECT_EQ(chunk.sequence_no, 0);
    // One upload but two completions: the retry learns from the prepare answer that the bytes are
    // there, skips the upload and still asks for completion.
    EXPECT_EQ(fixture.api.uploads().size(), 1u);
    EXPECT_EQ(fixture.api.count("complete"), 2);
    EXPECT_EQ(session->finish().size(), 1u);
}

// Compares a session that has ended by the first answer, which needs no poll and no sleep, with
// one that needs three polls.
TEST(CloudSession, FinishPollsThroughTheSeamsOnlyWhileTheSessionRuns) {
    ServiceFixture immediate;
    auto done = open_session(immediate);
    done->submit_audio(speech_batch(core::Source::self, MAY_1_NOON));
    EXPECT_EQ(done->finish().front().text, "chunk 0");
    EXPECT_EQ(immediate.api.count("poll"), 0);
    EXPECT_EQ(immediate.sleep_count(), 0u);

    ServiceFixture later(CloudProcessingOptions{.poll_interval_seconds = 2.5});
    later.api.set_session_script({.polls_before_terminal = 3});
    auto session = open_session(later);
    session->submit_audio(speech_batch(core::Source::self, MAY_1_NOON));
    EXPECT_EQ(session->finish().size(), 1u);
    EXPECT_EQ(later.api.count("poll"), 3);
    // One sleep of the configured 2.5 seconds belongs to each of the three polls. The fixture
    // records the sleeps, so their lengths can be checked.
    EXPECT_EQ(later.sleeps, (std::vector<double>{2.5, 2.5, 2.5}));

    // A finished session answers from its cache and sends nothing more.
    later.api.clear_requests();
    EXPECT_EQ(session->finish().size(), 1u);
    session->cancel();
    EXPECT_TRUE(later.api.requests().empty());
    EXPECT_EQ(processing_error_of([&] {
                  session->submit_audio(speech_batch(core::Source::self, MAY_1_NOON));
              }).code(),
              "SESSION_NOT_ACCEPTING_CHUNKS");
}

// With one poll a second and a limit of 10 seconds, finish() gives up after 10 polls. The time-out
// is not remembered as the session's outcome, since later calls on the same session poll again.
TEST(CloudSession, ASessionThatNeverEndsTimesOutAfterThePollTimeOut) {
    ServiceFixture fixture(
        CloudProcessingOptions{.poll_interval_seconds = 1.0, .poll_timeout_seconds = 10.0});
    fixture.api.set_session_script({.never_terminal = true});
    auto session = open_session(fixture);
    session->submit_audio(speech_batch(core::Source::self, MAY_1_NOON));
    const CloudProcessingError error = processing_error_of([&] { session->finish(); });
    EXPECT_EQ(error.code(), "REMOTE_PROCESSING_TIMEOUT");
    EXPECT_EQ(error.message(), "Cloud transcription did not finish in time");
    EXPECT_TRUE(error.retryable());
    EXPECT_EQ(error.details(), (nlohmann::json{{"session_id", session->session_id()}}));
    EXPECT_EQ(fixture.api.count("poll"), 10);
    // The call's own time-out wins when it lies in range; one outside it is ignored.
    fixture.api.clear_requests();
    // Three seconds at one poll a second give 3 polls.
    processing_error_of([&] { session->finish(3.0); });
    EXPECT_EQ(fixture.api.count("poll"), 3);
    fixture.api.clear_requests();
    // The value is out of range, so the 10 seconds from the options apply again and the count
    // returns to 10.
    processing_error_of([&] { session->finish(99999.0); });
    EXPECT_EQ(fixture.api.count("poll"), 10);
}

// Covers three ways to a failed finish(): a count of failed chunks, a failed state and a cancelled
// state. State names are matched without regard to case, as "FAILED" and "Cancelled" show.
TEST(CloudSession, FailedAndCancelledSessionsSayWhatHappenedWithCountsOnly) {
    ServiceFixture failed;
    // No final state is set here; the one failed chunk is enough to fail the session. The count
    // given as the text "2" comes out as the number 2 in the details.
    failed.api.set_session_script({.extra = {{"failed_chunks", 1}, {"empty_chunks", "2"}}});
    auto session = open_session(failed);
    session->submit_audio(speech_batch(core::Source::self, MAY_1_NOON));
    CloudProcessingError error = processing_error_of([&] { session->finish(); });
    EXPECT_EQ(error.code(), "REMOTE_TRANSCRIPTION_FAILED");
    EXPECT_EQ(error.kind(), CloudFailureKind::unavailable);
    EXPECT_EQ(error.details(), (nlohmann::json{{"session_id", session->session_id()},
                                               {"accepted_chunks", 1},
                                               {"completed_chunks", 1},
                                               {"failed_chunks", 1},
                                               {"empty_chunks", 2}}));

    ServiceFixture state_failed;
    state_failed.api.set_session_script({.final_state = "FAILED"});
    auto second = open_session(state_failed);
    second->submit_audio(speech_batch(core::Source::self, MAY_1_NOON));
    EXPECT_EQ(processing_error_of([&] { second->finish(); }).code(), "REMOTE_TRANSCRIPTION_FAILED");

    ServiceFixture cancelled;
    cancelled.api.set_session_script({.final_state = "Cancelled"});
    auto third = open_session(cancelled);
    // No chunk was submitted, and finish() still asks for and reports the session's state.
    error = processing_error_of([&] { third->finish(); });
    EXPECT_EQ(error.code(), "SESSION_CANCELLED");
    EXPECT_EQ(error.kind(), CloudFailureKind::cancelled);
    EXPECT_EQ(error.fallback(), CloudFallbackAction::use_local);
}

// Feeds finish() one results answer per case, always after submitting numbers 0 and 1. Structural
// faults fail the whole call with INVALID_CLOUD_RESPONSE, whereas an item that is merely absent
// does not.
TEST(CloudSession, ResultsAreCheckedAndAMissingItemGivesAnEmptyResult) {
    struct Case {
        nlohmann::json answer;
        const char* message;  // empty: accepted
    };
    // The accepted case answers for number 1 alone. The rejected ones go from the outside in: a
    // list that is text, an item that is a number, a missing or negative sequence, 0 beside "0", a
    // number that was not submitted, an unknown source, and an answer that is an array.
    const Case cases[] = {
        {{{"items", {{{"sequence_no", 1}, {"text", "second"}}}}}, ""},
        {{{"items", "none"}}, "Cloud transcription results do not contain an item list"},
        {{{"items", {5}}}, "A cloud transcription result is malformed"},
        {{{"items", {{{"text", "x"}}}}}, "Cloud transcription result sequences are invalid"},
        {{{"items", {{{"sequence_no", -1}}}}}, "Cloud transcription result sequences are invalid"},
        {{{"items", {{{"sequence_no", 0}}, {{"sequence_no", "0"}}}}},
         "Cloud transcription result sequences are invalid"},
        {{{"items", {{{"sequence_no", 5}}}}}, "Cloud transcription returned an unknown sequence"},
        {{{"items", {{{"sequence_no", 0}, {"source", "other"}}}}},
         "Cloud transcription returned an invalid source"},
        {nlohmann::json::array(), "Cloud response for get transcription results is not an object"},
    };
    for (const Case& test : cases) {
        ServiceFixture fixture;
        // The lambda refers to the current case, which is still alive when finish() asks for the
        // results in the same round.
        fixture.api.set_results([&](const std::vector<FakeChunk>&) { return test.answer; });
        auto session = open_session(fixture);
        const core::AudioBatch first = speech_batch(core::Source::self, MAY_1_NOON);
        session->submit_audio(first);
        session->submit_audio(speech_batch(core::Source::remote, MAY_1_NOON + 1));
        if (std::string(test.message).empty()) {
            const auto results = session->finish();
            ASSERT_EQ(results.size(), 2u);
            // Number 0 had no item, so its result has empty text but keeps the start time and
            // device of the submitted batch. The caller still gets one result per chunk, in
            // sequence order.
            EXPECT_EQ(results[0].text, "");
            EXPECT_EQ(results[0].started_at, first.started_at);
            EXPECT_EQ(results[0].device_name, "Microphone");
            EXPECT_EQ(results[1].text, "second");
        } else {
            const CloudProcessingError error = processing_error_of([&] { session->finish(); });
            EXPECT_EQ(error.code(), "INVALID_CLOUD_RESPONSE") << test.answer;
            EXPECT_EQ(error.message(), test.message) << test.answer;
        }
    }
}

TEST(CloudSession, ACancelledSessionTakesNoMoreChunks) {
    ServiceFixture fixture;
    auto session = open_session(fixture);
    session->cancel();
    EXPECT_EQ(fixture.api.count("cancel"), 1);
    EXPECT_EQ(processing_error_of([&] {
                  session->submit_audio(speech_batch(core::Source::self, MAY_1_NOON));
              }).code(),
              "SESSION_NOT_ACCEPTING_CHUNKS");
    // Unlike a finished session, a cancelled one sends a further cancel to the service, so the
    // failure status reaches the caller.
    fixture.api.set_fault("cancel", {.status = 500, .body = "{}"});
    EXPECT_EQ(processing_error_of([&] { session->cancel(); }).status_code(), 500);
    session->cancel_best_effort();  // never raises
}

// Holds a submission inside its upload on one thread and calls cancel() on another. The cancel
// request may leave only when the submission has ended.
TEST(CloudSession, OneSubmissionAtATimeCancelWaitsForTheRunningOne) {
    ServiceFixture fixture;
    auto session = open_session(fixture);
    // The stall keeps the upload open until release_stalls(), which gives the second thread a
    // running submission to wait for.
    fixture.api.set_fault("upload", {.status = 200, .stall = true});
    auto submitting = std::async(std::launch::async, [&] {
        return processing_error_of(
                   [&] { session->submit_audio(speech_batch(core::Source::self, MAY_1_NOON)); })
            .code();
    });
    while (fixture.api.count("upload") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto cancelling = std::async(std::launch::async, [&] { session->cancel(); });
    // The pause gives the cancelling thread time to reach the lock. If that thread starts late,
    // the count is still 0, so slowness cannot make this check fail by mistake.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fixture.api.count("cancel"), 0);  // still waiting for the submission's lock
    // The release has to come before either get(); otherwise both threads would stay blocked and
    // the test would hang.
    fixture.api.release_stalls();
    // The stalled submission ends with an error. Which code it carries is left open.
    EXPECT_NE(submitting.get(), "NO_ERROR");
    // get() waits for the cancel to return and would rethrow an exception from it, so the count
    // below is final.
    cancelling.get();
    EXPECT_EQ(fixture.api.count("cancel"), 1);
}

// Compares the header byte by byte and then tries values on both sides of the accepted limits.
TEST(CloudWav, WrapsPcmBehindTheClassicHeaderAndRefusesWhatIsNoPcm16) {
    const std::string pcm("\x01\x02\x03\x04", 4);
    const std::string wav = pcm16_to_wav(pcm, 16000);
    // Numbers are little-endian: 0x28 is 40, the 36 header bytes after this field plus 4 of
    // samples; 0x3e80 is 16000 frames and 0x7d00 is 32000 bytes a second. The explicit length 44
    // is needed because the text contains zero bytes. "data" must stay a literal of its own, or
    // its first letters would be read as hex digits of the escape before it.
    const std::string header(
        "RIFF\x28\x00\x00\x00WAVEfmt "
        "\x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
        "data\x04\x00\x00\x00",
        44);
    EXPECT_EQ(wav, header + pcm);
    // Bytes 22 and 23 hold the channel count, here 2.
    EXPECT_EQ(pcm16_to_wav(pcm, 48000, 2).substr(22, 2), std::string("\x02\x00", 2));
    // 7999 and 192001 lie one step outside the accepted rates; the ends of the range, 8000 and
    // 192000, are tried below. Three bytes split a 16-bit sample, and two bytes are half a stereo
    // frame, which takes four.
    const std::tuple<std::string, int, int, const char*> refused[] = {
        {"", 16000, 1, "EMPTY_AUDIO"},
        {pcm, 7999, 1, "INVALID_SAMPLE_RATE"},
        {pcm, 192001, 1, "INVALID_SAMPLE_RATE"},
        {pcm, 16000, 3, "INVALID_CHANNEL_COUNT"},
        {"\x01\x02\x03", 16000, 1, "INVALID_PCM_LENGTH"},
        {"\x01\x02", 16000, 2, "INVALID_PCM_LENGTH"},
    };
    for (const auto& [bytes, rate, channels, code] : refused) {
        const CloudProcessingError error = processing_error_of([&] { pcm16_to_wav(bytes, rate, channels); });
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(error.kind(), CloudFailureKind::invalid_request);
    }
    EXPECT_NO_THROW(pcm16_to_wav(pcm, 8000));
    EXPECT_NO_THROW(pcm16_to_wav(pcm, 192000));
}

// Reads parts of a one-second recording through wav_of, first intact, then cut short, then
// shrinking during use, and finally sends such a turn through a session.
TEST(CloudWav, AReferencedTurnIsReadFromItsStretchOfTheKeptRecording) {
    tindrel::testing::TempDir dir;
    const std::string pcm = [] {
        std::string samples;
        // Each sample holds its own index, from 0 to 15999, so a stretch taken from a wrong offset
        // has visibly different content.
        for (int i = 0; i < 16000; ++i) {
            samples.push_back(static_cast<char>(i & 0xff));
            samples.push_back(static_cast<char>((i >> 8) & 0xff));
        }
        return samples;
    }();
    std::ofstream(dir / "kept.wav", std::ios::binary) << pcm16_to_wav(pcm, 16000);
    core::SpeakerTurn turn{.source = core::Source::remote,
                           .started_at = MAY_1_NOON,
                           .ended_at = MAY_1_NOON + 0.25,
                           .sample_rate = 16000};
    turn.audio_path = (dir / "kept.wav").string();
    turn.audio_start_seconds = 0.5;
    turn.audio_end_seconds = 0.75;
    const CloudWav stretch = wav_of(turn);
    // 0.5 to 0.75 seconds are frames 8000 to 12000, which is bytes 16000 to 24000 of the samples.
    EXPECT_TRUE(stretch.bytes() == pcm16_to_wav(pcm.substr(16000, 8000), 16000));
    EXPECT_EQ(stretch.sha256(), core::sha256_hex(pcm16_to_wav(pcm.substr(16000, 8000), 16000)));
    core::SpeakerTurn to_the_end = turn;
    to_the_end.audio_end_seconds = 99.0;  // beyond the end: the rest of the file
    EXPECT_EQ(wav_of(to_the_end).sha256(), core::sha256_hex(pcm16_to_wav(pcm.substr(16000), 16000)));
    {
        // A kept file cut short: what it holds goes, under a header of the true length.
        const std::string whole = pcm16_to_wav(pcm, 16000);
        // The header in this file still announces 32000 bytes of samples while 31000 are there.
        // From the half-second mark 15000 remain, and the new header must state that number.
        std::ofstream(dir / "cut.wav", std::ios::binary) << whole.substr(0, whole.size() - 1000);
        core::SpeakerTurn cut = to_the_end;
        cut.audio_path = (dir / "cut.wav").string();
        const CloudWav short_wav = wav_of(cut);
        const std::string expected = pcm16_to_wav(pcm.substr(16000, 16000 - 1000), 16000);
        EXPECT_EQ(short_wav.size(), expected.size());
        EXPECT_EQ(short_wav.sha256(), core::sha256_hex(expected));
        // Hashing the bytes separately checks that sha256() and bytes() describe the same content.
        EXPECT_EQ(core::sha256_hex(short_wav.bytes()), core::sha256_hex(expected));
    }
    {
        // A recording that shrinks once its length is known (and may have gone out) fails, rather
        // than sending bytes it no longer holds.
        std::ofstream(dir / "shrinking.wav", std::ios::binary) << pcm16_to_wav(pcm, 16000);
        core::SpeakerTurn shrinking = turn;
        shrinking.audio_path = (dir / "shrinking.wav").string();
        const CloudWav wav = wav_of(shrinking);
        EXPECT_EQ(wav.size(), WAV_HEADER_BYTES + 8000);
        // The stretch ends at sample byte 24000 but the file now stops at 20000, so 4000 of the
        // promised 8000 bytes are missing. The size was fixed before the cut.
        std::filesystem::resize_file(dir / "shrinking.wav", WAV_HEADER_BYTES + 20000);
        // The three ways to get at the content are tried in turn on one object; a failure in one
        // must not let the next pass.
        for (const auto& wanted : std::initializer_list<std::function<void()>>{
                 [&] { wav.written(); }, [&] { wav.sha256(); }, [&] { wav.bytes(); }}) {
            try {
                wanted();
                ADD_FAILURE() << "a shrunk recording was taken as whole";
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find("ended while it was read"), std::string::npos)
                    << error.what();
            }
        }
    }

    ServiceFixture fixture;
    fixture.api.keep_upload_bodies(true);
    auto session = open_session(fixture, "media_import");
    session->submit_audio(turn);
    EXPECT_TRUE(fixture.api.uploads().front().body == pcm16_to_wav(pcm.substr(16000, 8000), 16000));
    // The file error surfaces from submit_audio as a CloudProcessingError, so callers of the
    // session have one type to handle.
    turn.audio_path = (dir / "gone.wav").string();
    const CloudProcessingError missing = processing_error_of([&] { session->submit_audio(turn); });
    EXPECT_EQ(missing.code(), "CLOUD_REQUEST_FAILED");
    turn.audio_start_seconds = 5.0;  // beyond the end: nothing to send
    turn.audio_end_seconds = 6.0;
    turn.audio_path = (dir / "kept.wav").string();
    EXPECT_EQ(processing_error_of([&] { session->submit_audio(turn); }).code(), "EMPTY_AUDIO");
    // The stretch sent first holds number 0. The missing file and the empty stretch both gave
    // their number back, so this turn gets 1.
    EXPECT_EQ(session->submit_audio(remote_turn(MAY_1_NOON)).sequence_no, 1);
}

}  // namespace
}  // namespace tindrel::cloud
