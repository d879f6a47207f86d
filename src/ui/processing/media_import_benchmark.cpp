/*
 * Runs one media import through the real window without a user and prints its timings as JSON
 * lines. A zero-delay timer presses Recognize, a repeating timer answers the modal dialogs, and a
 * second repeating timer, started once the recognition call has returned, waits until the import
 * is idle, prints the figures and closes the window. Meanwhile the controller's observer calls and
 * two hub signals collect start times, files, counts and failure texts. finishing() fills the
 * figures and report_when_settled() completes them, because the last analysis can be reported
 * after the finish.
 */
#include "ui/processing/media_import_benchmark.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "core/records.h"
#include "recognition/media/media_analysis.h"
#include "ui/internal/wrapped_text.h"
#include "ui/main_window.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/media_import_observer.h"

namespace tindrel::ui {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

constexpr const char* MEDIA_VARIABLE = "TINDREL_BENCH_IMPORT_MEDIA";
constexpr const char* PLANS_VARIABLE = "TINDREL_BENCH_IMPORT_PLANS";
constexpr const char* ONE_DIALOG_VARIABLE = "TINDREL_BENCH_IMPORT_ONE_DIALOG";
constexpr const char* AUDIO_DIR_VARIABLE = "TINDREL_BENCH_IMPORT_AUDIO_DIR";
// Interval of both timers. A prompt can wait about this long for its answer, and that wait is part
// of import_s.
constexpr int POLL_MS = 20;

// The prompts' answers the benchmark picks (any other prompt gets its first answer).
constexpr const char* CHOICE_FILE = "Файл";
// Matched byte for byte against the entries of a prompt's combo box. A renamed entry raises no
// error: the combo just stays at the entry it opened with.
constexpr const char* CHOICE_FOLDER = "Папка";
constexpr const char* FOLDER_PER_FILE = "Каждый файл = отдельный диалог";
constexpr const char* FOLDER_ONE_DIALOG = "Вся папка = один диалог";
constexpr const char* ALL_STREAMS = "Все аудиодорожки · отдельные диалоги";

// The comparison is exact, so "1" matches but "true" does not, and an unset variable is false even
// against an empty value.
bool variable_is(const char* name, std::string_view value) {
    const char* set = std::getenv(name);
    return set != nullptr && value == set;
}

double seconds_since(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Flushed line by line: standard output into a pipe is block-buffered, so a reader would otherwise
// get the lines late.
void write_line(const ordered_json& line) {
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Declares no signals or slots of its own and connects only lambdas, so it needs no Q_OBJECT and
// can live in this source file.
class ImportBenchmark : public QObject, public MediaImportObserver {
public:
    ImportBenchmark(MainWindow& window, fs::path media) : QObject(&window), window_(window), media_(std::move(media)) {
        // A path that does not exist counts as a file, since is_directory returns false for it.
        const bool folder = fs::is_directory(media_);
        // A folder without further variables gives {"Папка", "Каждый файл = отдельный диалог"}.
        // For a single file the folder-plan answer is in the set too, but has an effect only if a
        // prompt offers it.
        wanted_answers_ = {folder ? CHOICE_FOLDER : CHOICE_FILE,
                           variable_is(ONE_DIALOG_VARIABLE, "1") ? FOLDER_ONE_DIALOG : FOLDER_PER_FILE};
        if (variable_is(PLANS_VARIABLE, "all")) wanted_answers_.insert(ALL_STREAMS);
        // An empty value counts as unset; audio_dir_ then stays absent and kept_audio() keeps
        // nothing.
        if (const char* folder_for_audio = std::getenv(AUDIO_DIR_VARIABLE); folder_for_audio && *folder_for_audio) {
            audio_dir_ = fs::path(folder_for_audio);
        }
        window.media_import_controller().set_observer(this);
        AppSignals& signals = window.app_signals();
        // Connected after the controller: its own handling of the analysis has run.
        connect(&signals, &AppSignals::media_analysis_ready, this,
                [this](const MediaImportQueueItem& item, const core::MediaFileAnalysis& analysis) {
                    analysis_returned(item, analysis);
                });
        // The controller takes this signal queued. Emitted on the window's thread, it reaches this
        // lambda first; from another thread, the controller comes first. The failure texts bear
        // either order, as they enter the figures only at the report.
        connect(&signals, &AppSignals::media_import_failed, this,
                [this](const MediaImportQueueItem& item, const std::string& message) {
                    failures_.push_back(item.relative_path.generic_string() + ": " + message);
                    files_.insert(item.media_path);
                    analysis_ended(item);
                });
        connect(&popups_, &QTimer::timeout, this, [this] { answer_popup(); });
        connect(&settle_, &QTimer::timeout, this, [this] { report_when_settled(); });
        // Started before the press, because the prompts opened by recognize_media run their own
        // event loops, in which this timer must already be ticking.
        popups_.start(POLL_MS);
        // The zero delay puts the press off until the event loop runs, after the constructor's
        // caller has gone on.
        QTimer::singleShot(0, this, [this] { press_recognize(); });
    }

    void analysis_submitted(const MediaImportQueueItem& item) override {
        // A second submission under the same job id restarts its clock.
        analysis_started_[item.job_id.value_or("")] = Clock::now();
        files_.insert(item.media_path);
    }

    // An attributed unit covers the whole file: it takes path and sample rate from its first turn,
    // so it must have one, and runs from 0 to the file's duration. Any other unit uses its own
    // turn: started_at 12.0 and ended_at 15.5 without audio offsets give 12.0 and 15.5.
    void unit_submitted(const TurnKey& key, const MediaTurnQueueItem& unit) override {
        const bool whole_file = unit.attributed();
        const core::SpeakerTurn& turn = whole_file ? unit.attribution_turns.front() : unit.turn;
        const double duration = window_.media_import_controller().state().media_current_duration_seconds;
        // Units cut from the same extraction get the same kept path, since kept_audio() remembers
        // what it has kept.
        const std::optional<std::string> audio = turn.audio_path ? kept_audio(*turn.audio_path) : std::nullopt;
        write_line({{"unit",
                     {{"job_id", key.first},
                      {"turn_index", key.second},
                      {"mode", unit.mode},
                      {"sample_rate", turn.sample_rate},
                      {"audio_path", optional_text(audio)},
                      {"start_s", whole_file ? 0.0 : turn.audio_start_seconds.value_or(turn.started_at)},
                      {"end_s", whole_file ? duration : turn.audio_end_seconds.value_or(turn.ended_at)}}}});
    }

    void file_completing(const MediaImportQueueItem&, const MediaImportTelemetry& counts) override {
        add(counts);
    }

    void finishing(const MediaImportState& state, bool stopped) override {
        // Only the first finish of a running import counts. The controller calls this before it
        // resets its records, so the state still holds the warnings and the worker limit.
        if (figures_ || !state.importing_media) return;
        // The file still in work when the import stops, and the files it never reached.
        for (const auto& [job, counts] : state.media_telemetry_by_job) add(counts);
        for (const auto& item : state.media_import_queue) files_.insert(item->media_path);
        // The analysis figures follow once the finish has returned: the last file's analysis
        // reaches this aid after the controller, whose handling of it may finish the import.
        figures_ = ordered_json{{"import_s", seconds_since(pressed_at_)},
                                {"analysis_s", 0.0},
                                {"files", files_.size()},
                                {"turns", counts_.planned_turns},
                                {"warnings", state.media_import_warnings.size()},
                                {"failed_turns", counts_.failed_turns},
                                {"failures", ordered_json::array()},
                                {"target_workers", state.media_import_max_inflight_turns},
                                {"oom_events", counts_.oom_events},
                                {"stopped", stopped}};
    }

private:
    void press_recognize() {
        // Set again at the press, so import_s covers the prompts and whatever else happens up to
        // the finish, but not the window's start.
        pressed_at_ = Clock::now();
        window_.media_import_controller().recognize_media();
        // From here on an import that never starts (a refusal, a failed model load) ends the run too.
        settle_.start(POLL_MS);
    }

    void analysis_returned(const MediaImportQueueItem& item, const core::MediaFileAnalysis& analysis) {
        // A failed diarization still arrives as a ready analysis, so its warnings are the only
        // place to find the failure texts.
        if (analysis.diarization_backend == recognition::FAILED_DIARIZATION_BACKEND) {
            failures_.insert(failures_.end(), analysis.warnings.begin(), analysis.warnings.end());
        }
        const double took = analysis_ended(item);
        std::optional<std::string> audio;
        // The controller has already handled this analysis and may have ended the file, which
        // deletes the extraction; audio_path is then null.
        if (analysis.temporary_audio_path && fs::exists(*analysis.temporary_audio_path)) {
            audio = kept_audio(*analysis.temporary_audio_path);
        }
        write_line({{"analysis",
                     {{"name", item.relative_path.generic_string()},
                      {"analysis_s", took},
                      {"audio_s", analysis.duration_seconds},
                      {"turns", analysis.turns.size()},
                      {"audio_path", optional_text(audio)}}}});
    }

    // Sums just the three counters the figures print; the other fields of counts_ keep their
    // initial values.
    void add(const MediaImportTelemetry& counts) {
        counts_.planned_turns += counts.planned_turns;
        counts_.failed_turns += counts.failed_turns;
        counts_.oom_events += counts.oom_events;
    }

    // The analysis's seconds from its submission, added to the total.
    double analysis_ended(const MediaImportQueueItem& item) {
        const auto started = analysis_started_.find(item.job_id.value_or(""));
        // A job with no recorded start, or one already ended, adds nothing. The erase below makes
        // each submission count once.
        if (started == analysis_started_.end()) return 0.0;
        const double took = seconds_since(started->second);
        analysis_started_.erase(started);
        analysis_seconds_ += took;
        return took;
    }

    // The kept copy of an extraction: a hard link where the folder shares its file system, else a
    // copy; absent without the folder or when neither works.
    std::optional<std::string> kept_audio(const std::string& extraction) {
        if (!audio_dir_) return std::nullopt;
        if (const auto known = kept_.find(extraction); known != kept_.end()) return known->second;
        std::error_code error;
        // An error here is not reported by itself: without the folder the link and the copy fail
        // too, and the copy's error is printed.
        fs::create_directories(*audio_dir_, error);
        // The number keeps extractions with equal file names apart: with two kept, the next is
        // "3-" and its name. A failed attempt does not use up its number.
        const fs::path copy = *audio_dir_ / (std::to_string(kept_.size() + 1) + "-" + fs::path(extraction).filename().string());
        // A hard link keeps the data alive after the import deletes the extraction, at no copying
        // cost. It also fails when the name exists from an earlier run; the copy then overwrites
        // that file.
        fs::create_hard_link(extraction, copy, error);
        if (error) {
            error.clear();
            fs::copy_file(extraction, copy, fs::copy_options::overwrite_existing, error);
        }
        if (error) {
            // The failure is not remembered, so the next unit of the same extraction tries again.
            std::fprintf(stderr, "import benchmark: cannot keep %s: %s\n", extraction.c_str(), error.message().c_str());
            return std::nullopt;
        }
        return kept_.emplace(extraction, copy.string()).first->second;
    }

    void answer_popup() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // The timer keeps ticking while an answered dialog closes; without the last test it would
        // be answered twice.
        if (dialog == nullptr || !dialog->isVisible() || dialog == answered_.data()) return;
        // Noted before the answer is given, since the answer may start an event loop in which this
        // timer ticks again.
        answered_ = dialog;
        if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
            // Found by object name in Qt's widget-based chooser. Without that field, selectFile
            // has to set the path.
            if (auto* name = chooser->findChild<QLineEdit*>("fileNameEdit")) {
                name->setText(QString::fromStdString(media_.string()));
            } else {
                chooser->selectFile(QString::fromStdString(media_.string()));
            }
            // Called through the QDialog pointer because QFileDialog declares accept protected;
            // the virtual call still reaches it.
            dialog->accept();  // QFileDialog::accept, which reads the typed name
            return;
        }
        // Gathered for the log on standard error only; it plays no part in choosing the answer.
        std::string message;
        for (const auto* text : dialog->findChildren<internal::WrappedText*>()) {
            if (!text->text().isEmpty()) message += (message.empty() ? "" : " | ") + text->text().toStdString();
        }
        if (auto* combo = dialog->findChild<QComboBox*>()) {
            // The first entry in the combo's own order that is wanted wins; with no match the
            // current entry stays.
            for (int index = 0; index < combo->count(); ++index) {
                if (wanted_answers_.contains(combo->itemText(index).toStdString())) {
                    combo->setCurrentIndex(index);
                    break;
                }
            }
            message += " -> " + combo->currentText().toStdString();
        }
        std::fprintf(stderr, "import benchmark: popup: %s\n", message.c_str());
        // "Да" wins in either order: it replaces an "OK" found earlier, and an "OK" found later is
        // skipped. With neither button the dialog is rejected.
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
            if (button->text() == QStringLiteral("Да")) chosen = button;
            if (chosen == nullptr && button->text() == QStringLiteral("OK")) chosen = button;
        }
        if (chosen != nullptr) {
            chosen->click();
        } else {
            dialog->reject();
        }
    }

