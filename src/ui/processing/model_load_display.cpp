// What a load shows while it runs: the processing bar, its detail line, the status line and the
// window title, from the load's stage, byte counts and elapsed time.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include "core/constants.h"
#include "recognition/runtime.h"
#include "ui/processing/model_load_controller.h"
#include "ui/processing/model_load_texts.h"

namespace tindrel::ui {

namespace {

std::string upper_case(std::string text) {
    // Works byte by byte. The cast to unsigned char is required because std::toupper is undefined
    // for negative values other than EOF, which bytes of non-ASCII text can be where char is
    // signed.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const std::string& part : parts) {
        // Tests the text built so far, not the part: {"", "a"} gives "a", but an empty part in the
        // middle would leave two separators in a row. The callers therefore filter optional parts
        // with given() first.
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

bool given(const std::optional<std::string>& text) {
    return text.has_value() && !text->empty();
}

// The detail line of a download: bytes, engine, route, speed, remaining time, retries, resume.
std::string download_detail(const core::ModelLoadProgress& progress) {
    // Needs total_bytes to be set, as it is dereferenced unchecked; handle_model_load_progress
    // calls this only after testing it. A missing downloaded count shows as zero bytes.
    std::vector<std::string> parts{format_bytes(static_cast<double>(progress.downloaded_bytes.value_or(0))) +
                                   " / " + format_bytes(static_cast<double>(*progress.total_bytes))};
    if (given(progress.engine)) parts.push_back(upper_case(*progress.engine));
    if (given(progress.route)) parts.push_back(*progress.route);
    if (progress.speed_bps && *progress.speed_bps != 0.0) parts.push_back(format_bytes(*progress.speed_bps) + "/s");
    // Rounded to whole seconds; in the default rounding mode halves go to even, so 2.5 becomes 2.
    if (progress.eta_seconds) parts.push_back("осталось ~" + format_elapsed(std::nearbyint(*progress.eta_seconds)));
    if (progress.retry_count != 0) parts.push_back("повторы: " + std::to_string(progress.retry_count));
    if (progress.resumed_bytes != 0) {
        parts.push_back("продолжено с " + format_bytes(static_cast<double>(progress.resumed_bytes)));
    }
    if (given(progress.detail)) parts.push_back(*progress.detail);
    return joined(parts, " · ");
}

}  // namespace

void ModelLoadController::set_bar_busy(const std::string& text) {
    // A range of 0 to 0 switches a QProgressBar to its moving busy indicator.
    widgets_.processing_progress->setRange(0, 0);
    // The window's bars show their format as written (no %p/%v/%m placeholders).
    widgets_.processing_progress->setFormat(context_.t(text));
}

void ModelLoadController::set_bar_value(int value, const std::string& text) {
    // The range must be restored first: after set_bar_busy it is 0 to 0, and the bar would go on
    // showing the busy indicator whatever its value.
    widgets_.processing_progress->setRange(0, 100);
    widgets_.processing_progress->setValue(value);
    widgets_.processing_progress->setFormat(context_.t(text));
}

// Changes only stage and detail; the model, byte counts and start time of the load stay as they
// were, and the refresh redraws from them.
void ModelLoadController::show_load_stage(const std::string& stage, const std::string& detail) {
    load_.stage = stage;
    load_.detail = detail;
    refresh_model_load_status();
}

void ModelLoadController::handle_model_load_progress(const core::ModelLoadProgress& progress) {
    // A record that arrives after the load has ended is dropped, so it cannot write into the
    // cleared load record or bring the display back.
    if (!flags_.model_loading) return;
    load_.stage = progress.stage;
    // A record without a model name keeps the name already known. The byte counts below are
    // replaced even when the record has none.
    load_.model = progress.model_size.empty() ? load_.model : progress.model_size;
    load_.downloaded_bytes = progress.downloaded_bytes;
    load_.total_bytes = progress.total_bytes;
    const std::string& model = load_.model;
    const std::string label = model_load_stage_label(progress.stage);
    // A percentage needs a total. A "downloading" record without one falls through to the last
    // branch, which shows a busy bar with engine, route and retries instead.
    if (progress.stage == "downloading" && progress.total_bytes) {
        const int percent = progress.percent().value_or(0);
        set_bar_value(percent, "Скачивание " + model + ": " + std::to_string(percent) + "%");
        load_.detail = download_detail(progress);
    } else if (progress.stage == "cached" || progress.stage == "downloaded") {
        set_bar_value(100, label + ": " + model);
        // With a known total the text states the size and what happens next, which differs between
        // Parakeet and other models; without one it uses the record's own detail or a fixed
        // sentence.
        if (progress.total_bytes) {
            const std::string size = format_bytes(static_cast<double>(*progress.total_bytes));
            load_.detail = recognition::is_parakeet_model(model)
                               ? size + " готово. Теперь проверяется целостность модели и runtime."
                               : size + " готово. Теперь модель загружается в память.";
        } else {
            load_.detail = given(progress.detail) ? *progress.detail : "Модель уже есть в локальном кэше.";
        }
    } else if (progress.stage == "loading") {
        set_bar_busy("Загрузка в память: " + model);
        load_.detail =
            given(progress.detail) ? *progress.detail : "Модель скачана, выбранный STT backend загружает её в память.";
    } else {
        set_bar_busy(label + ": " + model);
        std::vector<std::string> parts;
        if (given(progress.detail)) parts.push_back(*progress.detail);
        if (given(progress.engine)) parts.push_back(upper_case(*progress.engine));
        if (given(progress.route)) parts.push_back(*progress.route);
        if (progress.retry_count != 0) parts.push_back("повторы: " + std::to_string(progress.retry_count));
        // With no parts this is empty, and refresh_model_load_status then shows the default detail
        // for the model.
        load_.detail = joined(parts, " · ");
    }
    refresh_model_load_status();
}

void ModelLoadController::refresh_model_load_status() {
    // Also covers a timer tick that arrives after the load has ended.
    if (!flags_.model_loading) return;
    // Whole seconds, never negative even if the clock is replaced by one that reads earlier: a
    // start at 10.2 and a clock at 75.9 give 65.
    const double elapsed_seconds = std::floor(std::max(0.0, clock_() - load_.started_at));
    const std::string elapsed = format_elapsed(elapsed_seconds);
    const std::string& model = load_.model;
    const QString label = context_.t(model_load_stage_label(load_.stage));
    const std::string label_text = label.toStdString();

    context_.status_line.set_status(label_text + " " + model + " · " + elapsed);
    window_.setWindowTitle(QString::fromUtf8(core::APP_NAME) + " · " + label.toLower() + " " +
                           QString::fromStdString(model + " · " + elapsed));
    // For all other stages the bar text is rewritten on each refresh so that its elapsed time
    // moves, replacing what handle_model_load_progress has just set. These three keep the bar that
    // method gave them, since a busy bar would wipe out the percentage.
    if (load_.stage != "cached" && load_.stage != "downloaded" && load_.stage != "downloading") {
        set_bar_busy(label_text + ": " + model + " · " + elapsed);
    }
    // The detail is empty right after begin_model_load, so the first display uses the default text
    // built from the model and the runtime label.
    const std::string detail =
        load_.detail.empty()
            ? default_model_load_detail(model, load_.runtime_label, recognition::is_parakeet_model(model))
            : load_.detail;
    // The hint is worked out anew from the elapsed time and never stored in the load's detail, so
    // repeated refreshes do not pile it up.
    widgets_.processing_detail_label->setText(context_.t(detail) +
                                              context_.t(slow_model_load_hint(elapsed_seconds)));
}

}  // namespace tindrel::ui
