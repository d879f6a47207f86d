// What the Recognize button imports: its checks, the choice between a file and a folder, Qt's own
// file and folder choosers, the stream plans of a container, and the dialogs and items made for
// the chosen plans before the import starts.
#include <exception>
#include <string>
#include <vector>

#include <QFile>
#include <QFileDialog>
#include <QString>

#include "core/constants.h"
#include "core/exception_text.h"
#include "core/logging.h"
#include "core/wall_clock.h"
#include "recognition/media/audio_streams.h"
#include "recognition/media/media_files.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/media_import_names.h"

namespace tindrel::ui {

namespace fs = std::filesystem;

namespace {

// Turns the user's choice of a file or a folder into queue items and starts the import with them.
// recognize_media runs the checks and the choosers, then gives ensure_model_loaded_then a callback
// that goes on in create_file_import_after_model or create_folder_import_after_model. Those two
// probe the audio streams, create the dialogs in the repository and pass the items, with the first
// dialog's id, to start_media_import. The dialogs are created only in that second stage, so
// cancelling a chooser leaves no empty dialog behind.
constexpr const char* FILE_OPERATION_LABEL = "распознавания файла";
constexpr const char* FOLDER_OPERATION_LABEL = "распознавания папки";
constexpr const char* CHOICE_FILE = "Файл";
constexpr const char* CHOICE_FOLDER = "Папка";
constexpr const char* FOLDER_PER_FILE = "Каждый файл = отдельный диалог";
constexpr const char* FOLDER_ONE_DIALOG = "Вся папка = один диалог";
constexpr const char* PLAN_SEPARATOR = " · ";

// The separator goes in only once the text has something in it, so two names give "a, b", one name
// stands alone and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names, const std::string& separator) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += separator;
        text += name;
    }
    return text;
}

// The file system's own bytes of the chosen name.
fs::path chosen_path(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

}  // namespace

// The checks come before the choosers, so that nobody picks a file that could not be processed
// anyway. Each refusal or cancelled prompt returns before the model is asked for.
void MediaImportController::recognize_media() {
    // resolve_pending_edit is called only while an edit is open; when it returns false, the
    // request ends here without a message.
    if (peers_.edit_guard.edit_open() && !peers_.edit_guard.resolve_pending_edit()) return;
    if (operation_.is_busy()) {
        context_.popups.show_info("Остановите текущую операцию перед импортом медиа.");
        return;
    }
    const std::vector<std::string> missing = recognition::missing_media_tools();
    if (!missing.empty()) {
        context_.popups.show_warning(
            "Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install ffmpeg\n"
            "Сейчас не найдено: " +
            joined(missing, ", "));
        return;
    }
    // The popup answers with the text of the chosen entry, so the labels also serve as the values
    // compared below. Any accepted answer other than CHOICE_FILE takes the folder path.
    const PopupAnswer kind = context_.popups.get_item("Что распознать:", {CHOICE_FILE, CHOICE_FOLDER});
    if (!kind.accepted) return;
    const QString title = QString::fromUtf8(core::APP_NAME);
    const std::string& model = file_model();
    if (kind.text == CHOICE_FILE) {
        const QString picked =
            QFileDialog::getOpenFileName(&peers_.window, title, QString(),
                                         QString::fromStdString(recognition::media_filter()), nullptr,
                                         QFileDialog::DontUseNativeDialog);
        // Qt returns an empty string when the chooser is cancelled.
        if (picked.isEmpty()) return;
        const fs::path path = chosen_path(picked);
        // The filter given to the chooser only narrows what it lists, so the picked name is
        // checked again here.
        if (!recognition::is_supported_media_file(path)) {
            context_.popups.show_info("Выбранный файл не похож на поддерживаемое медиа.");
            return;
        }
        // The path is captured by value because the callback may run after this method has
        // returned and its locals are gone.
        peers_.readiness.ensure_model_loaded_then(
            FILE_OPERATION_LABEL, [this, path] { create_file_import_after_model(path); }, model, false);
        return;
    }
    const QString picked = QFileDialog::getExistingDirectory(
        &peers_.window, title, QString(), QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    if (picked.isEmpty()) return;
    const fs::path root = chosen_path(picked);
    // The search runs before the question about dialogs, so a folder without media ends with a
    // message and no needless prompt.
    const std::vector<fs::path> files = recognition::discover_media_files(root);
    if (files.empty()) {
        context_.popups.show_info("В выбранной папке не найдено поддерживаемых медиафайлов.");
        return;
    }
    const PopupAnswer mode = context_.popups.get_item("Как импортировать папку:", {FOLDER_PER_FILE, FOLDER_ONE_DIALOG});
    if (!mode.accepted) return;
    const bool single_dialog = mode.text == FOLDER_ONE_DIALOG;
    // Taken once, before the model loads, and handed to the callback: every dialog title of this
    // folder is built from the same moment, however long the loading takes.
    const double recognized_at = core::wall_clock_seconds();
    peers_.readiness.ensure_model_loaded_then(
        FOLDER_OPERATION_LABEL,
        [this, root, files, single_dialog, recognized_at] {
            create_folder_import_after_model(root, files, single_dialog, recognized_at);
        },
        model, false);
}

// An absent result means that the user declined, and the caller then creates nothing. The prompt
// appears only when plans_without_prompt gives no answer for these streams.
std::optional<std::vector<core::AudioExtractionPlan>> MediaImportController::choose_media_audio_plans(
    const fs::path& path) {
    const std::vector<recognition::AudioStreamInfo> streams = recognition::probe_media_audio_streams(path);
    if (auto plans = plans_without_prompt(streams)) return plans;
    const std::vector<StreamPlanChoice> choices = stream_plan_choices(streams);
    std::vector<std::string> texts;
    texts.reserve(choices.size());
    for (const StreamPlanChoice& choice : choices) texts.push_back(choice.text);
    const PopupAnswer answer = context_.popups.get_item("Как импортировать аудио из контейнера:", texts);
    if (!answer.accepted) return std::nullopt;
    // The answer carries only text, so its plans are found by comparing texts, and the first match
    // wins. A text that matches no choice is treated like a cancelled prompt.
    for (const StreamPlanChoice& choice : choices) {
        if (choice.text == answer.text) return choice.plans;
    }
    return std::nullopt;
}

void MediaImportController::create_file_import_after_model(const fs::path& path) {
    // The state is checked again because the window may have begun closing, or another import may
    // have started, while the model was loading.
    if (context_.closing.load() || operation_.importing_media()) return;
    try {
        // Read before the stream prompt, so the time the user spends there does not shift the
        // titles, and all plans of the file share one moment.
        const double recognized_at = core::wall_clock_seconds();
        const std::optional<std::vector<core::AudioExtractionPlan>> plans = choose_media_audio_plans(path);
        if (!plans) return;
        std::vector<MediaImportQueueItem> items;
        std::optional<std::int64_t> first_dialog;
        // Each plan becomes its own dialog and its own item over the same media file. Two plans
        // for talk.mkv give two items with the same media_path but different dialog ids; where the
        // label is shown, the title ends with the separator and that label.
        for (const core::AudioExtractionPlan& plan : *plans) {
            const bool show_label = plan_label_shown(plans->size(), plan);
            std::string title = recognition_dialog_title(path.stem().string(), recognized_at);
            if (show_label) title += PLAN_SEPARATOR + plan.label;
            const std::int64_t dialog_id = context_.repository.create_dialog(title).id;
            if (!first_dialog) first_dialog = dialog_id;
            items.push_back({.media_path = path,
                             .relative_path = relative_path_for_audio_plan(path.filename(), plan, show_label),
                             .dialog_id = dialog_id,
                             .audio_plan = plan});
        }
        // The items stay local until this call, so an exception in the loop above starts no
        // import.
        start_media_import(std::move(items), false, first_dialog);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err,
                          "failed to create the file import\n" + core::exception_trace(std::current_exception()));
        context_.popups.show_warning(error.what());
    }
}

