// After a cloud failure the user is asked once whether the interrupted work goes on locally; a
// summary runs in the cloud while cloud processing is active, and its failure makes that offer.
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>

#include "account_window.h"
#include "summaries/summary_constants.h"
#include "ui/processing/model_load_controller.h"
#include "ui/summary/summary_jobs.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Cases that decline leave the location at "cloud", so one signed-in window serves the whole
// table. The accepting call has to come last, because it turns the window local.
TEST_F(AccountWindow, TheOfferNamesTheFailureAndAnExhaustedAllowanceReloadsTheProfile) {
    struct Case {
        std::string code;
        std::string message;
        // In the table the code selects the wording. The three known allowance codes give the
        // "исчерпан" text and drop the message, even an empty one. An unlisted code such as
        // QUOTA_SOMETHING_ELSE, or no code, gives "недоступна" followed by the message.
        std::string question;
        bool profile_reloaded;
    };
    const std::string tail = "\n\nПродолжить транскрибацию локально?";
    const std::vector<Case> cases{
        {"MONTHLY_AUDIO_QUOTA_EXCEEDED", "Monthly audio quota exceeded", "Лимит облачной обработки исчерпан." + tail,
         true},
        {"REMOTE_CREDITS_EXHAUSTED", "No credits left", "Лимит облачной обработки исчерпан." + tail, true},
        {"MONTHLY_SUMMARY_TOKEN_QUOTA_EXCEEDED", "", "Лимит облачной обработки исчерпан." + tail, true},
        {"SERVICE_UNAVAILABLE", "Сервис перегружен", "Облачная обработка недоступна: Сервис перегружен" + tail, false},
        {"", "Cloud request failed", "Облачная обработка недоступна: Cloud request failed" + tail, false},
        {"QUOTA_SOMETHING_ELSE", "other limit", "Облачная обработка недоступна: other limit" + tail, false},
    };
    const auto window = signed_in_window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Six cases move the clock by 0.6 s in all, less than the five seconds a plain profile
        // request must wait, so a request counted below got past the throttle.
        clock_seconds += 0.1;  // well inside the profile's throttle
        const int profile_requests = api.count("me");
        bool accepted = true;
        // Copied out inside the block, because the checks run after the PopupAnswers object is
        // gone.
        std::vector<SeenPopup> seen;
        {
            PopupAnswers answers({press("Нет")});
            const CloudFailure failure{.code = c.code, .message = c.message, .status_code = std::nullopt};
            // The second argument is put into the question as it stands: "Продолжить " +
            // "транскрибацию" + " локально?", so it has to be in the accusative.
            accepted = account(*window).offer_local_processing(failure, "транскрибацию");
            seen = answers.seen();
        }
        EXPECT_FALSE(accepted);
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen.front().labels.front(), c.question);
        // A reload runs in the background, so the count is read only once loading has ended.
        // Without a reload the flag is already false and the wait returns at once.
        ASSERT_TRUE(wait_until([&] { return !window->state().cloud.cloud_profile_loading; }));
        EXPECT_EQ(api.count("me"), profile_requests + (c.profile_reloaded ? 1 : 0));
        // Declined, the location stays.
        EXPECT_EQ(window->state().settings.processing.location, "cloud");
    }
    PopupAnswers answers({press("Да")});
    const CloudFailure failure{.code = "X", .message = "down", .status_code = std::nullopt};
    EXPECT_TRUE(account(*window).offer_local_processing(failure, "транскрибацию"));
    EXPECT_EQ(window->state().settings.processing.location, "local");
    // The empty default makes a missing key fail here instead of passing for "local": the switch
    // has to be written to the settings, not only held in the window.
    EXPECT_EQ(read_settings().value("processing_location", ""), "local");
    EXPECT_FALSE(window->state().cloud.cloud_operation_active);
    EXPECT_EQ(status_text(*window), "Включена локальная обработка");
    EXPECT_FALSE(account(*window).cloud_processing_active());
}

// Both calls pass the same arguments and only the processing location differs, so ran going from 0
// to 1 and then staying at 1 shows the effect of the location alone.
TEST_F(AccountWindow, WithCloudProcessingTheModelGateLetsTheWorkStartAtOnce) {
    const auto window = signed_in_window();
    ASSERT_TRUE(account(*window).cloud_processing_active());
    int ran = 0;
    {
        // No question about a local model: the work goes to the cloud.
        PopupAnswers none;
        window->model_load_controller().ensure_model_loaded_then("live-записи", [&ran] { ++ran; }, "large-v3", true);
    }
    // Checked without waiting: in the cloud case the work has to have started already.
    EXPECT_EQ(ran, 1);
    // Local again: the gate asks for the model first.
    account(*window).set_processing_location("local");
    {
        PopupAnswers answers({press("Нет")});
        window->model_load_controller().ensure_model_loaded_then("live-записи", [&ran] { ++ran; }, "large-v3", true);
        EXPECT_EQ(answers.seen().size(), 1U);
    }
    // Declining the model question drops the callback, so the count is still the 1 from the cloud
    // call.
    EXPECT_EQ(ran, 1);
    window->close();
}

