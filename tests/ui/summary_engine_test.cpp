// The window's summary engine over the real backends: the backend chosen from the settings (with
// a loopback Ollama service that answers or does not), the model download ahead of use with its
// Stop, and the confirmation before a download.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>

#include "core/logging.h"
#include "settings/summary_catalog.h"
#include "summaries/builtin_service.h"
#include "summaries/ollama_service.h"
#include "loopback_summary_peers.h"
#include "popup_answers.h"
#include "support/files.h"
#include "ui/processing/transport_controls.h"
#include "ui/summary/summary_engine.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An address nothing listens on: a port bound and closed again.
std::string silent_url() {
    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    server.stop();
    return "http://127.0.0.1:" + std::to_string(port);
}

class SummaryEngineTest : public WindowTest {
protected:
    std::unique_ptr<MainWindow> window_on(const std::string& ollama_url) {
        auto window = build_window();
        window->summary_engine().set_ollama_base_url(ollama_url);
        return window;
    }

    static settings::SummarySettings with_backend(const MainWindow& window, const char* backend) {
        settings::SummarySettings settings = window.state().settings.summary;
        settings.backend = backend;
        return settings;
    }

    static const summaries::SummaryBackend& engine_backend(const MainWindow& window) {
        return *window.state().summaries.summary_service->backend;
    }
};

// "ollama" stays while the service answers; with no service answering, applying stores the
// built-in backend and the next engine is the built-in one.
TEST_F(SummaryEngineTest, OllamaIsKeptOnlyWhileItsServiceAnswers) {
    LoopbackOllama ollama;
    {
        const auto window = window_on(ollama.url());
        window->summary_engine().apply_summary_settings(with_backend(*window, "ollama"));
        EXPECT_EQ(read_settings()["summary_backend"], "ollama");
        const auto* backend = dynamic_cast<const summaries::OllamaService*>(&engine_backend(*window));
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->base_url(), ollama.url());
        EXPECT_EQ(window->summary_engine().summary_backend_label("ollama"), "Ollama");
    }
    // No Ollama on its default endpoint either: at start the stored "ollama" becomes the built-in
    // backend, saved.
    const auto window = window_on(silent_url());
    EXPECT_EQ(read_settings()["summary_backend"], "builtin_gguf");
    EXPECT_NE(dynamic_cast<const summaries::BuiltinGgufSummaryService*>(&engine_backend(*window)), nullptr);
    window->summary_engine().apply_summary_settings(with_backend(*window, "ollama"));
    EXPECT_EQ(read_settings()["summary_backend"], "builtin_gguf");
    EXPECT_EQ(window->state().settings.summary.backend, "builtin_gguf");
    EXPECT_NE(dynamic_cast<const summaries::BuiltinGgufSummaryService*>(&engine_backend(*window)), nullptr);
}

// A download stopped while its request hangs leaves summary_model_loading at once; its late end
// shows nothing and changes nothing; the next download runs on a fresh pool and its success
// ends the download in the interface.
TEST_F(SummaryEngineTest, AStoppedDownloadEndsAtOnceAndItsLateOutcomeIsDropped) {
    LoopbackOllama ollama;
    ollama.hold_pulls(true);
    const auto window = window_on(ollama.url());
    SummaryEngine& engine = window->summary_engine();
    engine.apply_summary_settings(with_backend(*window, "ollama"));
    const settings::SummaryModelSpec& model = settings::summary_model_specs().front();
    const WindowWidgets& w = window->widgets();

    PopupAnswers no_popups;
    engine.begin_summary_model_pull(model.name);
    EXPECT_EQ(window->operation_state().ui_state(), operation::SUMMARY_MODEL_LOADING);
    EXPECT_EQ(text_of(w.status_label->text()), "Скачивание AI-модели: " + model.label);
    EXPECT_TRUE(w.stop_button->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ollama.pulls() == 1; }, 20000));

    QTest::mouseClick(w.stop_button, Qt::LeftButton);
    EXPECT_EQ(window->operation_state().ui_state(), operation::IDLE);
    EXPECT_EQ(text_of(w.status_label->text()), "Загрузка AI-модели остановлена; прогресс сохранён");
    EXPECT_EQ(text_of(w.summary_progress->format()), "Саммери: idle");

    // The abandoned request ends late; nothing of it reaches the interface.
    ollama.release();
    ollama.hold_pulls(false);
    engine.begin_summary_model_pull(model.name);
    EXPECT_EQ(window->operation_state().ui_state(), operation::SUMMARY_MODEL_LOADING);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->operation_state().ui_state() == operation::IDLE; }, 20000));
    EXPECT_EQ(text_of(w.status_label->text()), "AI-модель готова: " + model.label);
    EXPECT_EQ(text_of(w.summary_progress->format()), "Саммери: готово");
    EXPECT_EQ(w.summary_progress->value(), 100);
    // The abandoned pool is reaped once its work has ended.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            engine.finish_summary_ui();
            return engine.stopped_pool_count() == 0;
        },
        20000));
    settle();
    EXPECT_TRUE(no_popups.seen().empty());
    EXPECT_THAT(log_text(), Not(HasSubstr("summary model pull failed")));
}

// With a local GGUF file set no hub download is needed, and the confirmation says nothing of one;
// without it, a model not in the folder needs the download and the note says how it resumes.
TEST_F(SummaryEngineTest, TheConfirmationNamesTheDownloadOnlyWhenOneIsNeeded) {
    const auto window = window_on(silent_url());
    SummaryEngine& engine = window->summary_engine();
    const settings::SummaryModelSpec& model = settings::summary_model_specs().front();
    EXPECT_TRUE(engine.summary_hf_download_needed(model.name));
    {
        PopupAnswers answers({press("Нет")});
        EXPECT_FALSE(engine.confirm_summary_model_load(model.name));
        const std::string text = answers.only_message();
        EXPECT_THAT(text, HasSubstr("Будет загружена AI-модель «" + model.label + "» (" + model.parameters + ")."));
        EXPECT_THAT(text, HasSubstr("Backend: Встроенный GGUF / внешний файл."));
        EXPECT_THAT(text, HasSubstr("переключается с Xet на HTTP Range"));
        EXPECT_THAT(text, HasSubstr("Также можно скачать `.gguf` самостоятельно"));
        EXPECT_THAT(text, ::testing::EndsWith("\n\nСкачать сейчас?"));
    }
    const std::filesystem::path local = data_dir() / "own-model.gguf";
    tindrel::testing::write_file(local, "GGUF");
    settings::SummarySettings settings = window->state().settings.summary;
    settings.local_gguf_path = local.string();
    engine.apply_summary_settings(settings);
    EXPECT_FALSE(engine.summary_hf_download_needed(model.name));
    PopupAnswers answers({press("Да")});
    EXPECT_TRUE(engine.confirm_summary_model_load(model.name));
    EXPECT_THAT(answers.only_message(), Not(HasSubstr("Xet")));
}

}  // namespace
}  // namespace tindrel::ui::testing
