// The cloud processing service against the fake service: one cloud dialog per local dialog and
// account (also across threads and lost answers), sessions and single-audio calls, summaries with
// a stable idempotency key, and a close that ends everything, running sessions included.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud/cloud_processing_service.h"
#include "cloud_service_fixture.h"
#include "core/digest.h"
#include "core/uuid.h"
#include "store/transcript_repository.h"

namespace tindrel::cloud {
namespace {

using testing::processing_error_of;
using testing::ServiceFixture;
using testing::speech_batch;
using tindrel::testing::FakeChunk;

// Drives the cloud processing service through its public calls and checks both the results and the
// requests that reached the fake service. Apart from the test of the transcript text, each test
// builds its own ServiceFixture, whose fake API records requests and can be told to fail, stall or
// answer differently. A call normally runs first and its recorded request is read afterwards, so
// the order of calls within a test matters. Times are built as offsets from one fixed instant,
// which lets expected timestamps be written out as text.
constexpr double MAY_1_TEN = 1714557600.0;  // 2024-05-01T10:00:00Z

// Gives every utterance a length of two seconds, so two with the same start also share their end
// and only the id can order them. Without a speaker name the transcript has to take its label from
// the source.
core::Utterance utterance(std::int64_t id, core::Source source, double started_at, std::string text,
                          std::optional<std::string> speaker = std::nullopt) {
    return core::Utterance{.id = id,
                           .source = source,
                           .started_at = started_at,
                           .ended_at = started_at + 2,
                           .text = std::move(text),
                           .speaker_display_name = std::move(speaker)};
}

TEST(CloudProcessing, ALocalDialogGetsOneCloudDialogEvenFromTwoThreadsAtOnce) {
    ServiceFixture fixture;
    std::promise<void> go;
    // Both threads block on this gate until set_value opens it, so that their calls overlap as
    // closely as possible. It is shared because a plain future can be waited on through one owner
    // only, and each thread waits for itself.
    std::shared_future<void> start = go.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        start.wait();
        return fixture.service->ensure_cloud_dialog(3, "Планёрка", MAY_1_TEN);
    });
    auto second = std::async(std::launch::async, [&] {
        start.wait();
        return fixture.service->ensure_cloud_dialog(3, "Планёрка", MAY_1_TEN);
    });
    go.set_value();
    const std::string id = first.get();
    EXPECT_EQ(second.get(), id);
    // One request for two callers means that the later one must wait for or reuse the first one's
    // reservation. Two checks of "is there a dialog yet" without a common lock could both answer
    // no and create two dialogs.
    EXPECT_EQ(fixture.api.count("create_dialog"), 1);
    const auto dialogs = fixture.api.created_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    // The comparison covers the whole body, so an extra field would fail too. The id that was sent
    // equals the one returned to the caller: it is chosen on this side, not by the service.
    EXPECT_EQ(dialogs[0],
              (nlohmann::json{{"id", id}, {"title", "Планёрка"}, {"started_at", "2024-05-01T10:00:00Z"}}));
    // Confirmed: later calls make no request.
    EXPECT_EQ(fixture.service->ensure_cloud_dialog(3, "Другое"), id);
    EXPECT_EQ(fixture.api.count("create_dialog"), 1);
}

TEST(CloudProcessing, ADialogWhoseCreationAnswerWasLostIsCreatedAgainWithTheSameIdTitleAndTime) {
    ServiceFixture fixture;
    // The fake records the creation but the caller sees a 504, so the client cannot know whether
    // the dialog exists.
    fixture.api.set_fault("create_dialog", {.status = 504, .body = "{}", .lost_answer = true});
    const CloudProcessingError lost =
        processing_error_of([&] { fixture.service->ensure_cloud_dialog(3, "Первый", MAY_1_TEN); });
    EXPECT_EQ(lost.kind(), CloudFailureKind::unavailable);
    // The different title and the start 500 seconds later are deliberate: both must be ignored,
    // because the first attempt has already fixed what is sent.
    const std::string id = fixture.service->ensure_cloud_dialog(3, "Второй", MAY_1_TEN + 500);
    const auto dialogs = fixture.api.created_dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    // Equal bodies make the repeat recognisable as the same creation. A new id, title or time
    // would risk a second dialog or a conflict over the first.
    EXPECT_EQ(dialogs[0], dialogs[1]);
    EXPECT_EQ(dialogs[1]["id"], id);
    EXPECT_EQ(dialogs[1]["title"], "Первый");
}

