// The "Скачивание" tab in the real window over a real store and settings file: the export settings
// kept with their controls, the enabling of the controls, and both exports through Qt's folder
// chooser into real files that the formats' own readers read back.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>

#include <gmock/gmock.h>

#include "../exports/export_test_support.h"
#include "controller_context.h"
#include "popup_answers.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "ui/summary/export_panel.h"
#include "ui/summary/summary_panel.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tindrel::testing::files_in;
using tindrel::testing::reads_back_completely;

const std::vector<std::string> LINES{"Добрый день, начнём с бюджета.", "Бюджет <b>утверждён</b>, 5 000 ₽ & \"НДС\"",
                                     "=SUM(A1:A9) остаётся как сказано"};

// Writes past `bytes` into any file fail with EFBIG while it lives, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

class ExportPanelTest : public WindowTest {
protected:
    std::unique_ptr<MainWindow> shown_window() {
        auto window = build_window();
        show_at(*window, 1100, 700);
        QTest::mouseClick(window->widgets().download_tab_button, Qt::LeftButton);
        settle();
        return window;
    }

    std::int64_t dialog_with_lines(const std::string& title) { return WindowTest::dialog_with_lines(title, LINES); }

    std::int64_t version(std::int64_t dialog, const std::string& text) {
        return repository()
            .insert_dialog_summary(dialog, "model", "Модель", "v1", text, 3, 1'700'000'000.0, 1'700'000'100.0)
            .id;
    }

    // Ticks exactly `formats` among the boxes, one click each, as a user would.
    static void tick_only(const std::map<std::string, QCheckBox*>& boxes, const std::vector<std::string>& formats) {
        for (const auto& [id, box] : boxes) {
            const bool wanted = std::find(formats.begin(), formats.end(), id) != formats.end();
            // On the indicator: the box spans its share of the row, and only its indicator and
            // text take a click.
            if (box->isChecked() != wanted) QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        }
    }

    static void select_data(QComboBox* combo, const char* id) {
        combo->setCurrentIndex(combo->findData(QString::fromUtf8(id)));
    }

    tindrel::testing::TempDir out_;
};

// Each section saves its ticked formats in table order; unticking its last format turns its
// button off and saves nothing, so the last non-empty choice is what the settings file keeps.
TEST_F(ExportPanelTest, ASectionWithoutTickedFormatsDisablesItsButtonAndIsNotSaved) {
    const std::int64_t dialog = dialog_with_lines("Созвон");
    version(dialog, "Итоги");
    const auto window = shown_window();
    const WindowWidgets& w = window->widgets();
    struct Section {
        const std::map<std::string, QCheckBox*>& boxes;
        QPushButton* button;
        std::string key;
    };
    for (const Section& section :
         {Section{w.export_format_checkboxes, w.export_save_button, "export"},
          Section{w.summary_export_format_checkboxes, w.summary_export_save_button, "summary_export"}}) {
        SCOPED_TRACE(section.key);
        tick_only(section.boxes, {"docx", "txt"});
        EXPECT_TRUE(section.button->isEnabled());
        nlohmann::json saved = read_settings();
        EXPECT_EQ(saved[section.key + "_formats"], nlohmann::json::array({"txt", "docx"}));
        EXPECT_EQ(saved[section.key + "_format"], "txt");

        // Unticking DOCX saves TXT alone; unticking TXT then leaves nothing, which is not saved.
        tick_only(section.boxes, {});
        EXPECT_FALSE(section.button->isEnabled());
        EXPECT_EQ(read_settings()[section.key + "_formats"], nlohmann::json::array({"txt"}));

        tick_only(section.boxes, {"pdf"});
        EXPECT_TRUE(section.button->isEnabled());
        EXPECT_EQ(read_settings()[section.key + "_formats"], nlohmann::json::array({"pdf"}));
    }
    select_data(w.export_time_combo, "unix");
    select_data(w.export_speaker_combo, "source");
    const nlohmann::json saved = read_settings();
    EXPECT_EQ(saved["export_time_format"], "unix");
    EXPECT_EQ(saved["export_speaker_mode"], "source");

    // The next start shows what was saved.
    const auto next = shown_window();
    const WindowWidgets& n = next->widgets();
    EXPECT_EQ(next->export_panel().selected_export_formats(), std::vector<std::string>{"pdf"});
    EXPECT_EQ(next->export_panel().selected_summary_export_formats(), std::vector<std::string>{"pdf"});
    EXPECT_EQ(n.export_time_combo->currentData().toString(), QStringLiteral("unix"));
    EXPECT_EQ(n.export_speaker_combo->currentData().toString(), QStringLiteral("source"));
}

