// Summary jobs in the real window through the real engine and backends: a loopback
// OpenAI-compatible API (grounded answers, a call held open for Stop) and a loopback Ollama
// service that stops answering; the stored versions read back from the real store.
#include <string>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gmock/gmock.h>

#include "loopback_summary_peers.h"
#include "popup_answers.h"
#include "settings/summary_catalog.h"
#include "summaries/model_fit.h"
#include "summaries/ollama_service.h"
#include "summaries/summary_constants.h"
#include "support/hub_environment.h"
#include "ui/processing/model_load_controller.h"
#include "ui/summary/summary_engine.h"
#include "ui/summary/summary_jobs.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;

constexpr int WAIT_MS = 30000;

// A fact the first line bears out, as the model would extract it.
const std::string GROUNDED_ANSWER =
    R"({"facts":[{"type":"decision","text":"Релиз 10 июня","owner":null,"deadline":null,)"
    R"("evidence":[{"utterance_id":"u000001","quote":"Решили: релиз 10 июня"}]}]})";

class SummaryJobsTest : public WindowTest {
protected:
    SummaryJobsTest() { api_.set_answer(GROUNDED_ANSWER); }

    std::int64_t dialog_with_lines(const std::string& title) {
        return WindowTest::dialog_with_lines(title, {"Решили: релиз 10 июня.", "Хорошо, я подготовлю план миграции."});
    }

    // The window on the API backend of the loopback server; `key` empty: no key given.
    std::unique_ptr<MainWindow> api_window(const std::string& key = "sk-test") {
        auto window = build_window();
        show_at(*window, 1100, 700);
        settings::SummarySettings settings = window->state().settings.summary;
        settings.backend = "api";
        settings.api_provider = "openai";
        settings::SummaryApiProfileMap profiles = *settings.normalized().api_profiles;
        for (auto& [provider, profile] : profiles) {
            if (provider != "openai") continue;
            profile.base_url = api_.base();
            profile.model = "test-model";
        }
        settings.api_profiles = profiles;
        window->summary_engine().apply_summary_settings(settings.with_api_key("openai", key));
        return window;
    }

    static bool wait_idle(MainWindow& window) {
        return QTest::qWaitFor([&] { return window.operation_state().idle(); }, WAIT_MS);
    }

    static std::string status(const MainWindow& window) { return text_of(window.widgets().status_label->text()); }

    tindrel::testing::HubEnvironment no_proxies_;
    LoopbackSummaryApi api_;
};

// A job runs on the pool with progress, is stored as a new version with the prompt version, the
// model's name and label and the source count, and the tab shows it; while it runs Prepare is off
// and a direct start is refused.
TEST_F(SummaryJobsTest, AJobIsStoredAsANewVersionAndShown) {
    const std::int64_t dialog = dialog_with_lines("Планёрка");
    api_.hold_calls(true);
    const auto window = api_window();
    window->open_dialog_in_chat(dialog);
    const WindowWidgets& w = window->widgets();
    ASSERT_TRUE(w.prepare_summary_button->isEnabled());

    QTest::mouseClick(w.prepare_summary_button, Qt::LeftButton);
    EXPECT_EQ(window->operation_state().ui_state(), operation::SUMMARY_RUNNING);
    EXPECT_EQ(text_of(w.summary_text->toPlainText()), "Готовлю саммери...");
    EXPECT_FALSE(w.prepare_summary_button->isEnabled());
    EXPECT_FALSE(w.summary_version_combo->isEnabled());
    {
        PopupAnswers answers({press("OK")});
        window->summary_jobs().prepare_dialog_summary();
        EXPECT_EQ(answers.only_message(), "Остановите текущую операцию перед подготовкой саммери.");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return api_.calls() == 1; }, WAIT_MS));
    api_.release();
    ASSERT_TRUE(wait_idle(*window));

    const std::vector<core::DialogSummaryResult> versions = repository().list_dialog_summaries(dialog);
    ASSERT_EQ(versions.size(), 1U);
    EXPECT_EQ(versions[0].prompt_version, summaries::SUMMARY_PROMPT_VERSION);
    EXPECT_EQ(versions[0].model_name, "openai:test-model");
    EXPECT_THAT(versions[0].model_label, HasSubstr("API · "));
    EXPECT_EQ(versions[0].source_utterance_count, 2);
    EXPECT_THAT(versions[0].summary_text, HasSubstr("Релиз 10 июня"));
    EXPECT_LE(versions[0].created_at, versions[0].completed_at);
    EXPECT_EQ(status(*window), "Саммери готово");
    EXPECT_EQ(text_of(w.summary_progress->format()), "Саммери: готово");
    EXPECT_EQ(w.tabs->currentIndex(), SUMMARY_TAB_INDEX);
    EXPECT_EQ(w.summary_version_combo->currentData().toLongLong(), versions[0].id);
    EXPECT_EQ(text_of(w.summary_text->toPlainText()), versions[0].summary_text);
}