TEST(CloudProcessing, TheServiceMustAnswerWithTheReservedDialogId) {
    ServiceFixture fixture;
    // This id is well formed but is not the reserved one. Accepting it would tie the local dialog
    // to some other cloud dialog.
    fixture.api.set_dialog_answer([](const nlohmann::json&) {
        return nlohmann::json{{"id", "0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10"}};
    });
    CloudProcessingError error = processing_error_of([&] { fixture.service->ensure_cloud_dialog(3, "t"); });
    EXPECT_EQ(error.code(), "INVALID_CLOUD_RESPONSE");
    EXPECT_EQ(error.message(), "The cloud returned an unexpected dialog ID");
    // The refused answer above has not confirmed the dialog, so the same call sends a request
    // again and reaches this new answer. The message names the operation that got the malformed
    // response.
    fixture.api.set_dialog_answer([](const nlohmann::json&) { return nlohmann::json::array(); });
    EXPECT_EQ(processing_error_of([&] { fixture.service->ensure_cloud_dialog(3, "t"); }).message(),
              "Cloud response for create cloud dialog is not an object");
    fixture.api.set_dialog_answer([](const nlohmann::json& request) {
        std::string upper = request["id"].get<std::string>();
        // The cast to unsigned char is required because std::toupper is undefined for negative
        // char values.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return nlohmann::json{{"id", upper}};  // the same id in another spelling is the same id
    });
    EXPECT_NO_THROW(fixture.service->ensure_cloud_dialog(3, "t"));
}

TEST(CloudProcessing, EachAccountHasItsOwnCloudDialogs) {
    ServiceFixture fixture;
    EXPECT_EQ(fixture.service->account_key(), "default");
    const std::string mine = fixture.service->ensure_cloud_dialog(1, "t");
    // The padded key is stored trimmed; otherwise the same account written with and without spaces
    // would own separate dialogs.
    fixture.service->set_account_key("  subject-2 ");
    EXPECT_EQ(fixture.service->account_key(), "subject-2");
    // The local id is 1 in both calls, so only the account can make the cloud ids differ. Looking
    // up by local id alone would hand one account the other's dialog.
    EXPECT_NE(fixture.service->ensure_cloud_dialog(1, "t"), mine);
    // A blank account key and a local dialog id of 0 are errors of the caller, so they arrive as
    // std::invalid_argument and not as a classified cloud failure.
    EXPECT_THROW(fixture.service->set_account_key("  "), std::invalid_argument);
    EXPECT_THROW(fixture.service->ensure_cloud_dialog(0, "t"), std::invalid_argument);
}

TEST(CloudProcessing, SessionsAreOpenedForTheMappedKindAndOptionalLanguage) {
    // The left value is what a caller may pass, the right one what is sent. Case and padding are
    // ignored, and the batch and import variants fold into the two kinds on the right.
    const std::pair<const char*, const char*> kinds[] = {{"live", "live"},
                                                         {" LIVE_batch ", "live"},
                                                         {"media_file", "media_file"},
                                                         {"Media_Import", "media_file"}};
    for (const auto& [given, sent] : kinds) {
        ServiceFixture fixture;
        const auto session = fixture.service->start_transcription(2, "t", given);
        EXPECT_EQ(session->kind(), sent);
        // The session request is the last one recorded, since the dialog has to be created before
        // its id can be used here. Comparing the whole body also shows that an absent language is
        // left out and not sent as null.
        const nlohmann::json body = nlohmann::json::parse(fixture.api.requests().back().body);
        EXPECT_EQ(body, (nlohmann::json{{"dialog_id", session->cloud_dialog_id()},
                                        {"kind", sent},
                                        {"task_type", "transcription"}}));
    }
    ServiceFixture fixture;
    fixture.service->start_transcription(2, "t", "live", " ru ");
    EXPECT_EQ(nlohmann::json::parse(fixture.api.requests().back().body)["language"], "ru");
    // The requests of the session opened above would hide the result; after clearing, an empty
    // list proves that the unsupported kind was refused before anything was sent.
    fixture.api.clear_requests();
    try {
        fixture.service->start_transcription(2, "t", "podcast");
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unsupported cloud transcription kind: 'podcast'");
    }
    EXPECT_TRUE(fixture.api.requests().empty());
    // A 200 status is not enough: the session id in the body is validated before a session is
    // handed out.
    fixture.api.set_fault("create_session", {.status = 200, .body = R"({"id":"session-1"})"});
    EXPECT_EQ(processing_error_of([&] { fixture.service->start_transcription(2, "t"); }).message(),
              "Cloud response contains an invalid transcription session ID");
}

