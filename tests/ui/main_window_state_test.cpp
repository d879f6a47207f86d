// Building the main window over a real database and settings file: the settings records, the
// interface language, the services it makes and the initial value of its state.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/worker_policy.h"
#include "settings/settings_records.h"
#include "ui/processing/model_load_controller.h"
#include "ui/internal/eliding_label.h"
#include "ui/processing/processing_pipeline.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using MainWindowState = WindowTest;

// No write_settings call comes before build_window, so everything checked below comes from
// defaults. The settings are compared with normalized defaults, so a default value that
// normalized() alters still has to match in its altered form.
TEST_F(MainWindowState, AFirstStartTakesTheDefaultSettingsAndTheInitialState) {
    const auto window = build_window();
    const WindowState& state = window->state();

    EXPECT_EQ(state.settings.transcription, settings::TranscriptionSettings{}.normalized());
    EXPECT_EQ(state.settings.chat_export, settings::ChatExportSettings{}.normalized());
    EXPECT_EQ(state.settings.summary_export, settings::SummaryExportSettings{}.normalized());
    EXPECT_EQ(state.settings.model_download, settings::ModelDownloadSettings{}.normalized());
    EXPECT_EQ(state.settings.summary, settings::SummarySettings{}.normalized());
    EXPECT_EQ(state.settings.ui, settings::UiSettings{}.normalized());
    EXPECT_EQ(state.settings.processing, settings::ProcessingSettings{}.normalized());
    // The locale "C" gives Russian, the language the texts are written in.
    EXPECT_EQ(window->translator().language(), "ru");
    EXPECT_EQ(text_of(window->windowTitle()), "Tindrel");
    EXPECT_EQ(window->width(), 900);
    EXPECT_EQ(window->height(), 720);

    const ShellState& shell = state.shell;
    EXPECT_FALSE(shell.closing.load());
    EXPECT_FALSE(window->dialog_list_panel().active_dialog_id().has_value());
    EXPECT_FALSE(window->dialog_list_panel().loading_dialogs());
    EXPECT_TRUE(window->chat_panel().transcript().utterances.empty());
    EXPECT_EQ(window->chat_panel().chat_search_index(), -1);
    EXPECT_FALSE(window->chat_panel().edit_open());
    EXPECT_EQ(window->operation_state().ui_state(), "idle");
    EXPECT_EQ(shell.previous_tab_index, 0);
    EXPECT_FALSE(shell.applying_theme);
    EXPECT_FALSE(shell.restoring_sidebar_width);
    EXPECT_EQ(shell.desired_sidebar_width, 300);

    // The three pools, their threads started only when work arrives: on the cloud pool the
    // restore of a saved sign-in at start.
    const std::vector<std::tuple<const TaskPool*, std::string, int, int>> pools{
        {state.summaries.summary_executor.get(), "tindrel-summary", 1, 0},
        {state.cloud.cloud_executor.get(), "tindrel-cloud", 4, 1},
        {&window->model_load_controller().model_install_executor(), "parakeet-install", 1, 0},
    };
    // Each row gives the expected name prefix, thread limit and number of threads already started.
    // The null check is an ASSERT because the lines after it dereference the pool. The started
    // count is exact: the cloud pool may hold four threads but must have started one, while the
    // other two must have started none.
    for (const auto& [pool, prefix, threads, started] : pools) {
        ASSERT_NE(pool, nullptr) << prefix;
        EXPECT_EQ(pool->thread_name_prefix(), prefix);
        EXPECT_EQ(pool->thread_count(), threads) << prefix;
        EXPECT_EQ(pool->started_threads(), started) << prefix;
    }

    const ModelLoadController& model_load = window->model_load_controller();
    EXPECT_EQ(model_load.whisper_runtime_model(), "turbo");
    // The size is checked first so that "turbo" is known to be the sole entry once at() finds it.
    // If the one entry had another key, at() would throw and the test would fail there.
    ASSERT_EQ(model_load.whisper_runtime_by_model().size(), 1U);
    EXPECT_EQ(model_load.whisper_runtime_by_model().at("turbo"), model_load.whisper_runtime());
    // The label and tool tip are compared with the controller's own runtime instead of fixed
    // texts, so the check does not depend on which runtime this machine gives. The next test fixes
    // the device to the CPU and can therefore name the reason literally.
    EXPECT_EQ(text_of(window->widgets().runtime_label->text()), model_load.whisper_runtime().label);
    EXPECT_EQ(text_of(window->widgets().runtime_label->toolTip()), model_load.whisper_runtime().reason);
    EXPECT_FALSE(model_load.model_download_service().busy());
    EXPECT_FALSE(model_load.model_download_service().worker_pid().has_value());
    EXPECT_FALSE(state.model_load.model_loading);
    EXPECT_EQ(model_load.model_load_generation(), 0);
    EXPECT_FALSE(model_load.model_load_active_generation().has_value());
    EXPECT_TRUE(model_load.preloaded_model_keys().empty());
    // No recognition service is made before a model is loaded.
    EXPECT_EQ(model_load.transcription_service(), nullptr);

    EXPECT_EQ(state.live.live_session->state(), audio::LiveSessionState::idle);
    EXPECT_EQ(state.live.live_scheduler, nullptr);
    EXPECT_FALSE(state.live.listening);
    EXPECT_FALSE(state.live.live_capture_stop_thread.has_value());

    const MediaImportState& media = state.media_import;
    EXPECT_FALSE(media.importing_media);
    EXPECT_EQ(media.media_import_adaptive_limit, 1);
    EXPECT_EQ(media.media_import_last_stable_worker_limit, 1);
    EXPECT_EQ(media.media_import_max_reached_workers, 1);
    EXPECT_EQ(media.media_import_warmed_turn_slots, 0);

    // empty() is also true for a JSON null, so is_object() is needed to tell an empty profile
    // object from no value.
    EXPECT_TRUE(state.cloud.cloud_profile.is_object() && state.cloud.cloud_profile.empty());
    EXPECT_EQ(state.cloud.auth_generation, 0);
    EXPECT_EQ(window->processing_pipeline().jobs().terminal_processing_jobs.size(), 0U);
    EXPECT_TRUE(window->processing_pipeline().jobs().processing_jobs.empty());
}