// A job that ends after the user opened another dialog is stored, but the open dialog's version
// list and the tab stay as they are.
TEST_F(SummaryJobsTest, AJobOfADialogTheUserLeftIsStoredWithoutChangingTheView) {
    const std::int64_t first = dialog_with_lines("Первый");
    const std::int64_t second = dialog_with_lines("Второй");
    api_.hold_calls(true);
    const auto window = api_window();
    window->open_dialog_in_chat(first);
    const WindowWidgets& w = window->widgets();
    const int tab = w.tabs->currentIndex();
    window->summary_jobs().prepare_dialog_summary();
    ASSERT_TRUE(QTest::qWaitFor([&] { return api_.calls() == 1; }, WAIT_MS));
    window->open_dialog_in_chat(second);
    api_.release();
    ASSERT_TRUE(wait_idle(*window));
    EXPECT_EQ(repository().list_dialog_summaries(first).size(), 1U);
    EXPECT_EQ(w.tabs->currentIndex(), tab);
    EXPECT_EQ(text_of(w.summary_version_combo->currentText()), "Саммери ещё не подготовлено");
}

// Stop ends the job at once, while its call still hangs; the stopped job's late outcome is not
// stored and does not end the next job, which stores its own version.
TEST_F(SummaryJobsTest, AStoppedJobsLateOutcomeIsDroppedAndTheNextJobRuns) {
    const std::int64_t dialog = dialog_with_lines("Планёрка");
    api_.hold_calls(true);
    const auto window = api_window();
    window->open_dialog_in_chat(dialog);
    const WindowWidgets& w = window->widgets();
    PopupAnswers no_popups;
    window->summary_jobs().prepare_dialog_summary();
    ASSERT_TRUE(QTest::qWaitFor([&] { return api_.calls() == 1; }, WAIT_MS));
    const std::string stopped = *window->state().summaries.summary_job_id;

    QTest::mouseClick(w.stop_button, Qt::LeftButton);
    EXPECT_EQ(window->operation_state().ui_state(), operation::IDLE);
    EXPECT_EQ(status(*window), "Саммери остановлено");
    EXPECT_EQ(text_of(w.summary_text->toPlainText()), "Саммери остановлено.");
    EXPECT_EQ(text_of(w.summary_progress->format()), "Саммери: idle");
    EXPECT_EQ(window->state().summaries.stopped_summary_job_ids, std::vector<std::string>{stopped});

    // The held call still runs on the abandoned pool; the next job runs on a fresh one.
    window->summary_jobs().prepare_dialog_summary();
    ASSERT_TRUE(QTest::qWaitFor([&] { return api_.calls() == 2; }, WAIT_MS));
    EXPECT_EQ(window->operation_state().ui_state(), operation::SUMMARY_RUNNING);
    api_.release();
    ASSERT_TRUE(wait_idle(*window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->summary_engine().stopped_pool_count() == 0; }, WAIT_MS));
    settle();
    EXPECT_EQ(repository().list_dialog_summaries(dialog).size(), 1U);
    EXPECT_EQ(status(*window), "Саммери готово");
    EXPECT_TRUE(no_popups.seen().empty());
}