TEST(CloudProcessing, OnePieceOfAudioIsOneSessionWithOneResult) {
    ServiceFixture fixture;
    const core::AudioBatch batch = speech_batch(core::Source::self, MAY_1_TEN);
    // This single call covers creating the dialog, opening a session, sending the batch and
    // collecting its text. No start time is passed, so the dialog's start has to be derived from
    // the batch.
    const core::TranscriptionResult result = fixture.service->transcribe_audio(4, "t", batch, "live_batch");
    EXPECT_EQ(result.text, "chunk 0");
    EXPECT_EQ(fixture.api.created_dialogs().front()["started_at"],
              "2024-05-01T10:00:00Z");  // the audio's start

    // Only one chunk was submitted, but the fake answers for its number and for the next one as
    // well. The unknown number must fail the call instead of being dropped, since its text belongs
    // to no audio that was sent.
    fixture.api.set_results([](const std::vector<FakeChunk>& chunks) {
        return nlohmann::json{
            {"items",
             {{{"sequence_no", chunks[0].sequence_no}}, {{"sequence_no", chunks[0].sequence_no + 1}}}}};
    });
    EXPECT_EQ(
        processing_error_of([&] { fixture.service->transcribe_audio(4, "t", batch, "live", 0); }).message(),
        "Cloud transcription returned an unknown sequence");
    EXPECT_EQ(fixture.api.count("cancel"), 1);  // a failed call cancels its session before raising
}

TEST(CloudProcessing, SummariesSendTheWholeTranscriptWithAStableIdempotencyKey) {
    ServiceFixture fixture;
    // The list is out of time order and its last text is blank. The expected transcript starts
    // with id 1, then id 2, and both the blocks and the count leave out id 3, which gives 2.
    const std::vector<core::Utterance> utterances = {
        utterance(2, core::Source::remote, MAY_1_TEN + 5, "Добрый день"),
        utterance(1, core::Source::self, MAY_1_TEN, "Hello"),
        utterance(3, core::Source::remote, MAY_1_TEN + 9, "   "),
    };
    const CloudSummary summary = fixture.service->summarize(6, "Созвон", utterances, std::nullopt,
                                                            std::nullopt, "summary_ru_v3_grounded");
    EXPECT_EQ(summary.text, "## Итоги\nГотово.");
    EXPECT_EQ(summary.model, "cloud-model");
    EXPECT_EQ(summary.model_label, "Cloud");
    EXPECT_EQ(summary.prompt_version, "summary_ru_v3_grounded");
    EXPECT_EQ(summary.source_utterance_count, 2);
    const auto request = fixture.api.requests().back();
    // The language and model label were passed as nullopt, and the exact comparison shows that
    // their keys are absent from the body.
    EXPECT_EQ(nlohmann::json::parse(request.body),
              (nlohmann::json{
                  {"transcript",
                   "[2024-05-01T10:00:00Z | Я]\nHello\n\n[2024-05-01T10:00:05Z | Собеседник]\nДобрый день"},
                  {"source_utterance_count", 2},
                  {"prompt_version", "summary_ru_v3_grounded"}}));
    ASSERT_TRUE(request.idempotency_key);
    EXPECT_TRUE(core::parse_uuid(*request.idempotency_key));
    EXPECT_EQ(fixture.api.created_dialogs().front()["started_at"],
              "2024-05-01T10:00:00Z");  // the earliest utterance

    // Repeating an identical request must repeat its key, so that the service can recognise a
    // retry. The calls after it each change one input, the prompt version, a text or the account,
    // and each must yield a different key.
    fixture.service->summarize(6, "Созвон", utterances, std::nullopt, std::nullopt, "summary_ru_v3_grounded");
    EXPECT_EQ(fixture.api.requests().back().idempotency_key, request.idempotency_key);
    fixture.service->summarize(6, "Созвон", utterances, std::nullopt, std::nullopt, "summary_ru_v4");
    EXPECT_NE(fixture.api.requests().back().idempotency_key, request.idempotency_key);
    auto changed = utterances;
    changed[1].text = "Hello!";
    fixture.service->summarize(6, "Созвон", changed, std::nullopt, std::nullopt, "summary_ru_v3_grounded");
    EXPECT_NE(fixture.api.requests().back().idempotency_key, request.idempotency_key);
    // This comes last because the account stays switched for the rest of the test. It also leads
    // to another cloud dialog, so two parts of the key change here.
    fixture.service->set_account_key("another-subject");
    fixture.service->summarize(6, "Созвон", utterances, std::nullopt, std::nullopt, "summary_ru_v3_grounded");
    EXPECT_NE(fixture.api.requests().back().idempotency_key, request.idempotency_key);
}