TEST_F(MainWindowState, TheSettingsFileChoosesModelsLanguageWidthAndExportControls) {
    // The file has to be written before the window is built, since the checks read the state
    // straight after construction. Width 640, language "en" and live model "small" differ from the
    // first-start values 300, "ru" and "turbo", so ignoring the file would fail the test.
    write_settings({{"model_size", "parakeet"},
                    {"live_model_size", "small"},
                    {"device_mode", "cpu"},
                    {"worker_limit", 4},
                    {"dialog_sidebar_width", 640},
                    {"language_mode", "en"},
                    {"export_formats", {"md", "pdf"}},
                    {"export_time_format", "unix"},
                    {"export_speaker_mode", "none"},
                    {"summary_export_formats", {"docx"}}});
    const auto window = build_window();
    const WindowState& state = window->state();
    const WindowWidgets& widgets = window->widgets();

    EXPECT_EQ(window->translator().language(), "en");
    EXPECT_EQ(state.shell.desired_sidebar_width, 640);
    // The live model's runtime is the one shown; the import's workers follow the file model.
    EXPECT_EQ(window->model_load_controller().whisper_runtime_model(), "small");
    // With device_mode "cpu" the reason no longer depends on the hardware, so it can be compared
    // as a literal text.
    EXPECT_EQ(window->model_load_controller().whisper_runtime().reason, "CPU selected in settings");
    // The expected count comes from the same core function, called with the file's values, so the
    // check is about which arguments the window uses: "parakeet" and not the live model "small",
    // with the device "cpu" and the limit 4.
    EXPECT_EQ(state.media_import.media_import_max_inflight_turns,
              core::transcription_worker_count("parakeet", "cpu", 4));
    EXPECT_EQ(text_of(widgets.model_combo->currentText()), "parakeet");
    EXPECT_EQ(widgets.model_combo->count(), 7);
    // For a child widget isHidden() tells whether it was itself hidden, whereas isVisible() would
    // also be false just because its window is not on screen. The combo is still filled and set to
    // the chosen model although it is hidden.
    EXPECT_TRUE(widgets.model_combo->isHidden());

    const std::vector<std::pair<std::string, bool>> chat_formats{
        {"txt", false}, {"md", true}, {"html", false}, {"csv", false}, {"pdf", true}, {"docx", false}};
    // Chat and summary formats are checked in one pass because their lists do not overlap: "md"
    // must be ticked for the chat and clear for the summary, "docx" the other way round. Controls
    // wired to the wrong list would fail on both.
    for (const auto& [format, ticked] : chat_formats) {
        EXPECT_EQ(widgets.export_format_checkboxes.at(format)->isChecked(), ticked) << format;
        EXPECT_EQ(widgets.summary_export_format_checkboxes.at(format)->isChecked(), format == "docx")
            << format;
    }
    // The item's data is compared, not its text, because the text changes with the interface
    // language while the data holds the value used in the settings file.
    EXPECT_EQ(text_of(widgets.export_time_combo->currentData().toString()), "unix");
    EXPECT_EQ(text_of(widgets.export_speaker_combo->currentData().toString()), "none");
}