    // Once the import has finished (or never started) and no popup is open: the figures, then the
    // window's close, which ends the program.
    void report_when_settled() {
        const OperationState& operation = window_.operation_state();
        // A popup just answered runs its own event loop until its caller goes on: only the
        // window's own loop sees the import's real state.
        if (QThread::currentThread()->loopLevel() > 1 || QApplication::activeModalWidget() != nullptr ||
            operation.importing_media() || operation.model_loading()) {
            return;
        }
        // Stopped before the close, so that no further tick can print the figures twice.
        settle_.stop();
        popups_.stop();
        const std::string status = window_.widgets().status_label->text().toStdString();
        // No figures means that finishing() never saw a running import; the status text then
        // serves as the failure's reason.
        if (!figures_) {
            failures_.push_back("the import did not start: " + status);
            // analysis_s and failures are missing here and get appended below; in the figures from
            // finishing() the same assignments overwrite placeholders and keep their position.
            figures_ = ordered_json{{"import_s", seconds_since(pressed_at_)}, {"files", 0}, {"turns", 0},
                                    {"warnings", 0}, {"failed_turns", 0}, {"target_workers", 0},
                                    {"oom_events", 0}, {"stopped", true}};
        }
        (*figures_)["analysis_s"] = analysis_seconds_;
        (*figures_)["failures"] = failures_;
        (*figures_)["final_status"] = status;
        write_line(*figures_);
        window_.close();
    }

    MainWindow& window_;
    fs::path media_;
    std::set<std::string> wanted_answers_;
    std::optional<fs::path> audio_dir_;
    QTimer popups_;
    QTimer settle_;
    // A QPointer turns null when the dialog is deleted, so a new dialog at the same address is not
    // taken for the answered one.
    QPointer<QWidget> answered_;
    Clock::time_point pressed_at_ = Clock::now();
    // By job id, the analyses submitted and not yet returned.
    std::map<std::string, Clock::time_point> analysis_started_;
    double analysis_seconds_ = 0.0;
    // From extraction path to kept path; its size also numbers the next copy.
    std::map<std::string, std::string> kept_;
    std::set<fs::path> files_;
    // The files' counts, summed.
    MediaImportTelemetry counts_;
    std::vector<std::string> failures_;
    // Absent until the import finishes, which also marks whether it ever ran.
    std::optional<ordered_json> figures_;
};

}  // namespace

void install_media_import_benchmark(MainWindow& window) {
    const char* media = std::getenv(MEDIA_VARIABLE);
    if (media == nullptr || *media == '\0') return;
    // Not leaked: the constructor passes the window as QObject parent, which deletes the object.
    new ImportBenchmark(window, fs::path(media));
}

}  // namespace tindrel::ui