TEST(CloudProcessing, TheIdempotencyKeyIsTheNameBasedUuidOfAccountDialogAndPayload) {
    ServiceFixture fixture;
    const std::vector<core::Utterance> utterances = {utterance(1, core::Source::self, MAY_1_TEN, "Привет")};
    // The padded language and label must be trimmed before the payload is hashed, and the missing
    // prompt version leaves no key behind.
    fixture.service->summarize(6, "t", utterances, " ru ", " Label ", std::nullopt);
    const auto request = fixture.api.requests().back();
    const std::string cloud_id = fixture.api.created_dialogs().front()["id"];
    // Compact, sorted keys, non-ASCII kept: the payload's own bytes.
    const std::string payload =
        R"({"language":"ru","model_label":"Label","source_utterance_count":1,"transcript":"[2024-05-01T10:00:00Z | Я]\nПривет"})";
    // Parsing and dumping with nlohmann sorts the keys, so this check alone would accept any order
    // on the wire. The hash below is what ties the key to exactly these bytes.
    EXPECT_EQ(nlohmann::json::parse(request.body).dump(), payload);
    // The name joins the account, the cloud dialog id and the payload's SHA-256. A version 5 UUID
    // depends only on its namespace and name, so the key can be computed again after a restart
    // without being stored. Changing the prefix, the order or the JSON spacing changes every key,
    // and a retry would then look like a new request.
    const std::string expected = core::uuid_text(core::uuid_v5(
        core::UUID_NAMESPACE_URL, "tindrel:summary:default:" + cloud_id + ":" + core::sha256_hex(payload)));
    EXPECT_EQ(request.idempotency_key, expected);
}

TEST(CloudProcessing, AnEmptyTranscriptIsRefusedBeforeAnyRequest) {
    ServiceFixture fixture;
    // Whitespace with a line break and an empty string both count as no text. The empty request
    // list shows that the check precedes even the creation of the cloud dialog, so a refused
    // summary leaves nothing behind.
    const CloudProcessingError error = processing_error_of([&] {
        fixture.service->summarize(6, "t",
                                   {utterance(1, core::Source::self, MAY_1_TEN, "  \n "),
                                    utterance(2, core::Source::remote, MAY_1_TEN, "")});
    });
    EXPECT_EQ(error.code(), "EMPTY_TRANSCRIPT");
    EXPECT_EQ(error.message(), "A non-empty transcript is required for cloud summary");
    EXPECT_TRUE(fixture.api.requests().empty());
}

