// Imported files recognised in the cloud: the fake cloud service on the loopback interface, the
// real window and store, the program's own workers with the generated Whisper model for what goes
// local. A cloud result is stored as a local one; a failure asks once (or not at all when the
// sign-in has expired) and the file goes on locally after the model is loaded; a declined offer
// reports the turns failed; a Stop while cloud calls run ends the import at once and their late
// answers store nothing.
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>

#include "cloud_test_account.h"
#include "media_fixtures.h"
#include "media_import_window.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/model_load_controller.h"

namespace tindrel::ui::testing {
namespace {

using recognition::testing::media_set;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* LOCAL_MODEL_PROMPT = "Для локального продолжения транскрибации модель «base» уже найдена";

class CloudImportRouting : public MediaImportWindow {
protected:
    // The window routes to the fake cloud; the import of speech.mp3 starts as the model gate's
    // action does (with cloud processing on the gate asks for no model).
    MainWindow& start_cloud_import() {
        MainWindow& window = open_window();
        account_ = std::make_unique<TestCloudAccount>(window);
        route_to_fake_cloud(window, *account_, api_, data_dir() / "cloud-dialog-mapping.json");
        dialog_id_ = repository().create_dialog("Звонок клиента").id;
        start_speech_import(window.media_import_controller(), dialog_id_);
        return window;
    }