// The built tree is translated once: labels, buttons, placeholders, formats, combo items (their
// data untouched), tab titles and table headers; Russian leaves every text as written.
TEST_F(MainWindowState, TheWidgetTreeShowsTheInterfaceLanguage) {
    using Text = std::function<QString(const MainWindow&)>;
    // The label is found by its object name. findChild returns null when nothing matches, and the
    // result is dereferenced at once, so renaming the label in the panel means changing it here
    // too.
    const auto title = [](const MainWindow& w) {
        return w.widgets().dialog_panel->findChild<QLabel*>("sectionTitle")->text();
    };
    const auto button = [](const MainWindow& w) { return w.widgets().new_dialog_button->text(); };
    const auto status = [](const MainWindow& w) { return w.widgets().status_label->text(); };
    const auto placeholder = [](const MainWindow& w) {
        return w.widgets().chat_search_input->placeholderText();
    };
    const auto meter = [](const MainWindow& w) { return w.widgets().input_meter->format(); };
    // Index 3 is the item whose data is checked as "none" at the end of the test, so both places
    // must change if the items are reordered.
    const auto combo_item = [](const MainWindow& w) { return w.widgets().export_speaker_combo->itemText(3); };
    const auto tab_title = [](const MainWindow& w) { return w.widgets().tabs->tabText(0); };
    const auto header = [](const MainWindow& w) {
        return w.widgets().speakers_table->horizontalHeaderItem(1)->text();
    };
    // Each row holds a name for failure messages, a reader of the widget's text, the Russian
    // source and the English text. An empty English text means the expectation is looked up at run
    // time: for "Поиск в чате" it becomes english.text("Поиск в чате").
    const std::vector<std::tuple<std::string, Text, std::string, std::string>> cases{
        {"section title", title, "Диалоги", "Dialogs"},
        {"button", button, "Новый", "New"},
        {"status line", status, "Ожидание", "Idle"},
        {"placeholder", placeholder, "Поиск в чате", ""},
        {"meter format", meter, "Вход: ожидание", "Input: idle"},
        {"combo item", combo_item, "Не добавлять", ""},
        {"tab title", tab_title, "Чат", "Chat"},
        {"table header", header, "Имя", "Name"},
    };
    // The language is taken from the settings file when the window is built, so each round writes
    // the file first and then makes a new window.
    for (const std::string language : {"ru", "en"}) {
        write_settings({{"language_mode", language}});
        const auto window = build_window();
        const i18n::InterfaceTranslator english("en");
        for (const auto& [what, text, russian, expected_english] : cases) {
            SCOPED_TRACE(language + ": " + what);
            const std::string expected = language == "ru"           ? russian
                                         : expected_english.empty() ? english.text(russian)
                                                                    : expected_english;
            // Guards the comparison below against passing for nothing. In English, a lookup that
            // gave back the Russian source would equal a widget left untranslated, so the expected
            // text must differ from the source. In Russian it only has to be non-empty.
            EXPECT_NE(expected, language == "ru" ? "" : russian);
            EXPECT_EQ(text_of(text(*window)), expected);
        }
        EXPECT_EQ(text_of(window->widgets().export_speaker_combo->itemData(3).toString()), "none");
    }
}

