/*
 * Turns a job's progress record into the Russian line for the processing bar, with optional parts
 * appended only when they have something to say.
 */
#include "ui/processing/processing_bar_text.h"

namespace tindrel::ui {

std::string stage_label(core::ProcessingStage stage) {
    using core::ProcessingStage;
    switch (stage) {
        case ProcessingStage::extracting: return "извлечение";
        case ProcessingStage::speech_scan: return "поиск речи";
        case ProcessingStage::voiceprint_windows: return "анализ голосов";
        case ProcessingStage::turn_cutting: return "нарезка";
        case ProcessingStage::transcribing: return "транскрибация";
        case ProcessingStage::saving: return "сохранение";
        case ProcessingStage::done: return "готово";
        case ProcessingStage::failed: return "ошибка";
    }
    // Reached only by a stage value that no case lists; it then shows its untranslated core text.
    return std::string(core::to_text(stage));
}

std::string processing_bar_text(const core::ProcessingProgress& shown, std::int64_t queue_count,
                                const std::optional<ImportWorkers>& workers) {
    // With transcribing at 40%, label "a.mp3", no detail, a queue of 3 and workers 2 and 4, this
    // gives "Обработка: транскрибация 40% · a.mp3 · очередь: 3 · workers 2→4".
    std::string text = "Обработка: " + stage_label(shown.stage) + " " +
                       std::to_string(shown.progress_percent()) + "%" + " · " + shown.label;
    if (shown.detail && !shown.detail->empty()) text += " · " + *shown.detail;
    if (queue_count > 1) text += " · очередь: " + std::to_string(queue_count);
    if (workers) {
        text += " · workers " + std::to_string(workers->limit) + "→" + std::to_string(workers->target);
    }
    return text;
}

}  // namespace tindrel::ui