TEST(CloudProcessing, TheSummaryAnswerIsCheckedAndItsOptionalFieldsFallBack) {
    ServiceFixture fixture;
    const std::vector<core::Utterance> utterances = {utterance(1, core::Source::self, MAY_1_TEN, "Hi")};
    // This answer mixes missing, blank and overriding fields. The absent model becomes "cloud" and
    // the blank label gives way to the caller's, while "p9" and the count 7 win over the caller's
    // "p1" and the single utterance sent.
    fixture.api.set_summary_answer({{"text", " Text "},
                                    {"model_label", "  "},
                                    {"prompt_version", "p9"},
                                    {"source_utterance_count", 7},
                                    {"id", "{0B8C3C52-7E3F-4C8A-9A51-3D2F9D3C7A10}"},
                                    {"dialog_id", ""},
                                    {"completed_at", "2024-05-01T10:00:30Z"}});
    CloudSummary summary = fixture.service->summarize(6, "t", utterances, std::nullopt, "Local label", "p1");
    EXPECT_EQ(summary.text, " Text ");
    EXPECT_EQ(summary.model, "cloud");
    EXPECT_EQ(summary.model_label, "Local label");
    EXPECT_EQ(summary.prompt_version, "p9");
    EXPECT_EQ(summary.source_utterance_count, 7);
    // Braces and capitals are accepted in an id but normalised to the plain lower-case form, so
    // that ids can be compared as text.
    EXPECT_EQ(summary.id, "0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10");
    EXPECT_EQ(summary.dialog_id, std::nullopt);
    EXPECT_EQ(summary.completed_at, MAY_1_TEN + 30);
    // Blankness is judged without the surrounding spaces, yet a valid text keeps them, as " Text "
    // did above. A summary without visible text is an error, because no fallback could stand in
    // for it.
    fixture.api.set_summary_answer({{"text", "  "}});
    EXPECT_EQ(processing_error_of([&] { fixture.service->summarize(6, "t", utterances); }).message(),
              "Cloud response for create cloud summary has no valid text");
    // An id that is present but malformed fails the whole answer; it is not treated like a missing
    // optional field.
    fixture.api.set_summary_answer({{"text", "x"}, {"id", "nope"}});
    EXPECT_EQ(processing_error_of([&] { fixture.service->summarize(6, "t", utterances); }).message(),
              "Cloud response contains an invalid summary ID");
    // The quota error must carry the service's own message through to the caller, with the
    // fallback taken from the default for its kind.
    fixture.api.set_fault(
        "summary", {.status = 402,
                    .body = R"({"code":"MONTHLY_SUMMARY_TOKEN_QUOTA_EXCEEDED","message":"No tokens left"})"});
    const CloudProcessingError quota =
        processing_error_of([&] { fixture.service->summarize(6, "t", utterances); });
    EXPECT_EQ(quota.kind(), CloudFailureKind::quota);
    EXPECT_EQ(quota.message(), "No tokens left");
    EXPECT_EQ(quota.fallback(), CloudFallbackAction::use_local);
}

TEST(CloudProcessing, TheTranscriptPutsUtterancesInTimeOrderAndNamesTheirSpeakers) {
    // Three utterances start and end together, so the id decides: 4 comes before 9 although it is
    // listed later. Id 8 is blank and dropped, leaving 3 blocks of 4 inputs. The trimmed speaker
    // name replaces the label that the source would give.
    const FullTranscript transcript = build_full_transcript({
        utterance(9, core::Source::remote, MAY_1_TEN + 1, "third", " Анна "),
        utterance(4, core::Source::remote, MAY_1_TEN + 1, "second"),
        utterance(7, core::Source::self, MAY_1_TEN, "Hello"),
        utterance(8, core::Source::remote, MAY_1_TEN + 1, " "),
    });
    EXPECT_EQ(transcript.block_count, 3);
    EXPECT_EQ(transcript.text,
              "[2024-05-01T10:00:00Z | Я]\nHello\n\n[2024-05-01T10:00:01Z | Собеседник]\nsecond\n\n"
              "[2024-05-01T10:00:01Z | Анна]\nthird");
    // With equal starts the end time is compared before the id: id 2 ends after 1 second and
    // precedes id 1, which ends after 9.
    auto by_end = build_full_transcript(
        {core::Utterance{.id = 1, .started_at = MAY_1_TEN, .ended_at = MAY_1_TEN + 9, .text = "long"},
         core::Utterance{.id = 2, .started_at = MAY_1_TEN, .ended_at = MAY_1_TEN + 1, .text = "short"}});
    EXPECT_LT(by_end.text.find("short"), by_end.text.find("long"));
}

TEST(CloudProcessing, StoredUtterancesOfARealDatabaseSummarise) {
    ServiceFixture fixture;
    store::TranscriptRepository repository(fixture.dir / "transcripts.sqlite3");
    repository.initialize();
    const auto dialog = repository.create_dialog("Созвон 1");
    repository.insert(core::TranscriptionResult{.source = core::Source::self,
                                                .started_at = MAY_1_TEN,
                                                .ended_at = MAY_1_TEN + 3,
                                                .recognized_at = MAY_1_TEN + 4,
                                                .text = "Начнём"},
                      dialog.id);
    repository.insert(core::TranscriptionResult{.source = core::Source::remote,
                                                .started_at = MAY_1_TEN + 4,
                                                .ended_at = MAY_1_TEN + 6,
                                                .recognized_at = MAY_1_TEN + 7,
                                                .text = "Давайте"},
                      dialog.id);
    // No start time is passed here, and the utterances come straight from the repository, so this
    // covers the fields as the database returns them and not as a test sets them.
    const CloudSummary summary =
        fixture.service->summarize(dialog.id, dialog.title, repository.list_utterances(dialog.id));
    EXPECT_EQ(summary.source_utterance_count, 2);
    const std::string transcript = nlohmann::json::parse(fixture.api.requests().back().body)["transcript"];
    EXPECT_NE(transcript.find("| Я]\nНачнём"), std::string::npos);
    // Only the closing bracket is matched, which leaves the speaker label of the remote side open;
    // the label "Я" is checked for the own side above.
    EXPECT_NE(transcript.find("]\nДавайте"), std::string::npos);
    EXPECT_EQ(fixture.api.created_dialogs().front()["title"], "Созвон 1");
    repository.close();
}