// TXT, PDF and DOCX ticked: one export writes three files that share one time stamp, every line
// there as said, listed in table order.
TEST_F(ExportPanelTest, OneChatExportWritesEveryTickedFormatWithOneTimeStamp) {
    dialog_with_lines("Созвон <script> с заказчиком");
    const auto window = shown_window();
    const WindowWidgets& w = window->widgets();
    EXPECT_EQ(text_of(w.export_dialog_label->text()), "Диалог: Созвон <script> с заказчиком");
    EXPECT_EQ(w.export_dialog_label->textFormat(), Qt::PlainText);
    tick_only(w.export_format_checkboxes, {"docx", "pdf", "txt"});
    select_data(w.export_time_combo, "none");
    select_data(w.export_speaker_combo, "none");
    {
        PopupAnswers answers({choose_path(out_.path().string()), press("OK")});
        QTest::mouseClick(w.export_save_button, Qt::LeftButton);
        ASSERT_EQ(answers.seen().size(), 2U);
        EXPECT_EQ(answers.seen()[0].title, "Куда сохранить чат");
        const std::vector<std::string> files = files_in(out_.path());
        ASSERT_EQ(files.size(), 3U);
        const std::filesystem::path txt = out_.path() / files[2];
        ASSERT_EQ(txt.extension(), ".txt");
        const std::string stem = txt.stem().string();
        EXPECT_THAT(files, ElementsAre(stem + ".docx", stem + ".pdf", stem + ".txt"));
        EXPECT_EQ(answers.seen()[1].labels.back(),
                  "Диалог сохранён.\nФайлы:\n" + stem + ".txt\n" + stem + ".pdf\n" + stem + ".docx");
        for (const char* format : {"txt", "pdf", "docx"}) {
            EXPECT_TRUE(reads_back_completely(format, out_.path() / (stem + "." + format), LINES)) << format;
        }
    }
    EXPECT_EQ(text_of(w.status_label->text()), "Диалог сохранён: 3 файл(ов)");

    // A second export never overwrites: three more files beside the first three.
    {
        PopupAnswers answers({choose_path(out_.path().string()), press("OK")});
        QTest::mouseClick(w.export_save_button, Qt::LeftButton);
    }
    EXPECT_EQ(files_in(out_.path()).size(), 6U);
}

// A format that fails (the folder fills up during the PDF) ends the export with the warning; the
// TXT written before it stays, no partial PDF is left and nothing after it is tried.
TEST_F(ExportPanelTest, AFailingFormatKeepsTheFilesWrittenBeforeIt) {
    dialog_with_lines("Созвон");
    const auto window = shown_window();
    const WindowWidgets& w = window->widgets();
    tick_only(w.export_format_checkboxes, {"txt", "pdf", "docx"});
    std::string warning;
    {
        PopupAnswers answers({choose_path(out_.path().string()), press("OK")});
        {
            const FileSizeLimit full(4096);
            QTest::mouseClick(w.export_save_button, Qt::LeftButton);
        }
        warning = answers.seen().size() == 2U ? answers.seen()[1].labels.back() : std::string();
    }
    EXPECT_THAT(warning, StartsWith("Не удалось экспортировать диалог:\n"));
    const std::vector<std::string> files = files_in(out_.path());
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(std::filesystem::path(files[0]).extension(), ".txt");
    EXPECT_THAT(log_text(), HasSubstr("chat export failed dialog_id="));
}