class AccountSummary : public AccountWindow {
protected:
    // Also true when no summary was started, so call it only after the click that starts one.
    bool summary_ended(MainWindow& window) {
        return wait_until([&] { return !window.state().summaries.summary_running; });
    }
};

// The stored version is put together from two sources: text, model, label, line count and
// completion time come from the service's answer, while the prompt version is not in that answer
// and has to be the application's own constant.
TEST_F(AccountSummary, WithCloudProcessingTheSummaryIsMadeInTheCloudAndStored) {
    const std::int64_t dialog = dialog_with_lines("Планёрка", {"Релиз переносим на 10 июня.", "Договорились."});
    api.set_summary_answer({{"text", "## Итоги\nРелиз 10 июня."},
                            {"model", "cloud-model"},
                            {"model_label", "Облако · cloud-model"},
                            {"source_utterance_count", 2},
                            {"completed_at", 1'800'000'000.0}});
    const auto window = signed_in_window();
    window->open_dialog_in_chat(dialog);
    // signed_in_window() has already waited for the sign-in's own profile request, so a rise from
    // this count belongs to the summary.
    const int profile_requests = api.count("me");
    const WindowWidgets& w = window->widgets();
    QTest::mouseClick(w.prepare_summary_button, Qt::LeftButton);
    // Read right after the click with no wait between, so the bar must get its cloud text while
    // the click is handled.
    EXPECT_EQ(text_of(w.summary_progress->format()), "Саммери: облачная обработка");
    ASSERT_TRUE(summary_ended(*window));
    settle();
    const std::vector<core::DialogSummaryResult> versions = repository().list_dialog_summaries(dialog);
    ASSERT_EQ(versions.size(), 1U);
    EXPECT_EQ(versions[0].model_name, "cloud-model");
    EXPECT_EQ(versions[0].model_label, "Облако · cloud-model");
    EXPECT_EQ(versions[0].prompt_version, summaries::SUMMARY_PROMPT_VERSION);
    EXPECT_EQ(versions[0].summary_text, "## Итоги\nРелиз 10 июня.");
    EXPECT_EQ(versions[0].source_utterance_count, 2);
    EXPECT_EQ(versions[0].completed_at, 1'800'000'000.0);
    EXPECT_EQ(api.count("summary"), 1);
    // The dialog went to the cloud under its own title.
    ASSERT_EQ(api.created_dialogs().size(), 1U);
    EXPECT_THAT(api.created_dialogs().front().dump(), HasSubstr("Планёрка"));
    EXPECT_EQ(status_text(*window), "Саммери готово");
    // The allowance shown follows the job at once, throttle or not.
    ASSERT_TRUE(wait_until([&] { return !window->state().cloud.cloud_profile_loading; }));
    // The test clock has not moved since the sign-in, so the one extra request can only come from
    // a reload that ignores the throttle.
    EXPECT_EQ(api.count("me"), profile_requests + 1);
    window->close();
}

TEST_F(AccountSummary, AFailedCloudSummaryOffersLocalAndOnYesStartsAgainLocally) {
    const std::int64_t dialog = dialog_with_lines("Планёрка", {"Релиз переносим на 10 июня."});
    api.set_fault("summary", {.status = 503,
                              .body = R"({"code":"SERVICE_UNAVAILABLE","message":"Сервис перегружен"})",
                              .count = -1});
    const auto window = signed_in_window();
    window->open_dialog_in_chat(dialog);
    // Both answers are queued before the click, because accepting the first popup leads straight
    // to the second: yes to going local, then no to the missing model.
    PopupAnswers answers({press("Да"), press("Нет")});
    QTest::mouseClick(window->widgets().prepare_summary_button, Qt::LeftButton);
    // Two popups seen is not enough, as the second may still be open; the modal check waits until
    // it is closed. The limit is given in seconds, here 120.
    ASSERT_TRUE(wait_until([&] { return answers.seen().size() == 2 && QApplication::activeModalWidget() == nullptr; },
                           120));
    settle();
    EXPECT_EQ(answers.seen()[0].labels.front(),
              "Облачная обработка недоступна: Сервис перегружен\n\nПродолжить подготовку саммери локально?");
    // The second start is local: it asks for the local model the summary would run on.
    EXPECT_THAT(answers.seen()[1].labels.front(), StartsWith("Модель для саммери не выбрана."));
    EXPECT_EQ(window->state().settings.processing.location, "local");
    // The cloud attempt failed and the local one stopped at the model question, so neither may
    // leave a stored version.
    EXPECT_TRUE(repository().list_dialog_summaries(dialog).empty());
    window->close();
}

}  // namespace
}  // namespace tindrel::ui::testing