TEST(CloudProcessing, AfterCloseEveryCallAndEveryRequestOfARunningSessionIsRefused) {
    ServiceFixture fixture;
    auto session = fixture.service->start_transcription(1, "t");
    session->submit_audio(speech_batch(core::Source::self, MAY_1_TEN));
    // The stalled answer keeps the summary request in flight, so that close has something to
    // interrupt.
    fixture.api.set_fault("summary", {.count = -1, .stall = true});
    auto stalled = std::async(std::launch::async, [&] {
        return processing_error_of([&] {
                   fixture.service->summarize(1, "t", {utterance(1, core::Source::self, MAY_1_TEN, "x")});
               })
            .code();
    });
    while (fixture.api.count("summary") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above waits until the fake has counted the request. Closing earlier could refuse
    // the call before it was sent, and the interruption would go untested. The time limit covers
    // both close itself and the return of the stalled call.
    const auto closed_at = std::chrono::steady_clock::now();
    fixture.service->close();
    EXPECT_EQ(stalled.get(), "CLOUD_SERVICE_CLOSED");  // the request in flight is cut short
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(3));
    fixture.service->close();  // a second close does nothing

    // The session was opened before the close and already holds submitted audio, yet it must not
    // send anything more: it depends on the service's closed state and not on its own.
    const CloudProcessingError closed = processing_error_of([&] { session->finish(); });
    EXPECT_EQ(closed.code(), "CLOUD_SERVICE_CLOSED");
    EXPECT_EQ(closed.message(), "The cloud processing service is closed");
    EXPECT_EQ(closed.kind(), CloudFailureKind::invalid_request);
    EXPECT_EQ(processing_error_of([&] { fixture.service->ensure_cloud_dialog(1, "t"); }).code(),
              "CLOUD_SERVICE_CLOSED");
    EXPECT_EQ(processing_error_of([&] { fixture.service->start_transcription(1, "t"); }).code(),
              "CLOUD_SERVICE_CLOSED");
    EXPECT_EQ(processing_error_of([&] {
                  fixture.service->transcribe_audio(1, "t", speech_batch(core::Source::self, MAY_1_TEN));
              }).code(),
              "CLOUD_SERVICE_CLOSED");
    // The empty list would normally give EMPTY_TRANSCRIPT, so this result shows that the closed
    // check runs before the arguments are examined.
    EXPECT_EQ(processing_error_of([&] { fixture.service->summarize(1, "t", {}); }).code(),
              "CLOUD_SERVICE_CLOSED");
    // Lets go of the request that the fake is still holding, since closing the client side does
    // not by itself end the stall.
    fixture.api.release_stalls();
}

TEST(CloudProcessing, CloseCutsAPollingSleepShort) {
    ServiceFixture fixture;
    // A service of its own, with the system's sleep and clock.
    CloudProcessingService service(fixture.client,
                                   {.mapping_store = fixture.mapping, .poll_interval_seconds = 30.0});
    // The session never reaches a final state, so finish() keeps polling with 30 seconds between
    // attempts. The test can only end within its 3-second limit if close wakes that sleep.
    fixture.api.set_session_script({.never_terminal = true});
    auto session = service.start_transcription(1, "t");
    session->submit_audio(speech_batch(core::Source::self, MAY_1_TEN));
    auto finishing = std::async(std::launch::async,
                                [&] { return processing_error_of([&] { session->finish(); }).code(); });
    // Gives the other thread time to get into the polling sleep. A close that came first would
    // only test the plain refusal of a closed service.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto closed_at = std::chrono::steady_clock::now();
    service.close();
    EXPECT_EQ(finishing.get(), "CLOUD_SERVICE_CLOSED");
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tindrel::cloud