// During a speech or summary model download the exports stay open; during recording or a summary
// job the controls are off and a direct call is refused with the state message.
TEST_F(ExportPanelTest, ExportsStayOpenDuringDownloadsAndAreRefusedDuringOtherWork) {
    const std::int64_t dialog = dialog_with_lines("Созвон");
    version(dialog, "Итоги");
    const auto window = shown_window();
    const WindowWidgets& w = window->widgets();
    tick_only(w.export_format_checkboxes, {"txt"});
    tick_only(w.summary_export_format_checkboxes, {"md"});
    struct Case {
        const char* name;
        std::function<void(ControllerContext&)> enter;
        bool open;
    };
    const std::vector<Case> cases{
        {"speech model download",
         [](ControllerContext& c) {
             c.model_load.model_loading = true;
             c.model_load.active_model_download_job_id = "job";
         },
         true},
        {"summary model download", [](ControllerContext& c) { c.summaries.summary_model_loading = true; }, true},
        {"speech model load", [](ControllerContext& c) { c.model_load.model_loading = true; }, false},
        {"summary job", [](ControllerContext& c) { c.summaries.summary_running = true; }, false},
        {"recording", [](ControllerContext& c) { c.live.listening = true; }, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ControllerContext controller(*window);
        test.enter(controller);
        ExportPanel panel(controller.context, controller.operation, w,
                          ExportPeers{.edit_guard = window->chat_panel(),
                                      .reload = *window,
                                      .dialogs = window->dialog_list_panel(),
                                      .summaries = window->summary_panel(),
                                      .folders = *window});
        panel.refresh_export_controls(controller.operation.allows_exports());
        EXPECT_EQ(w.export_save_button->isEnabled(), test.open);
        EXPECT_EQ(w.summary_export_save_button->isEnabled(), test.open);
        EXPECT_EQ(w.export_time_combo->isEnabled(), test.open);
        EXPECT_EQ(w.summary_export_format_checkboxes.at("md")->isEnabled(), test.open);
        tindrel::testing::TempDir folder;
        if (test.open) {
            PopupAnswers answers({choose_path(folder.path().string()), press("OK")});
            panel.export_active_summary();
            EXPECT_EQ(files_in(folder.path()).size(), 1U);
        } else {
            {
                PopupAnswers chat({press("OK")});
                panel.export_active_dialog();
                EXPECT_EQ(chat.only_message(), "Остановите текущую операцию перед экспортом диалога.");
            }
            PopupAnswers summary({press("OK")});
            panel.export_active_summary();
            EXPECT_EQ(summary.only_message(), "Остановите текущую операцию перед экспортом саммери.");
        }
    }
}

// The summary export: the label names the dialog and version, an open edit is settled first and
// the stored text is what is written; the refusals come in their order; cancelling the chooser
// writes nothing and says nothing.
TEST_F(ExportPanelTest, TheSummaryExportWritesTheStoredVersionAfterSettlingTheEdit) {
    const std::int64_t empty_dialog = repository().create_dialog("Пустой").id;
    const std::int64_t dialog = dialog_with_lines("Планёрка");
    const std::int64_t id = version(dialog, "## Решения\nБюджет утверждён");
    const auto window = shown_window();
    window->open_dialog_in_chat(dialog);
    const WindowWidgets& w = window->widgets();
    tick_only(w.summary_export_format_checkboxes, {"txt"});
    EXPECT_EQ(text_of(w.summary_export_dialog_label->text()), "Саммери: Планёрка · версия #" + std::to_string(id));

    {
        PopupAnswers answers({press_escape()});
        QTest::mouseClick(w.summary_export_save_button, Qt::LeftButton);
        EXPECT_EQ(answers.seen().size(), 1U);
    }
    EXPECT_TRUE(files_in(out_.path()).empty());

    QTest::mouseClick(w.summary_tab_button, Qt::LeftButton);
    QTest::mouseClick(w.summary_edit_button, Qt::LeftButton);
    w.summary_text->moveCursor(QTextCursor::End);
    w.summary_text->insertPlainText(QStringLiteral(" несохранённая правка"));
    {
        PopupAnswers answers({press("Не сохранять"), choose_path(out_.path().string()), press("OK")});
        window->export_panel().export_active_summary();
        ASSERT_EQ(answers.seen().size(), 3U);
        EXPECT_EQ(answers.seen()[1].title, "Куда сохранить саммери");
    }
    EXPECT_FALSE(window->chat_panel().edit_open());
    const std::vector<std::string> files = files_in(out_.path());
    ASSERT_EQ(files.size(), 1U);
    EXPECT_THAT(files[0], StartsWith("Планёрка_Саммери"));
    EXPECT_TRUE(reads_back_completely("txt", out_.path() / files[0], {"## Решения", "Бюджет утверждён"}));
    EXPECT_THAT(tindrel::testing::read_file(out_.path() / files[0]), ::testing::Not(HasSubstr("правка")));
    EXPECT_EQ(text_of(w.status_label->text()), "Саммери сохранено: 1 файл(ов)");

    // No ticked format comes first; then, with a format, a dialog without versions is refused
    // before the settings are saved.
    tick_only(w.summary_export_format_checkboxes, {});
    {
        PopupAnswers answers({press("OK")});
        window->export_panel().export_active_summary();
        EXPECT_EQ(answers.only_message(), "Выберите хотя бы один формат для экспорта саммери.");
    }
    window->open_dialog_in_chat(empty_dialog);
    EXPECT_EQ(text_of(w.summary_export_dialog_label->text()), "Выберите сохранённую версию саммери");
    EXPECT_FALSE(w.summary_export_save_button->isEnabled());
    const QSignalBlocker blocker(w.summary_export_format_checkboxes.at("csv"));
    w.summary_export_format_checkboxes.at("csv")->setChecked(true);
    {
        PopupAnswers answers({press("OK")});
        window->export_panel().export_active_summary();
        EXPECT_EQ(answers.only_message(), "Выберите сохранённую версию саммери.");
    }
    EXPECT_EQ(read_settings()["summary_export_formats"], nlohmann::json::array({"txt"}));
}

}  // namespace
}  // namespace tindrel::ui::testing
