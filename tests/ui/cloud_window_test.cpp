// The whole road of a user who records with cloud recognition: signed in through the browser
// against the fake identity provider, cloud processing chosen at the sign-in's question, a file
// imported and recognised by the fake cloud service with no local model ever loaded; and, when
// the service fails, one question, the local model loaded once and every turn recognised on this
// machine, the account still signed in.
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "cloud/cloud_config.h"
#include "cloud/cloud_test_support.h"
#include "media_fixtures.h"
#include "media_import_window.h"
#include "settings/settings_io.h"
#include "support/fake_cloud_api.h"
#include "support/fake_oidc_provider.h"
#include "support/scoped_env.h"
#include "ui/cloud/account_controller.h"
#include "ui/processing/model_load_controller.h"

namespace tindrel::ui::testing {
namespace {

using recognition::testing::media_set;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class CloudWindow : public MediaImportWindow {
protected:
    CloudWindow()
        : issuer_variable_(cloud::OIDC_ISSUER_VARIABLE, provider_.issuer()),
          api_variable_(cloud::API_BASE_URL_VARIABLE, api_.base_url()) {
        api_.set_token_validator([this](const std::string& token) { return provider_.is_valid_access_token(token); });
    }
    ~CloudWindow() override { browser_.join(); }

    // Signed in with the account button, "Да" to cloud processing.
    MainWindow& signed_in_window() {
        MainWindow& window = open_window_signing_in_with(browser_.opener());
        EXPECT_TRUE(wait_for([&] { return !window.operation_state().auth_in_progress(); }));
        {
            PopupAnswers answers({press("Да")});
            QTest::mouseClick(window.widgets().account_button, Qt::LeftButton);
            EXPECT_TRUE(wait_for([&] {
                return !window.operation_state().auth_in_progress() && answers.seen().size() == 1 &&
                       QApplication::activeModalWidget() == nullptr;
            }));
        }
        EXPECT_TRUE(window.account_controller().cloud_processing_active());
        return window;
    }

    // Recognize, "Файл", the file; no model question while the cloud recognises.
    static std::vector<PopupAction> cloud_file_answers() {
        return {choose_and_press(0, "OK"), choose_path(media_set().speech_mp3.string())};
    }

    std::vector<core::Utterance> imported_utterances() {
        const std::vector<core::DialogSummary> made = dialogs();
        EXPECT_EQ(made.size(), 1U);
        return made.empty() ? std::vector<core::Utterance>{} : utterances(made.front().id);
    }


    tindrel::testing::FakeOidcProvider provider_;
    tindrel::testing::FakeCloudApi api_;
    tindrel::testing::ScopedEnv issuer_variable_;
    tindrel::testing::ScopedEnv api_variable_;
    cloud::testing::FakeBrowser browser_{provider_};
};

TEST_F(CloudWindow, AFileIsRecognisedInTheCloudWithNoLocalModelLoaded) {
    MainWindow& window = signed_in_window();
    {
        PopupAnswers answers(cloud_file_answers());
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status() << "\n" << log_text();
        EXPECT_EQ(answers.seen().size(), 2U);
    }
    const std::vector<core::Utterance> stored = imported_utterances();
    ASSERT_FALSE(stored.empty());
    EXPECT_THAT(utterance_texts(stored), Each(StartsWith("chunk ")));
    expect_each_turn_stored_once(stored);
    EXPECT_TRUE(window.model_load_controller().preloaded_model_keys().empty());
    EXPECT_THAT(api_.created_dialogs(), Not(::testing::IsEmpty()));
}

TEST_F(CloudWindow, AFailingServiceAsksOnceAndTheFileIsRecognisedLocally) {
    MainWindow& window = signed_in_window();
    api_.set_fault("create_session", {.status = 503, .body = R"({"code":"SERVICE_UNAVAILABLE"})", .count = -1});
    {
        std::vector<PopupAction> actions = cloud_file_answers();
        actions.push_back(press("Да"));  // continue locally
        actions.push_back(press("Да"));  // load the local model
        PopupAnswers answers(std::move(actions));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status() << "\n" << log_text();
        ASSERT_EQ(answers.seen().size(), 4U);
        ASSERT_FALSE(answers.seen()[2].labels.empty());
        EXPECT_THAT(answers.seen()[2].labels.front(), StartsWith("Облачная обработка недоступна: "));
        EXPECT_THAT(answers.seen()[2].labels.front(), HasSubstr("Продолжить распознавание файла локально?"));
        ASSERT_FALSE(answers.seen()[3].labels.empty());
        EXPECT_THAT(answers.seen()[3].labels.front(), HasSubstr("модель «base»"));
    }
    const std::vector<core::Utterance> stored = imported_utterances();
    ASSERT_FALSE(stored.empty());
    EXPECT_THAT(utterance_texts(stored), Each(Not(StartsWith("chunk "))));
    expect_each_turn_stored_once(stored);
    // Local from now on, saved so; still signed in.
    EXPECT_FALSE(window.account_controller().cloud_processing_active());
    EXPECT_EQ(settings::load_processing_settings().location, "local");
    EXPECT_TRUE(window.account_controller().cloud_is_authenticated());
    EXPECT_EQ(text_of(window.widgets().account_button->text()), "👤");
}

}  // namespace
}  // namespace tindrel::ui::testing