TEST_F(MainWindowState, OutsideTextOnTheStatusLineIsShownAsPlainText) {
    write_settings({{"language_mode", "de"}});
    const auto window = build_window();
    // This text has no translation to find and must come through unchanged, while the known status
    // "Ожидание" set further down must turn into German. Together they show that one setter
    // handles both kinds of text.
    window->set_status("<b>Stopped</b> & <i>gone</i>");
    // The format has to be checked separately: text() returns the string as it was set even when
    // the label renders it as markup. Under Qt's default automatic format these tags could be
    // taken for rich text.
    EXPECT_EQ(window->widgets().status_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(text_of(window->widgets().status_label->text()), "<b>Stopped</b> & <i>gone</i>");
    window->set_status("Ожидание");
    EXPECT_EQ(text_of(window->widgets().status_label->text()), "Bereit");
}

// An eliding label keeps its whole text in text() and gives the part on screen through
// shown_text(). For any other label the cast yields null and text() is used.
QString shown_text(const QLabel& label) {
    const auto* eliding = dynamic_cast<const internal::ElidingLabel*>(&label);
    return eliding ? eliding->shown_text() : label.text();
}

// Where there is room the toolbar's labels show their whole text; where there is none they are
// cut, and neither the window grows nor do the toolbar's buttons overlap.
TEST_F(MainWindowState, ToolbarLabelsShowTheirTextWhereThereIsRoomAndAreCutWhereNot) {
    for (const std::string language : {"ru", "en"}) {
        SCOPED_TRACE(language);
        write_settings({{"language_mode", language}});
        const auto window = build_window();
        const WindowWidgets& w = window->widgets();
        window->set_status("Модель загружается");
        // The layout is measured only after the window is shown at a given size, because widget
        // geometry is not settled before that.
        show_at(*window, 1280, 800);
        for (const QLabel* label : {w.status_label, w.runtime_label}) {
            SCOPED_TRACE(label->objectName().toStdString());
            EXPECT_GE(label->width(), label->sizeHint().width());
            EXPECT_EQ(shown_text(*label), label->text());
        }

        // Four hundred letters without a space offer no place to break the line, and the text is
        // far too long for the toolbar at a width of 900.
        window->set_status(std::string(400, 'x'));
        show_at(*window, 900, 720);
        EXPECT_EQ(window->width(), 900);
        // Confirms that the label really lacks room, so the ellipsis check that follows tests a
        // cut text and not one that happened to fit.
        EXPECT_LT(w.status_label->width(), w.status_label->sizeHint().width());
        // A cut text ends in an ellipsis; the label still holds all of it.
        EXPECT_TRUE(shown_text(*w.status_label).endsWith(QChar(0x2026))) << text_of(shown_text(*w.status_label));
        EXPECT_EQ(w.status_label->text(), QString(400, 'x'));
        // The widgets must be listed from left to right as they appear on screen, because the loop
        // compares each one only with its right neighbour.
        const std::vector<const QWidget*> toolbar{w.start_button,  w.pause_button,   w.stop_button,
                                                  w.runtime_label, w.status_label,   w.account_button,
                                                  w.settings_button};
        for (std::size_t i = 0; i + 1 < toolbar.size(); ++i) {
            // QRect::right() is the last column inside the widget, so a button at x 10 with width
            // 50 ends at 59 and its neighbour must start at 60 or later. Geometry is relative to
            // the parent, so the comparison needs widgets that share one.
            EXPECT_LT(toolbar[i]->geometry().right(), toolbar[i + 1]->geometry().left())
                << toolbar[i]->objectName().toStdString() << " overlaps "
                << toolbar[i + 1]->objectName().toStdString();
        }
        EXPECT_LE(w.settings_button->geometry().right(), w.main_panel->width());
    }
}

TEST_F(MainWindowState, TheChatAreaStartsWithItsTrailingStretchOnly) {
    const auto window = build_window();
    QVBoxLayout* chat = window->widgets().chat_layout;
    // The count is an ASSERT because itemAt(0) returns null for an empty layout and is
    // dereferenced next. spacerItem() is null for items holding a widget or a nested layout, so a
    // non-null result shows that the single item is the stretch.
    ASSERT_EQ(chat->count(), 1);
    EXPECT_NE(chat->itemAt(0)->spacerItem(), nullptr);
    EXPECT_EQ(window->widgets().tabs->count(), 4);
    EXPECT_TRUE(window->widgets().tabs->tabBar()->isHidden());
}

}  // namespace
}  // namespace tindrel::ui::testing