    tindrel::testing::FakeCloudApi api_;
    std::unique_ptr<TestCloudAccount> account_;
    std::int64_t dialog_id_ = 0;
};

TEST_F(CloudImportRouting, CloudResultsAreStoredInTurnOrderAndNoLocalModelIsLoaded) {
    MainWindow& window = start_cloud_import();
    ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    const std::vector<core::Utterance> stored = utterances(dialog_id_);
    ASSERT_FALSE(stored.empty());
    EXPECT_THAT(utterance_texts(stored), Each(StartsWith("chunk ")));
    expect_each_turn_stored_once(stored);
    EXPECT_EQ(static_cast<int>(stored.size()), api_.completed_chunks());
    EXPECT_THAT(api_.created_dialogs(), Not(IsEmpty()));
    EXPECT_EQ(api_.created_dialogs().front().value("title", ""), "Звонок клиента");
    EXPECT_TRUE(window.model_load_controller().preloaded_model_keys().empty());
    EXPECT_TRUE(account_->offers.empty());
    EXPECT_GE(account_->profile_loads, 1);
    EXPECT_TRUE(window.state().cloud.cloud_media_turn_keys.empty());
    EXPECT_TRUE(window.state().cloud.cloud_media_futures.empty());
    EXPECT_EQ(text_of(window.widgets().media_import_progress->format()), "Распознавание: завершено");
}

// Declined, each failed turn is reported as the import's warning and nothing is stored; the
// offer names the cloud's error, or AUTH_REQUIRED (no request at all) when nobody is signed in.
TEST_F(CloudImportRouting, ADeclinedOfferReportsTheTurnsFailedWithTheCloudError) {
    const struct {
        const char* name;
        bool signed_in;
        const char* call;
        tindrel::testing::FakeCloudFault fault;
        const char* code;
    } cases[] = {
        {"signed out", false, "", {}, "AUTH_REQUIRED"},
        {"quota",
         true,
         "create_session",
         {.status = 429,
          .body = R"({"code":"MONTHLY_AUDIO_QUOTA_EXCEEDED","message":"Лимит аудио исчерпан"})",
          .count = -1},
         "MONTHLY_AUDIO_QUOTA_EXCEEDED"},
        {"broken results", true, "results", {.status = 200, .body = "<html>oops", .content_type = "text/html", .count = -1}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api_.clear_faults();
        api_.clear_requests();
        if (*c.call != '\0') api_.set_fault(c.call, c.fault);
        {
            PopupAnswers answers({press("OK")});
            MainWindow& window = start_cloud_import();
            account_->signed_in = c.signed_in;
            account_->accept_offer = false;
            ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
            ASSERT_EQ(answers.seen().size(), 1U);
            ASSERT_FALSE(answers.seen().front().labels.empty());
            EXPECT_EQ(answers.seen().front().labels.front().rfind("Импорт завершен с предупреждениями:", 0), 0U);
            EXPECT_TRUE(window.model_load_controller().preloaded_model_keys().empty());
        }
        EXPECT_TRUE(utterances(dialog_id_).empty());
        ASSERT_FALSE(account_->offers.empty());
        for (const SeenOffer& offer : account_->offers) {
            EXPECT_EQ(offer.action, "распознавание файла");
            if (*c.code != '\0') {
                EXPECT_EQ(offer.error.code, c.code);
            }
            EXPECT_NE(offer.error.fallback, "authenticate");
        }
        if (!c.signed_in) {
            EXPECT_EQ(account_->offers.front().error.message, "Требуется авторизация.");
            EXPECT_EQ(account_->offers.front().error.fallback, "none");
            EXPECT_TRUE(api_.requests().empty());
        }
    }
}

// Accepted after the first failure; without a question when the sign-in has expired, or when the
// location was switched to local while the call ran: the rest of the file goes local once the
// file model is loaded, and every turn is stored once.
TEST_F(CloudImportRouting, AFailedCloudCallGoesOnLocallyAfterOneModelLoad) {
    const tindrel::testing::FakeCloudFault unavailable{
        .status = 503, .body = R"({"code":"SERVICE_UNAVAILABLE","message":"Сервис на обслуживании"})", .count = -1};
    const struct {
        const char* name;
        tindrel::testing::FakeCloudFault fault;
        bool expired;
        bool local_meanwhile;
    } cases[] = {
        {"unavailable", unavailable, false, false},
        {"expired sign-in", {.status = 401, .body = R"({"code":"UNAUTHORIZED","message":"token expired"})", .count = -1}, true, false},
        {"switched to local meanwhile", {.count = -1, .stall = true}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api_.clear_faults();
        api_.clear_requests();
        api_.set_fault("create_session", c.fault);
        std::vector<PopupAction> actions;
        if (c.expired) actions.push_back(press("OK"));
        actions.push_back(press("Да"));
        PopupAnswers answers(actions);
        MainWindow& window = start_cloud_import();
        if (c.local_meanwhile) {
            ASSERT_TRUE(wait_for([&] { return api_.count("create_session") == 1; })) << status();
            account_->set_processing_location("local");
            api_.set_fault("create_session", unavailable);
            api_.release_stalls();
        }
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
        const std::vector<SeenPopup>& seen = answers.seen();
        ASSERT_EQ(seen.size(), actions.size());
        if (c.expired) {
            EXPECT_THAT(seen.front().labels,
                        Contains("Сессия авторизации истекла. Текущая операция продолжится локально. После её "
                                 "завершения войдите снова."));
        }
        ASSERT_FALSE(seen.back().labels.empty());
        EXPECT_THAT(seen.back().labels.front(), StartsWith(LOCAL_MODEL_PROMPT));
        const bool asks = !c.expired && !c.local_meanwhile;
        ASSERT_EQ(account_->offers.size(), asks ? 1U : 0U);
        if (asks) {
            EXPECT_EQ(account_->offers.front().error.code, "SERVICE_UNAVAILABLE");
        }
        EXPECT_THAT(account_->locations, Contains("local"));
        EXPECT_EQ(api_.count("create_session"), 1);
        const std::vector<core::Utterance> stored = utterances(dialog_id_);
        ASSERT_FALSE(stored.empty());
        EXPECT_THAT(utterance_texts(stored), Each(AllOf(Not(IsEmpty()), Not(StartsWith("chunk ")))));
        expect_each_turn_stored_once(stored);
        const CloudState& cloud = window.state().cloud;
        EXPECT_FALSE(cloud.cloud_local_fallback_pending);
        EXPECT_FALSE(cloud.local_fallback_target);
        EXPECT_TRUE(cloud.local_fallback_waiters.empty());
        EXPECT_FALSE(cloud.pending_model_load_failure);
    }
}

// A sequence without turns is answered with no results and without a request.
TEST_F(CloudImportRouting, AnEmptySequenceOfTurnsMakesNoRequest) {
    MainWindow& window = open_window();
    TestCloudAccount account(window);
    route_to_fake_cloud(window, account, api_, data_dir() / "cloud-dialog-mapping.json");
    std::optional<TranscriptionOutput> answered;
    QObject::connect(&window.app_signals(), &AppSignals::cloud_transcription_ready, &window,
                     [&](const std::string&, const TranscriptionOutput& output, std::int64_t, const std::string&,
                         const OptionalTurnKey&) { answered = output; });
    window.cloud_router().submit_cloud_transcription("media_turn", repository().create_dialog("Пусто").id,
                                                     "media-empty", std::vector<core::SpeakerTurn>{}, "media_import",
                                                     TurnKey{"media-empty", 1});
    ASSERT_TRUE(wait_for([&] { return answered.has_value(); }, 30'000));
    const auto* results = std::get_if<std::vector<core::TranscriptionResult>>(&*answered);
    ASSERT_NE(results, nullptr);
    EXPECT_TRUE(results->empty());
    EXPECT_TRUE(api_.requests().empty());
    // No import runs: the answer is dropped as a stale turn's.
    settle();
    EXPECT_THAT(log_text(), HasSubstr("ignoring stale cloud media result key=('media-empty', 1) job_id=media-empty"));
}

// The file model's load for the import's fallback is declined: the import stops with the reason,
// keeping what was stored (nothing, here).
TEST_F(CloudImportRouting, ADeclinedModelLoadStopsTheImportWithTheReason) {
    api_.set_fault("create_session", {.status = 503, .body = R"({"code":"SERVICE_UNAVAILABLE"})", .count = -1});
    PopupAnswers answers({press("Нет")});
    MainWindow& window = start_cloud_import();
    const std::string reason =
        "Локальная транскрибация недоступна: Подготовка локальной модели отменена пользователем.";
    ASSERT_TRUE(wait_for_status(reason)) << status();
    EXPECT_THAT(answers.only_message(), StartsWith(LOCAL_MODEL_PROMPT));
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
    EXPECT_EQ(text_of(window.widgets().media_import_progress->format()), reason);
    EXPECT_TRUE(utterances(dialog_id_).empty());
    EXPECT_FALSE(window.state().cloud.cloud_local_fallback_pending);
}

// While the import's fallback waits for the file model (the question is open), a live call that
// needs the live model in live mode is refused and aborts the recording with the refusal; the
// import's own fallback goes on.
TEST_F(CloudImportRouting, AFallbackNeedingAnotherModelIsRefusedWhileOneIsPending) {
    api_.set_fault("create_session", {.status = 503, .body = R"({"code":"SERVICE_UNAVAILABLE"})", .count = -1});
    MainWindow* opened = nullptr;
    const PopupAction live_call_fails_meanwhile = [&](QDialog& dialog) {
        core::AudioBatch batch{.source = core::Source::self, .started_at = 1.0, .ended_at = 2.0, .sample_rate = 16000};
        opened->cloud_router().queue_cloud_audio_local_fallback("live_self", dialog_id_, "live-refused", batch,
                                                                std::nullopt, MODEL, true);
        press("Да")(dialog);
    };
    PopupAnswers answers({live_call_fails_meanwhile});
    MainWindow& window = start_cloud_import();
    opened = &window;
    ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    EXPECT_EQ(window.live_controller().state().live_drain_failure_message,
              "Локальная транскрибация недоступна: Другая локальная модель уже подготавливается.");
    EXPECT_FALSE(utterances(dialog_id_).empty());
}

// Stop while the cloud holds every call: the import ends at once; the answers that come after
// find their turns gone and store nothing.
TEST_F(CloudImportRouting, StopWithCloudCallsInFlightEndsAtOnceAndLateAnswersAreDropped) {
    api_.set_fault("finish", {.count = -1, .stall = true});
    MainWindow& window = start_cloud_import();
    ASSERT_TRUE(wait_for([&] { return !window.state().cloud.cloud_media_turn_keys.empty() && api_.count("finish") > 0; }))
        << status();
    QTest::mouseClick(window.widgets().stop_button, Qt::LeftButton);
    EXPECT_EQ(status(), "Импорт остановлен");
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
    EXPECT_TRUE(window.state().cloud.cloud_media_turn_keys.empty());
    api_.clear_faults();
    api_.release_stalls();
    ASSERT_TRUE(wait_for([&] { return log_text().find("ignoring stale cloud media") != std::string::npos; }, 60'000));
    settle();
    EXPECT_TRUE(utterances(dialog_id_).empty());
    EXPECT_EQ(status(), "Импорт остановлен");
}

}  // namespace
}  // namespace tindrel::ui::testing
