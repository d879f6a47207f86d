/*
 * Builds the Russian texts shown around a model load from plain values, with no state kept between
 * calls and no access to settings or widgets. The prompt text receives its sizes already formatted
 * as strings and only picks one of four layouts from the two flags of ModelLoadPrompt. The
 * slow-load hint is a suffix made to follow a detail text, so it begins with a space or is empty.
 */
#include "ui/processing/model_load_texts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <format>
#include <utility>
#include <vector>

namespace tindrel::ui {

namespace {

// The size must match the number of entries. With fewer entries the remaining pairs would be
// empty, and an empty stage would then match one and get an empty label instead of the general
// text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> STAGE_LABELS{{
    {"checking", "Проверка кэша"},
    {"fallback", "Переход на HTTP"},
    {"downloading", "Скачивание"},
    {"downloaded", "Скачано"},
    {"cached", "В кэше"},
    {"loading", "Загрузка в память"},
    {"done", "Готово"},
    {"failed", "Ошибка"},
}};

// The break goes between lines, not after the last one, and an empty entry makes a blank line:
// "a", "", "b" gives "a\n\nb". An empty list gives an empty string.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) text += "\n";
        text += lines[index];
    }
    return text;
}

}  // namespace

std::string model_load_stage_label(std::string_view stage) {
    for (const auto& [key, label] : STAGE_LABELS) {
        if (key == stage) return std::string(label);
    }
    return "Скачивание/загрузка";
}

std::string format_size_mb(std::int64_t mb) {
    // Whole megabytes stay below the limit: 1023 gives "1023 MB", 1024 gives "1.0 GB" and 2560
    // gives "2.5 GB".
    if (mb >= 1024) return std::format("{:.1f} GB", static_cast<double>(mb) / 1024.0);
    return std::format("{} MB", mb);
}

std::string format_bytes(double bytes) {
    constexpr double KIB = 1024.0;
    constexpr double MIB = 1048576.0;
    constexpr double GIB = 1073741824.0;
    // Tested from the largest unit down, so the first match wins. The unit is chosen before
    // rounding: 1048575 bytes is still below a megabyte and reads "1024.0 KB".
    if (bytes >= GIB) return std::format("{:.2f} GB", bytes / GIB);
    if (bytes >= MIB) return std::format("{:.1f} MB", bytes / MIB);
    if (bytes >= KIB) return std::format("{:.1f} KB", bytes / KIB);
    // Cut off rather than rounded, because 1023.9 would otherwise read "1024 B".
    return std::format("{:.0f} B", std::trunc(bytes));
}

std::string format_elapsed(double seconds) {
    // Fractions are dropped: 3675.8 becomes 3675, that is 1 hour, 1 minute and 15 seconds, or
    // "1:01:15". With 0.0 as the first argument, std::max also turns a NaN into 0 before the cast.
    const auto total = static_cast<std::int64_t>(std::max(0.0, seconds));
    const std::int64_t hours = total / 3600;
    const std::int64_t minutes = (total % 3600) / 60;
    const std::int64_t rest = total % 60;
    if (hours > 0) return std::format("{}:{:02}:{:02}", hours, minutes, rest);
    return std::format("{:02}:{:02}", minutes, rest);
}

// Parakeet is tested first, so neither of its prompts names prompt.model or the worker count. The
// download size appears only in the two prompts for a model that is not present, so it may stay
// empty otherwise.
std::string model_load_confirmation_text(const ModelLoadPrompt& prompt) {
    const std::string& label = prompt.operation_label;
    const std::string backend = "Backend: " + prompt.runtime_label + ".";
    if (prompt.parakeet && prompt.present) {
        return joined_lines({
            "Для " + label + " установка Parakeet и NeMo-Speech готова.",
            "",
            "Скачивание не потребуется; перед запуском будет повторно проверена целостность runtime и модели.",
            "Parakeet загружается один раз на каждое задание распознавания.",
            "Примерное потребление памяти: " + prompt.memory + ".",
            backend,
            "",
            "Во время проверки Start и импорт недоступны.",
        });
    }
    if (prompt.parakeet) {
        return joined_lines({
            "Для " + label + " нужно установить NeMo-Speech и скачать Parakeet TDT v3 Q8.",
            "",
            "Примерный размер скачивания: " + prompt.download + ".",
            "Примерное потребление памяти: " + prompt.memory + ".",
            backend,
            "Модель будет загружаться один раз на каждое задание распознавания.",
            "",
            "Во время установки можно читать чаты, искать и экспортировать; Start и импорт временно недоступны.",
        });
    }
    const std::string workers = "Целевой максимум процессов: " + std::to_string(prompt.workers) + ".";
    const std::string memory = "Примерное потребление памяти на worker: " + prompt.memory + ".";
    if (prompt.present) {
        return joined_lines({
            "Для " + label + " модель «" + prompt.model + "» уже найдена в локальном кэше.",
            "",
            "Скачивание не потребуется, но модель нужно загрузить в память.",
            memory,
            backend,
            workers,
            "",
            "Во время загрузки модели в память Start и импорт недоступны.",
        });
    }
    return joined_lines({
        "Для " + label + " нужно скачать и загрузить модель «" + prompt.model + "».",
        "",
        "Примерный размер скачивания: " + prompt.download + ".",
        memory,
        backend,
        workers,
        "",
        "Во время скачивания можно читать чаты, искать и экспортировать; Start и импорт временно недоступны.",
    });
}

// For Parakeet the model and runtime label are ignored and the text is fixed.
std::string default_model_load_detail(std::string_view model, std::string_view runtime_label, bool parakeet) {
    if (parakeet) {
        return "Проверяю установку NeMo-Speech и Parakeet. После проверки модель будет загружаться один раз на "
               "задание распознавания.";
    }
    return "Модель " + std::string(model) + " готовится для " + std::string(runtime_label) +
           ". Если её нет в локальном кэше, сейчас идёт скачивание; после скачивания выбранный STT backend "
           "загрузит модель в память.";
}

std::string slow_model_load_hint(double elapsed_seconds) {
    std::string hint;
    // Two separate tests, not alternatives: 179.9 seconds gives an empty string, 200 the first
    // hint, and 600 both in this order.
    if (elapsed_seconds >= SLOW_MODEL_LOAD_SECONDS) {
        hint += " Загрузка дольше 3 минут возможна для крупных моделей, первой установки Parakeet или на медленной "
                "сети.";
    }
    if (elapsed_seconds >= VERY_SLOW_MODEL_LOAD_SECONDS) {
        hint += " Уже больше 10 минут: проверьте терминал на ошибки HuggingFace/сети или свободную память.";
    }
    return hint;
}

}  // namespace tindrel::ui