// The checks before a job, in their order, each with its text; none shows any progress.
TEST_F(SummaryJobsTest, TheStartsChecksRefuseInTheirOrder) {
    const std::int64_t empty = repository().create_dialog("Пустой").id;
    const std::int64_t dialog = dialog_with_lines("Планёрка");
    const auto window = api_window("");
    const WindowWidgets& w = window->widgets();
    struct Case {
        const char* name;
        std::optional<std::int64_t> open;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no dialog", std::nullopt, "Выберите диалог для саммери."},
        {"no lines", empty, "В выбранном диалоге пока нет фраз."},
        {"no key", dialog, "Укажите API key для " + settings::summary_api_provider_by_id("openai").label +
                               " в настройках."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        window->open_dialog_in_chat(test.open);
        PopupAnswers answers({press("OK")});
        window->summary_jobs().prepare_dialog_summary();
        EXPECT_EQ(answers.only_message(), test.message);
        EXPECT_EQ(text_of(w.summary_progress->format()), "Саммери: idle");
        EXPECT_TRUE(window->operation_state().idle());
    }
    EXPECT_EQ(api_.calls(), 0);
}

// Ollama stops answering during a job: the window switches to the built-in backend, says so, and
// the setting is stored.
TEST_F(SummaryJobsTest, OllamaThatStopsAnsweringSwitchesTheWindowToTheBuiltInBackend) {
    LoopbackOllama ollama;
    const settings::SummaryModelSpec& model = settings::summary_model_specs().front();
    ollama.set_models(R"([{"name":")" + summaries::summary_model_ollama_tag(model.name) + R"("}])");
    ollama.stop_answering_after_listing();
    const std::int64_t dialog = dialog_with_lines("Планёрка");
    auto window = build_window();
    window->summary_engine().set_ollama_base_url(ollama.url());
    settings::SummarySettings settings = window->state().settings.summary;
    settings.backend = "ollama";
    settings.model_name = model.name;
    window->summary_engine().apply_summary_settings(settings);
    ASSERT_EQ(window->state().settings.summary.backend, "ollama");
    window->open_dialog_in_chat(dialog);

    const summaries::SummaryHardwareEstimate estimate =
        summaries::estimate_summary_hardware(model.name, settings.device_mode, settings.device_index,
                                             window->model_load_controller().whisper_runtime().label,
                                             settings.context_tokens);
    if (estimate.blocked) GTEST_SKIP() << "this machine cannot run the lightest model";
    std::vector<PopupAction> actions;
    if (estimate.warning) actions.push_back(press("Да"));
    actions.push_back(press("OK"));
    PopupAnswers answers(std::move(actions));
    window->summary_jobs().prepare_dialog_summary();
    ASSERT_TRUE(wait_idle(*window));
    settle();
    ASSERT_FALSE(answers.seen().empty());
    EXPECT_EQ(answers.seen().back().labels.back(),
              "Ollama не отвечает. Приложение переключилось на встроенный GGUF backend.\nПовторите подготовку "
              "саммери.");
    EXPECT_EQ(status(*window), "Ошибка саммери");
    EXPECT_EQ(read_settings()["summary_backend"], "builtin_gguf");
    EXPECT_TRUE(repository().list_dialog_summaries(dialog).empty());
}

// The stopped ids keep the order they were stopped in; past 50 only the 25 newest stay.
TEST(StoppedSummaryJobs, PastTheirBoundOnlyTheNewestStayInOrder) {
    const struct {
        int stops;
        std::size_t kept;
        int first_kept;
    } cases[] = {{1, 1, 0}, {50, 50, 0}, {51, 25, 26}, {76, 50, 26}, {77, 25, 52}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stops);
        std::vector<std::string> ids;
        for (int i = 0; i < c.stops; ++i) remember_stopped_summary_job(ids, "job" + std::to_string(i));
        ASSERT_EQ(ids.size(), c.kept);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(ids[i], "job" + std::to_string(c.first_kept + static_cast<int>(i)));
        }
    }
}

}  // namespace
}  // namespace tindrel::ui::testing
