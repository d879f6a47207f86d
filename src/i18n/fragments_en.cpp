// English fragment catalog: the fixed Russian pieces of composed interface texts, in
// catalog order. Rows that are also whole texts take their translation from that catalog.
#include "i18n/catalog_lookup.h"
#include "i18n/fragments.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Supplies the English wording for Russian interface texts that are put together from fixed pieces
// with changing values, such as names, counts or sizes, in between. The first call builds the
// table by handing the English whole-text catalog and the list of pairs to
// with_whole_text_translations; later calls return the same finished object. A pair holds the
// Russian piece as key and its English wording, or FROM_WHOLE_TEXTS where the wording is kept in
// whole_texts_en(), so it is written down once. Spaces, colons and line breaks at the ends belong
// to the pieces, because the values are set directly against them.
const Catalog& fragments_en() {
    // Keys are exact text, so near twins need rows of their own: rows 73 and 74 differ by a
    // leading space, rows 27 and 28 by a capital, rows 89 and 90 by ё against е. A marked row has
    // no wording here, so its key must match a whole text to the letter, line break included. Row
    // 104 is one key written as two adjacent literals, which the compiler joins; a comma between
    // them would split the key. Rows 57 and 58 share a pair of quotation marks around the dialog
    // name: “ ends one and ” starts the other, so change them together.
    static const Catalog catalog = with_whole_text_translations(
        whole_texts_en(), {
            {"Настройки применены", "Settings applied"},                                    // 1
            {"Диалог сохранён", "Dialog exported"},                                         // 2
            {"Диалог: ", "Dialog: "},                                                       // 3
            {"Созвон ", "Call "},                                                           // 4
            {"Саммери сохранено.\nФайлы:\n", "Summary exported.\nFiles:\n"},                // 5
            {"Не удалось сохранить саммери:\n", FROM_WHOLE_TEXTS},                          // 6
            {"Не удалось сохранить реплику:\n", FROM_WHOLE_TEXTS},                          // 7
            {"Не удалось экспортировать саммери:\n", FROM_WHOLE_TEXTS},                     // 8
            {"Саммери сохранено", FROM_WHOLE_TEXTS},                                        // 9
            {"Саммери: ", "Summary: "},                                                     // 10
            {" · версия #", " · version #"},                                                // 11
            {"Обработка: ", "Processing: "},                                                // 12
            {"Распознавание: ", "Transcription: "},                                         // 13
            {"Скачивание/загрузка модели: ", "Model download/loading: "},                   // 14
            {"Скачивание/загрузка", "Download/loading"},                                    // 15
            {"Скачивание AI-модели ", "Downloading AI model "},                             // 16
            {"Скачивание ", "Downloading "},                                                // 17
            {"Загрузка в память: ", "Loading into memory: "},                               // 18
            {"Загрузка в память", FROM_WHOLE_TEXTS},                                        // 19
            {"Вход: ", "Input: "},                                                          // 20
            {"Выход: ", "Output: "},                                                        // 21
            {"ожидание", "idle"},                                                           // 22
            {"голос", "voice"},                                                             // 23
            {"уровень", "level"},                                                           // 24
            {"речь", "speech"},                                                             // 25
            {"тишина", "silence"},                                                          // 26
            {"Анализ голосов", "Voice analysis"},                                           // 27
            {"анализ голосов", "voice analysis"},                                           // 28
            {"поиск речи", "speech detection"},                                             // 29
            {"транскрибация", "transcription"},                                             // 30
            {"сохранение", "saving"},                                                       // 31
            {"нарезка", "slicing"},                                                         // 32
            {"извлечение", "extraction"},                                                   // 33
            {"извлечение фактов", "fact extraction"},                                       // 34
            {"объединение", "merging"},                                                     // 35
            {"оформление", "formatting"},                                                   // 36
            {"проверка качества", "quality check"},                                         // 37
            {"сжатие", "compression"},                                                      // 38
            {"повторная генерация", "regeneration"},                                        // 39
            {"скачивание модели", "model download"},                                        // 40
            {"модель готова", "model ready"},                                               // 41
            {"генерация", "generation"},                                                    // 42
            {"подготовка", "preparation"},                                                  // 43
            {"Импорт завершен с предупреждениями:\n", "Import finished with warnings:\n"},  // 44
            {"Импорт завершен", "Import finished"},                                         // 45
            {"Импорт остановлен", "Import stopped"},                                        // 46
            {"Импорт на паузе", "Import paused"},                                           // 47
            {"Импорт продолжается", "Import resumed"},                                      // 48
            {"Останавливаю импорт", "Stopping import"},                                     // 49
            {"Импорт идет", "Import in progress"},                                          // 50
            {"Импорт ", "Import "},                                                         // 51
            {"Нет файлов для импорта.", "No files to import."},                             // 52
            {"Только ", "Only "},                                                           // 53
            {"L/R в отдельные диалоги", "L/R into separate dialogs"},                       // 54
            {"Вы хотите удалить ", "Do you want to remove "},                               // 55
            {" собеседников, вы уверены?", " speakers, are you sure?"},                     // 56
            {"Удалить диалог «", "Delete dialog “"},                                        // 57
            {"» навсегда?\nТекст, timestamps и voiceprints этого диалога будут удалены.",
             "” permanently?\nIts text, timestamps, and voiceprints will be deleted."},               // 58
            {"Остановите запись перед сменой диалога.", "Stop recording before switching dialogs."},  // 59
            {"Остановите текущую операцию перед ", "Stop the current operation before "},             // 60
            {"Остановите запись или импорт перед ", "Stop recording or import before "},              // 61
            {"Выбрана модель ", "Selected model "},                                                   // 62
            {": ещё не загружалась", ": not loaded yet"},                                             // 63
            {"AI-модель: ", "AI model: "},                                                            // 64
            {"AI-модель готова: ", "AI model ready: "},                                               // 65
            {"Локальную AI-модель нельзя безопасно запустить.",
             "The local AI model cannot be started safely."},  // 66
            {"Локальную AI-модель нельзя безопасно загрузить.",
             "The local AI model cannot be loaded safely."},                    // 67
            {"Недостаточно свободной RAM/VRAM.", "Not enough free RAM/VRAM."},  // 68
            {"Уменьшите контекст, выберите меньшую модель или освободите память.",
             "Reduce the context, choose a smaller model or free up memory."},                  // 69
            {"Будет загружена AI-модель «", "Loading the AI model «"},                          // 70
            {" требует примерно ", " requires about "},                                         // 71
            {" модель «", " model «"},                                                          // 72
            {"примерно ", "about "},                                                            // 73
            {" примерно ", " about "},                                                          // 74
            {" RAM при ", " RAM with "},                                                        // 75
            {"рекомендуется ", "recommended "},                                                 // 76
            {" · целевой максимум ", " · target maximum "},                                     // 77
            {" · очередь: ", " · queue: "},                                                     // 78
            {" · готово ", " · done "},                                                         // 79
            {" готово", " done"},                                                               // 80
            {" готова", " ready"},                                                              // 81
            {"повторы: ", "retries: "},                                                         // 82
            {"осталось ~", "remaining ~"},                                                      // 83
            {" символов", " characters"},                                                       // 84
            {" процессах", " processes"},                                                       // 85
            {" файл(ов)", " file(s)"},                                                          // 86
            {" фраз", " utterances"},                                                           // 87
            {" из ", " of "},                                                                   // 88
            {"\n...и ещё ", "\n...and "},                                                       // 89
            {"\n...и еще ", "\n...and "},                                                       // 90
            {"Ссылка скопирована:\n", "Link copied:\n"},                                        // 91
            {"API ошибка: ", "API error: "},                                                    // 92
            {"API отвечает: ", "API responds: "},                                               // 93
            {"Авто-подбор: ", "Auto selection: "},                                              // 94
            {"Авто → ", "Auto → "},                                                             // 95
            {" · будет выбрана ", " · will select "},                                           // 96
            {" · внешний GGUF", " · external GGUF"},                                            // 97
            {"Собеседники пересобраны", "Speakers rebuilt"},                                    // 98
            {"Недостаточно памяти, импорт остановлен", "Not enough memory, import stopped"},    // 99
            {"RAM предел найден: workers ", "RAM limit found: workers "},                       // 100
            {", продолжаю безопасно", ", continuing safely"},                                   // 101
            {": RAM предел, повторю безопаснее", ": RAM limit; retrying safely"},               // 102
            {"Выбранная AI-модель может быть тяжёлой для текущего железа.", FROM_WHOLE_TEXTS},  // 103
            {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install "
             "ffmpeg\nСейчас не найдено: ", FROM_WHOLE_TEXTS},          // 104
            {"Не удалось подготовить саммери:\n", FROM_WHOLE_TEXTS},    // 105
            {"Не удалось экспортировать диалог:\n", FROM_WHOLE_TEXTS},  // 106
            {"Не удалось загрузить модель:\n", FROM_WHOLE_TEXTS},       // 107
            {"Не удалось загрузить AI-модель:\n", FROM_WHOLE_TEXTS},    // 108
        });
    // The reference stays valid after the return because the catalog has static storage and lives
    // until the program shuts down. Callers share this one const object, so no call pays for
    // building the table again and nobody can alter it through the reference. Code that runs
    // during static destruction should not rely on it, since the catalog may already be destroyed
    // by then. The language also guarantees that when several threads make the first call
    // together, one builds the table while the others wait, so no lock is needed here.
    return catalog;
}

}  // namespace tindrel::i18n