// Unlike the single-file path, this one never asks about streams: each file gives exactly one
// item. With single_dialog all items share one dialog id, otherwise each file gets its own.
void MediaImportController::create_folder_import_after_model(const fs::path& root, const std::vector<fs::path>& files,
                                                             bool single_dialog, double recognized_at) {
    if (context_.closing.load() || operation_.importing_media()) return;
    try {
        std::vector<MediaImportQueueItem> items;
        std::optional<std::int64_t> first_dialog;
        std::optional<std::int64_t> folder_dialog;
        if (single_dialog) {
            folder_dialog = context_.repository.create_dialog(
                                                  recognition_dialog_title(root.filename().string(), recognized_at))
                                .id;
            first_dialog = folder_dialog;
        }
        for (const fs::path& file : files) {
            const std::string below = path_below(root, file);
            // Only the first plan is used, which keeps a large folder from prompting file by file.
            // front() relies on the planner returning at least one plan.
            const core::AudioExtractionPlan plan = recognition::plan_audio_extractions(
                recognition::probe_media_audio_streams(file)).front();
            std::int64_t dialog_id = 0;
            if (folder_dialog) {
                dialog_id = *folder_dialog;
            } else {
                // Drops the extension but keeps the subfolder, so files of the same name stay
                // distinguishable: day1/talk.mp4 gives "day1/talk", while talk.mp4 directly in the
                // folder gives "talk".
                const std::string stem = (fs::path(below).parent_path() / fs::path(below).stem()).generic_string();
                dialog_id = context_.repository.create_dialog(recognition_dialog_title(stem, recognized_at)).id;
                if (!first_dialog) first_dialog = dialog_id;
            }
            items.push_back({.media_path = file, .relative_path = below, .dialog_id = dialog_id, .audio_plan = plan});
        }
        start_media_import(std::move(items), single_dialog, first_dialog);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err,
                          "failed to create the folder import\n" + core::exception_trace(std::current_exception()));
        context_.popups.show_warning(error.what());
    }
}

}  // namespace tindrel::ui
