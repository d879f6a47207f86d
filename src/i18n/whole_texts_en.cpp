// English whole-text catalog: exact Russian interface texts and their translations.
// Also the fallback of every other language.
#include "i18n/whole_text_keys.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Supplies the English side of the interface as pairs of a Russian source text and its
// translation, built once and then handed out by const reference. The first call constructs the
// table from the literals below, and later calls return the same object without rebuilding it. A
// row stands for a complete text, so word order, punctuation and line breaks can differ between
// languages without any assembly from single words. The Russian half is the identity of a row:
// rewording it here alone breaks its link with the same text elsewhere, while the English half can
// be reworded freely. Nothing is modified after construction.
const Catalog& whole_texts_en() {
    // Keys must agree character for character, including edges: row 100 starts with a space, row
    // 161 ends with ": " and rows 187 to 192 end with ":\n", so text can follow directly, and the
    // translations keep the same edges. Rows 183 and 184 differ only by a final period and are
    // separate keys. Long texts are split into adjacent literals that the compiler joins with
    // nothing between them, so in row 105 the space after "может" must stay inside the first
    // piece. Row 121 takes its key from a shared constant; changing that constant leaves this
    // translation to be updated by hand.
    static const Catalog
        catalog{
            {"Я", "Me"},                                                   // 1
            {"Да", "Yes"},                                                 // 2
            {"Нет", "No"},                                                 // 3
            {"Авто", "Auto"},                                              // 4
            {"Белый", "White"},                                            // 5
            {"Синий", "Blue"},                                             // 6
            {"Чёрный", "Black"},                                           // 7
            {"Системный", "System"},                                       // 8
            {"Русский", "Russian"},                                        // 9
            {"Английский", "English"},                                     // 10
            {"Ожидание", "Idle"},                                          // 11
            {"Прослушивание", "Listening"},                                // 12
            {"Интерфейс", "Interface"},                                    // 13
            {"Цвет интерфейса", "Interface color"},                        // 14
            {"Язык интерфейса", "Interface language"},                     // 15
            {"Диаризация файлов", "File diarization"},                     // 16
            {"Community-1 (рекомендуется)", "Community-1 (recommended)"},  // 17
            {"ONNX алгоритм", "ONNX algorithm"},                           // 18
            {"Community-1 установлен", "Community-1 installed"},           // 19
            {"Community-1 не установлен: используйте команду установки",
             "Community-1 is not installed: use the install command"},  // 20
            {"Язык интерфейса изменится после перезапуска Tindrel.",
             "The interface language will change after Tindrel is restarted."},  // 21
            {"Диалоги", "Dialogs"},                                              // 22
            {"Новый", "New"},                                                    // 23
            {"Распознать", "Transcribe"},                                        // 24
            {"Переименовать", "Rename"},                                         // 25
            {"Удалить", "Delete"},                                               // 26
            {"Чат", "Chat"},                                                     // 27
            {"Собеседники", "Speakers"},                                         // 28
            {"Скачивание", "Export"},                                            // 29
            {"Саммери", "Summary"},                                              // 30
            {"● Старт", "● Start"},                                              // 31
            {"Ⅱ Пауза", "Ⅱ Pause"},                                              // 32
            {"■ Стоп", "■ Stop"},                                                // 33
            {"Start / продолжить", "Start / resume"},                            // 34
            {"Пауза импорта", "Pause import"},                                   // 35
            {"Настройки", "Settings"},                                           // 36
            {"Поиск в чате", "Search in chat"},                                  // 37
            {"Предыдущее совпадение", "Previous match"},                         // 38
            {"Следующее совпадение", "Next match"},                              // 39
            {"Обновить", "Refresh"},                                             // 40
            {"Объединить", "Merge"},                                             // 41
            {"Удалить метки", "Delete labels"},                                  // 42
            {"Имя", "Name"},                                                     // 43
            {"Основной", "Primary"},                                             // 44
            {"Фразы", "Utterances"},                                             // 45
            {"Скачивание чата", "Chat export"},                                  // 46
            {"Форматы", "Formats"},                                              // 47
            {"Время", "Time"},                                                   // 48
            {"Собеседник", "Speaker"},                                           // 49
            {"Источник", "Source"},                                              // 50
            {"Имя + источник", "Name + source"},                                 // 51
            {"Не добавлять", "Don’t include"},                                   // 52
            {"Скачать", "Export"},                                               // 53
            {"Сохранить выбранный диалог", "Export the selected dialog"},        // 54
            {"Выберите диалог для экспорта", "Select a dialog to export"},       // 55
            {"Строка экспорта: дата время / собеседник / текст",
             "Export line: date time / speaker / text"},                                    // 56
            {"Скачивание саммери", "Summary export"},                                       // 57
            {"Выберите сохранённую версию саммери", "Select a saved summary version"},      // 58
            {"Форматы саммери", "Summary formats"},                                         // 59
            {"Скачать саммери", "Export summary"},                                          // 60
            {"Сохранить выбранную версию саммери", "Export the selected summary version"},  // 61
            {"Подготовить саммери", "Prepare summary"},                                     // 62
            {"Собрать структурное саммери текущего диалога",
             "Build a structured summary of the current dialog"},  // 63
            {"Саммери: idle", "Summary: idle"},                    // 64
            {"Саммери: подготовка", "Summary: preparing"},         // 65
            {"Саммери: готово", "Summary: ready"},                 // 66
            {"Здесь появится саммери выбранного диалога",
             "The summary of the selected dialog will appear here"},                               // 67
            {"Редактировать саммери", "Edit summary"},                                             // 68
            {"Сохранить · Ctrl+S", "Save · Ctrl+S"},                                               // 69
            {"Сохранить саммери", "Save summary"},                                                 // 70
            {"Выйти из редактирования", "Exit editing"},                                           // 71
            {"Редактировать реплику", "Edit utterance"},                                           // 72
            {"Сохранить реплику", "Save utterance"},                                               // 73
            {"Саммери ещё не подготовлено", "The summary has not been prepared yet"},              // 74
            {"Выберите диалог для саммери.", "Select a dialog to summarize."},                     // 75
            {"В выбранном диалоге пока нет фраз.", "The selected dialog has no utterances yet."},  // 76
            {"Распознавание: idle", "Transcription: idle"},                                        // 77
            {"Обработка: idle", "Processing: idle"},                                               // 78
            {"Распознавание речи", "Speech recognition"},                                          // 79
            {"Модель STT", "STT model"},                                                           // 80
            {"Железо STT", "STT device"},                                                          // 81
            {"Процессы STT", "STT processes"},                                                     // 82
            {"Backend STT", "STT backend"},                                                        // 83
            {"Расчёт STT", "STT estimate"},                                                        // 84
            {"Память STT", "STT memory"},                                                          // 85
            {"Загрузка моделей", "Model download"},                                                // 86
            {"Маршрут Hugging Face", "Hugging Face route"},                                        // 87
            {"Профиль", "Profile"},                                                                // 88
            {"Авто: проверить proxy и direct", "Auto: check proxy and direct"},                    // 89
            {"Системный proxy", "System proxy"},                                                   // 90
            {"Прямое подключение", "Direct connection"},                                           // 91
            {"Максимум скорости", "Maximum speed"},                                                // 92
            {"Баланс", "Balanced"},                                                                // 93
            {"Стабильный", "Stable"},                                                              // 94
            {"AI / Саммери", "AI / Summary"},                                                      // 95
            {"Модели", "Models"},                                                                  // 96
            {"Модель AI", "AI model"},                                                             // 97
            {"Контекст модели", "Model context"},                                                  // 98
            {"Контекст", "Context"},                                                               // 99
            {" токенов", " tokens"},                                                               // 100
            {"Железо AI", "AI device"},                                                            // 101
            {"Оценка", "Estimate"},                                                                // 102
            {"Память", "Memory"},                                                                  // 103
            {"Распределение", "Allocation"},                                                       // 104
            {"Больший контекст вмещает больше текста, но увеличивает расход RAM/VRAM на KV-кэш и может "
             "замедлить генерацию.",
             "A larger context holds more text but increases RAM/VRAM use for the KV cache and may slow down "
             "generation."},                                                                    // 105
            {"Локальный GGUF", "Local GGUF"},                                                   // 106
            {"Не выбран", "Not selected"},                                                      // 107
            {"Выбрать...", "Choose..."},                                                        // 108
            {"Выбрать GGUF-модель", "Choose a GGUF model"},                                     // 109
            {"Сбросить", "Reset"},                                                              // 110
            {"Выбрать скачанный вручную GGUF-файл", "Choose a manually downloaded GGUF file"},  // 111
            {"Не использовать внешний GGUF-файл", "Don’t use an external GGUF file"},           // 112
            {"Скачать через Ollama", "Download via Ollama"},                                    // 113
            {"Открыть GGUF", "Open GGUF"},                                                      // 114
            {"Копировать URL", "Copy URL"},                                                     // 115
            {"Проверить API", "Test API"},                                                      // 116
            {"Применить", "Apply"},                                                             // 117
            {"Отмена", "Cancel"},                                                               // 118
            {"Укажите API key.", "Enter an API key."},                                          // 119
            {"Для API-саммери нужен API key.", "The API summary needs an API key."},            // 120
            {API_SUMMARY_BACKEND_NOTE,
             "The API backend sends the text of the selected dialog to an external provider. The API key is "
             "kept in the system’s secure credential store."},  // 121
            {"Авто выбирает самый мощный доступный CUDA GPU, иначе CPU. AMD/Intel GPU показаны только "
             "диагностически и пока не используются.",
             "Auto picks the most powerful available CUDA GPU, otherwise the CPU. AMD/Intel GPUs are shown "
             "for diagnostics only and are not used yet."},  // 122
            {"Авто сравнивает proxy и прямое подключение на коротком диапазоне. Загрузка идёт через Xet; при "
             "зависании приложение продолжает через параллельный HTTP Range и сохраняет partial между "
             "запусками.",
             "Auto compares the proxy and a direct connection on a short range. Downloads go through Xet; if "
             "a download stalls, the application continues over parallel HTTP Range requests and keeps "
             "partial files between runs."},  // 123
            {"Основной путь: встроенный GGUF или скачанный вручную `.gguf` в поле `Локальный GGUF`. "
             "Встроенная загрузка использует Xet и автоматически переходит на возобновляемый HTTP Range при "
             "сетевых проблемах.",
             "Main path: the built-in GGUF or a manually downloaded `.gguf` in the `Local GGUF` field. The "
             "built-in download uses Xet and switches automatically to resumable HTTP Range on network "
             "problems."},  // 124
            {"Путь к внешнему .gguf. Файл не копируется в каталог приложения.",
             "Path to an external .gguf. The file is not copied into the application folder."},  // 125
            {"Авто (встроенный GGUF)", "Auto (built-in GGUF)"},                                  // 126
            {"Встроенный GGUF / внешний файл", "Built-in GGUF / external file"},                 // 127
            {"Авто (подобрать при подготовке)    —", "Auto (select when preparing)    —"},       // 128
            {"Открыть прямую ссылку GGUF, если она известна; иначе страницу модели",
             "Open the direct GGUF link if it is known; otherwise the model page"},  // 129
            {"Скопировать прямую ссылку GGUF, если она известна; иначе страницу модели",
             "Copy the direct GGUF link if it is known; otherwise the model page"},  // 130
            {"Закрыть настройки и выполнить `ollama pull` для выбранной модели",
             "Close settings and run `ollama pull` for the selected model"},  // 131
            {"Настройки можно менять только когда запись и импорт остановлены.",
             "Settings can only be changed while recording and import are stopped."},  // 132
            {"Настройки можно применять только когда приложение idle.",
             "Settings can only be applied while the application is idle."},  // 133
            {"Остановите текущую операцию перед применением настроек.",
             "Stop the current operation before applying settings."},                              // 134
            {"Выбранное устройство не поддерживается.", "The selected device is not supported."},  // 135
            {"Выбранное AI-устройство не поддерживается.",
             "The selected AI device is not supported."},  // 136
            {"Выбранная AI-модель может быть тяжёлой для текущего железа.",
             "The selected AI model may be too heavy for the current hardware."},  // 137
            {"Выбранное количество процессов выше безопасной рекомендации.\nЭто может привести к нехватке "
             "памяти при тяжёлых моделях.\nПрименить настройки?",
             "The selected process count is above the safe recommendation.\nHeavy models may run out of "
             "memory.\nApply settings?"},  // 138
            {"Вы выбрали больше процессов, чем рекомендует RAM guard. Импорт начнёт с 1 worker и будет "
             "повышать лимит постепенно. При OOM приложение откатится к последнему стабильному лимиту.",
             "You selected more processes than the RAM guard recommends. The import will start with 1 worker "
             "and raise the limit gradually. On OOM the application will fall back to the last stable "
             "limit."},                                                       // 139
            {"Начать live-запись", "Start live recording"},                   // 140
            {"Продолжить распознавание файла", "Resume file transcription"},  // 141
            {"Модель загружается", "The model is loading"},                   // 142
            {"AI / Саммери выполняется", "AI / Summary in progress"},         // 143
            {"Остановить подготовку саммери", "Stop summary preparation"},    // 144
            {"Start недоступен во время текущей операции",
             "Start is unavailable during the current operation"},                  // 145
            {"Нет выбранного диалога", "No dialog selected"},                       // 146
            {"Создайте или выберите диалог.", "Create or select a dialog."},        // 147
            {"Выберите диалог.", "Select a dialog."},                               // 148
            {"Название диалога:", "Dialog name:"},                                  // 149
            {"Что распознать:", "What do you want to transcribe?"},                 // 150
            {"Файл", "File"},                                                       // 151
            {"Папка", "Folder"},                                                    // 152
            {"Как импортировать папку:", "How do you want to import the folder?"},  // 153
            {"Каждый файл = отдельный диалог", "Each file = a separate dialog"},    // 154
            {"Вся папка = один диалог", "Whole folder = one dialog"},               // 155
            {"Как импортировать аудио из контейнера:",
             "How do you want to import audio from the container?"},                          // 156
            {"Авто: основная аудиодорожка · mono mix", "Auto: main audio track · mono mix"},  // 157
            {"Все аудиодорожки · отдельные диалоги", "All audio tracks · separate dialogs"},  // 158
            {"Выбранный файл не похож на поддерживаемое медиа.",
             "The selected file does not look like supported media."},  // 159
            {"В выбранной папке не найдено поддерживаемых медиафайлов.",
             "No supported media files were found in the selected folder."},  // 160
            {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install "
             "ffmpeg\nСейчас не найдено: ",
             "ffmpeg and ffprobe are required for file transcription.\nInstall them with: sudo apt install "
             "ffmpeg\nMissing: "},                                                                 // 161
            {"Имя собеседника:", "Speaker name:"},                                                 // 162
            {"Объединить в:", "Merge into:"},                                                      // 163
            {"Выберите ровно одного собеседника.", "Select exactly one speaker."},                 // 164
            {"Выберите хотя бы одного собеседника.", "Select at least one speaker."},              // 165
            {"Выберите хотя бы двух собеседников.", "Select at least two speakers."},              // 166
            {"Выберите хотя бы один формат для экспорта.", "Select at least one export format."},  // 167
            {"Куда сохранить чат", "Export chat to"},                                              // 168
            {"Выберите сохранённую версию саммери.", "Select a saved summary version."},           // 169
            {"Эта версия саммери уже была изменена. Скопируйте свои правки, выйдите из редактора и откройте "
             "версию заново.",
             "This summary version has already been changed. Copy your edits, exit the editor and open the "
             "version again."},                      // 170
            {"Саммери сохранено", "Summary saved"},  // 171
            {"Эта реплика уже была изменена. Скопируйте свои правки и откройте диалог заново.",
             "This utterance has already been changed. Copy your edits and open the dialog again."},  // 172
            {"Не удалось сохранить реплику:\n", "Could not save the utterance:\n"},                   // 173
            {"Реплика сохранена", "Utterance saved"},                                                 // 174
            {"Есть несохранённые изменения. При переходе они будут потеряны.\n\nСохраните их кнопкой с "
             "дискетой или сочетанием Ctrl+S.",
             "There are unsaved changes. They will be lost if you continue.\n\nSave them with the disk "
             "button or Ctrl+S."},           // 175
            {"Сохранить", "Save"},           // 176
            {"Не сохранять", "Don’t save"},  // 177
            {"Остановите текущую операцию перед экспортом саммери.",
             "Stop the current operation before exporting the summary."},  // 178
            {"Выберите хотя бы один формат для экспорта саммери.",
             "Select at least one format for the summary export."},                       // 179
            {"Куда сохранить саммери", "Export summary to"},                              // 180
            {"Готовлю саммери...", "Preparing summary..."},                               // 181
            {"Саммери готово", "Summary ready"},                                          // 182
            {"Саммери остановлено", "Summary stopped"},                                   // 183
            {"Саммери остановлено.", "Summary stopped."},                                 // 184
            {"Останавливаю саммери...", "Stopping summary..."},                           // 185
            {"Ошибка саммери", "Summary error"},                                          // 186
            {"Не удалось подготовить саммери:\n", "Could not prepare the summary:\n"},    // 187
            {"Не удалось сохранить саммери:\n", "Could not save the summary:\n"},         // 188
            {"Не удалось экспортировать саммери:\n", "Could not export the summary:\n"},  // 189
            {"Не удалось экспортировать диалог:\n", "Could not export the dialog:\n"},    // 190
            {"Не удалось загрузить модель:\n", "Could not load the model:\n"},            // 191
            {"Не удалось загрузить AI-модель:\n", "Could not download the AI model:\n"},      // 192
            {"Ошибка загрузки модели", "Model loading error"},                            // 193
            {"Ошибка загрузки AI-модели", "AI model download error"},                      // 194
            {"Загрузка AI", "AI download"},                                               // 195
            {"Загрузка модели остановлена; прогресс сохранён",
             "Model download stopped; progress saved"},  // 196
            {"Загрузка AI-модели остановлена; прогресс сохранён",
             "AI model download stopped; progress saved"},                                      // 197
            {"Модель найдена в локальном кэше", "Model found in the local cache"},              // 198
            {"Модель уже есть в локальном кэше.", "The model is already in the local cache."},  // 199
            {"Модель скачана, выбранный STT backend загружает её в память.",
             "The model is downloaded; the selected STT backend is loading it into memory."},  // 200
            {"Parakeet TDT v3 Q8 работает через CPU backend NeMo-Speech.",
             "Parakeet TDT v3 Q8 runs on the NeMo-Speech CPU backend."},  // 201
            {"Parakeet использует один CPU-процесс: один запуск NeMo-Speech загружает модель один раз на "
             "задание распознавания.",
             "Parakeet uses one CPU process: one NeMo-Speech run loads the model once per transcription "
             "job."},  // 202
            {"Проверяю целостность NeMo-Speech и Parakeet. Модель будет загружаться один раз на задание "
             "распознавания.",
             "Checking the integrity of NeMo-Speech and Parakeet. The model will be loaded once per "
             "transcription job."},  // 203
            {"Проверяю установку NeMo-Speech и Parakeet. После проверки модель будет загружаться один раз на "
             "задание распознавания.",
             "Checking the NeMo-Speech and Parakeet installation. After the check, the model will be loaded "
             "once per transcription job."},               // 204
            {"Проверка кэша", "Checking cache"},           // 205
            {"Переход на HTTP", "Switching to HTTP"},      // 206
            {"Загрузка в память", "Loading into memory"},  // 207
            {"Готово", "Done"},                            // 208
            {"Ошибка", "Error"},                           // 209
        };
    // Returns a reference to the function's static object, so no rows are copied here and the
    // reference stays valid after the call, until static objects are destroyed at program exit.
    // The language guarantees that concurrent first calls construct the table once, with the other
    // callers waiting for it. If construction throws, this line is not reached and the next call
    // tries again. Because the object is const, callers can read it but must not try to change
    // rows at run time.
    return catalog;
}

}  // namespace tindrel::i18n
