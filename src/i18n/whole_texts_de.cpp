// German whole-text catalog: exact Russian interface texts and their translations.
#include "i18n/whole_text_keys.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Each row pairs the exact Russian text with its German form, and the key must match the interface
// text byte for byte, including spaces, punctuation and line breaks. " токенов" keeps its leading
// space, and "Саммери остановлено" with and without a final period are two separate rows, 183 and
// 184. A key ending in "\n" or ": ", such as rows 161 and 173, matches only while nothing has been
// appended to it; once a detail is joined on, the exact lookup misses and the fragment pass takes
// over. Change a key together with the text it translates.
const Catalog& whole_texts_de() {
    // The trailing numbers follow the row order shared with whole_text_keys(), so a row added or
    // removed here needs the same change at the same position there and in the other languages.
    // Adjacent literals are joined with nothing between them, so the space at the end of a broken
    // line is part of the text: without it two words would run together, and in a key the lookup
    // would miss. Row 121 takes its key from API_SUMMARY_BACKEND_NOTE, which keeps it identical to
    // the dialog's note. German values may repeat: rows 28 and 49 both give "Sprecher", so a
    // translation cannot be mapped back to its key.
    static const Catalog catalog{
        {"Я", "Ich"},                                                // 1
        {"Да", "Ja"},                                                // 2
        {"Нет", "Nein"},                                             // 3
        {"Авто", "Automatisch"},                                     // 4
        {"Белый", "Weiß"},                                           // 5
        {"Синий", "Blau"},                                           // 6
        {"Чёрный", "Schwarz"},                                       // 7
        {"Системный", "System"},                                     // 8
        {"Русский", "Russisch"},                                     // 9
        {"Английский", "Englisch"},                                  // 10
        {"Ожидание", "Bereit"},                                      // 11
        {"Прослушивание", "Zuhören"},                                // 12
        {"Интерфейс", "Oberfläche"},                                 // 13
        {"Цвет интерфейса", "Oberflächenfarbe"},                     // 14
        {"Язык интерфейса", "Oberflächensprache"},                   // 15
        {"Диаризация файлов", "Diarisierung von Dateien"},           // 16
        {"Community-1 (рекомендуется)", "Community-1 (empfohlen)"},  // 17
        {"ONNX алгоритм", "ONNX-Algorithmus"},                       // 18
        {"Community-1 установлен", "Community-1 installiert"},       // 19
        {"Community-1 не установлен: используйте команду установки",
         "Community-1 ist nicht installiert: Verwenden Sie den Installationsbefehl"},  // 20
        {"Язык интерфейса изменится после перезапуска Tindrel.",
         "Die Oberflächensprache wird nach einem Neustart von Tindrel geändert."},   // 21
        {"Диалоги", "Dialoge"},                                                      // 22
        {"Новый", "Neu"},                                                            // 23
        {"Распознать", "Transkribieren"},                                            // 24
        {"Переименовать", "Umbenennen"},                                             // 25
        {"Удалить", "Löschen"},                                                      // 26
        {"Чат", "Chat"},                                                             // 27
        {"Собеседники", "Sprecher"},                                                 // 28
        {"Скачивание", "Export"},                                                    // 29
        {"Саммери", "Zusammenfassung"},                                              // 30
        {"● Старт", "● Start"},                                                      // 31
        {"Ⅱ Пауза", "Ⅱ Pause"},                                                      // 32
        {"■ Стоп", "■ Stopp"},                                                       // 33
        {"Start / продолжить", "Start / fortsetzen"},                                // 34
        {"Пауза импорта", "Import pausieren"},                                       // 35
        {"Настройки", "Einstellungen"},                                              // 36
        {"Поиск в чате", "Im Chat suchen"},                                          // 37
        {"Предыдущее совпадение", "Vorheriger Treffer"},                             // 38
        {"Следующее совпадение", "Nächster Treffer"},                                // 39
        {"Обновить", "Aktualisieren"},                                               // 40
        {"Объединить", "Zusammenführen"},                                            // 41
        {"Удалить метки", "Markierungen löschen"},                                   // 42
        {"Имя", "Name"},                                                             // 43
        {"Основной", "Hauptsprecher"},                                               // 44
        {"Фразы", "Äußerungen"},                                                     // 45
        {"Скачивание чата", "Chat-Export"},                                          // 46
        {"Форматы", "Formate"},                                                      // 47
        {"Время", "Zeit"},                                                           // 48
        {"Собеседник", "Sprecher"},                                                  // 49
        {"Источник", "Quelle"},                                                      // 50
        {"Имя + источник", "Name + Quelle"},                                         // 51
        {"Не добавлять", "Nicht hinzufügen"},                                        // 52
        {"Скачать", "Exportieren"},                                                  // 53
        {"Сохранить выбранный диалог", "Ausgewählten Dialog exportieren"},           // 54
        {"Выберите диалог для экспорта", "Wählen Sie einen Dialog zum Exportieren"},  // 55
        {"Строка экспорта: дата время / собеседник / текст",
         "Exportzeile: Datum Uhrzeit / Sprecher / Text"},         // 56
        {"Скачивание саммери", "Export der Zusammenfassung"},  // 57
        {"Выберите сохранённую версию саммери",
         "Wählen Sie eine gespeicherte Version der Zusammenfassung"},                                   // 58
        {"Форматы саммери", "Formate der Zusammenfassung"},                                             // 59
        {"Скачать саммери", "Zusammenfassung exportieren"},                                             // 60
        {"Сохранить выбранную версию саммери", "Ausgewählte Version der Zusammenfassung exportieren"},  // 61
        {"Подготовить саммери", "Zusammenfassung erstellen"},                                           // 62
        {"Собрать структурное саммери текущего диалога",
         "Strukturierte Zusammenfassung des aktuellen Dialogs erstellen"},  // 63
        {"Саммери: idle", "Zusammenfassung: bereit"},                       // 64
        {"Саммери: подготовка", "Zusammenfassung: wird erstellt"},          // 65
        {"Саммери: готово", "Zusammenfassung: fertig"},                     // 66
        {"Здесь появится саммери выбранного диалога",
         "Hier erscheint die Zusammenfassung des ausgewählten Dialogs"},                       // 67
        {"Редактировать саммери", "Zusammenfassung bearbeiten"},                               // 68
        {"Сохранить · Ctrl+S", "Speichern · Ctrl+S"},                                          // 69
        {"Сохранить саммери", "Zusammenfassung speichern"},                                    // 70
        {"Выйти из редактирования", "Bearbeitung beenden"},                                    // 71
        {"Редактировать реплику", "Äußerung bearbeiten"},                                      // 72
        {"Сохранить реплику", "Äußerung speichern"},                                           // 73
        {"Саммери ещё не подготовлено", "Die Zusammenfassung wurde noch nicht erstellt"},      // 74
        {"Выберите диалог для саммери.", "Wählen Sie einen Dialog für die Zusammenfassung."},  // 75
        {"В выбранном диалоге пока нет фраз.",
         "Der ausgewählte Dialog enthält noch keine Äußerungen."},                             // 76
        {"Распознавание: idle", "Transkription: bereit"},                                      // 77
        {"Обработка: idle", "Verarbeitung: bereit"},                                           // 78
        {"Распознавание речи", "Spracherkennung"},                                             // 79
        {"Модель STT", "STT-Modell"},                                                          // 80
        {"Железо STT", "STT-Gerät"},                                                           // 81
        {"Процессы STT", "STT-Prozesse"},                                                      // 82
        {"Backend STT", "STT-Backend"},                                                        // 83
        {"Расчёт STT", "STT-Berechnung"},                                                      // 84
        {"Память STT", "STT-Speicher"},                                                        // 85
        {"Загрузка моделей", "Modell-Download"},                                               // 86
        {"Маршрут Hugging Face", "Hugging-Face-Verbindung"},                                        // 87
        {"Профиль", "Profil"},                                                                 // 88
        {"Авто: проверить proxy и direct", "Automatisch: Proxy und Direktverbindung prüfen"},  // 89
        {"Системный proxy", "System-Proxy"},                                                   // 90
        {"Прямое подключение", "Direktverbindung"},                                            // 91
        {"Максимум скорости", "Maximale Geschwindigkeit"},                                     // 92
        {"Баланс", "Ausgewogen"},                                                              // 93
        {"Стабильный", "Stabil"},                                                              // 94
        {"AI / Саммери", "KI / Zusammenfassung"},                                              // 95
        {"Модели", "Modelle"},                                                                 // 96
        {"Модель AI", "KI-Modell"},                                                            // 97
        {"Контекст модели", "Modellkontext"},                                                  // 98
        {"Контекст", "Kontext"},                                                               // 99
        {" токенов", " Token"},                                                                // 100
        {"Железо AI", "KI-Gerät"},                                                             // 101
        {"Оценка", "Schätzung"},                                                               // 102
        {"Память", "Speicher"},                                                                // 103
        {"Распределение", "Aufteilung"},                                                       // 104
        {"Больший контекст вмещает больше текста, но увеличивает расход RAM/VRAM на KV-кэш и может замедлить "
         "генерацию.",
         "Ein größerer Kontext fasst mehr Text, erhöht aber den RAM/VRAM-Bedarf für den KV-Cache und kann "
         "die Generierung verlangsamen."},                                                         // 105
        {"Локальный GGUF", "Lokales GGUF"},                                                        // 106
        {"Не выбран", "Nicht ausgewählt"},                                                         // 107
        {"Выбрать...", "Auswählen..."},                                                            // 108
        {"Выбрать GGUF-модель", "GGUF-Modell auswählen"},                                          // 109
        {"Сбросить", "Zurücksetzen"},                                                              // 110
        {"Выбрать скачанный вручную GGUF-файл", "Manuell heruntergeladene GGUF-Datei auswählen"},  // 111
        {"Не использовать внешний GGUF-файл", "Keine externe GGUF-Datei verwenden"},               // 112
        {"Скачать через Ollama", "Über Ollama herunterladen"},                                     // 113
        {"Открыть GGUF", "GGUF öffnen"},                                                           // 114
        {"Копировать URL", "URL kopieren"},                                                        // 115
        {"Проверить API", "API prüfen"},                                                           // 116
        {"Применить", "Übernehmen"},                                                               // 117
        {"Отмена", "Abbrechen"},                                                                   // 118
        {"Укажите API key.", "Geben Sie einen API-Schlüssel an."},                                 // 119
        {"Для API-саммери нужен API key.",
         "Für die API-Zusammenfassung wird ein API-Schlüssel benötigt."},  // 120
        {API_SUMMARY_BACKEND_NOTE,
         "Das API-Backend sendet den Text des ausgewählten Dialogs an einen externen Anbieter. Der "
         "API-Schlüssel wird im sicheren Anmeldedatenspeicher des Systems abgelegt."},  // 121
        {"Авто выбирает самый мощный доступный CUDA GPU, иначе CPU. AMD/Intel GPU показаны только "
         "диагностически и пока не используются.",
         "Automatisch wählt die leistungsstärkste verfügbare CUDA-GPU, sonst die CPU. AMD/Intel-GPUs werden "
         "nur zur Diagnose angezeigt und noch nicht verwendet."},  // 122
        {"Авто сравнивает proxy и прямое подключение на коротком диапазоне. Загрузка идёт через Xet; при "
         "зависании приложение продолжает через параллельный HTTP Range и сохраняет partial между запусками.",
         "Automatisch vergleicht Proxy und Direktverbindung über einen kurzen Bereich. Der Download läuft "
         "über Xet; hängt er, setzt die Anwendung über parallele HTTP-Range-Anfragen fort und behält "
         "Teildateien zwischen den Starts."},  // 123
        {"Основной путь: встроенный GGUF или скачанный вручную `.gguf` в поле `Локальный GGUF`. Встроенная "
         "загрузка использует Xet и автоматически переходит на возобновляемый HTTP Range при сетевых "
         "проблемах.",
         "Hauptweg: das integrierte GGUF oder eine manuell heruntergeladene `.gguf` im Feld `Lokales GGUF`. "
         "Der integrierte Download verwendet Xet und wechselt bei Netzwerkproblemen automatisch zu "
         "fortsetzbarem HTTP Range."},  // 124
        {"Путь к внешнему .gguf. Файл не копируется в каталог приложения.",
         "Pfad zu einer externen .gguf. Die Datei wird nicht in den Anwendungsordner kopiert."},  // 125
        {"Авто (встроенный GGUF)", "Automatisch (integriertes GGUF)"},                            // 126
        {"Встроенный GGUF / внешний файл", "Integriertes GGUF / externe Datei"},                  // 127
        {"Авто (подобрать при подготовке)    —", "Automatisch (beim Erstellen auswählen)    —"},  // 128
        {"Открыть прямую ссылку GGUF, если она известна; иначе страницу модели",
         "Direkten GGUF-Link öffnen, falls bekannt; sonst die Modellseite"},  // 129
        {"Скопировать прямую ссылку GGUF, если она известна; иначе страницу модели",
         "Direkten GGUF-Link kopieren, falls bekannt; sonst die Modellseite"},  // 130
        {"Закрыть настройки и выполнить `ollama pull` для выбранной модели",
         "Einstellungen schließen und `ollama pull` für das ausgewählte Modell ausführen"},  // 131
        {"Настройки можно менять только когда запись и импорт остановлены.",
         "Einstellungen können nur geändert werden, wenn Aufnahme und Import gestoppt sind."},  // 132
        {"Настройки можно применять только когда приложение idle.",
         "Einstellungen können nur übernommen werden, wenn die Anwendung bereit ist."},  // 133
        {"Остановите текущую операцию перед применением настроек.",
         "Stoppen Sie den laufenden Vorgang, bevor Sie Einstellungen übernehmen."},                    // 134
        {"Выбранное устройство не поддерживается.", "Das ausgewählte Gerät wird nicht unterstützt."},  // 135
        {"Выбранное AI-устройство не поддерживается.",
         "Das ausgewählte KI-Gerät wird nicht unterstützt."},  // 136
        {"Выбранная AI-модель может быть тяжёлой для текущего железа.",
         "Das ausgewählte KI-Modell ist für die aktuelle Hardware möglicherweise zu schwer."},  // 137
        {"Выбранное количество процессов выше безопасной рекомендации.\nЭто может привести к нехватке памяти "
         "при тяжёлых моделях.\nПрименить настройки?",
         "Die gewählte Prozessanzahl liegt über der sicheren Empfehlung.\nBei großen Modellen kann der "
         "Speicher knapp werden.\nEinstellungen übernehmen?"},  // 138
        {"Вы выбрали больше процессов, чем рекомендует RAM guard. Импорт начнёт с 1 worker и будет повышать "
         "лимит постепенно. При OOM приложение откатится к последнему стабильному лимиту.",
         "Sie haben mehr Prozesse gewählt, als der Speicherschutz empfiehlt. Der Import beginnt mit 1 Worker "
         "und erhöht das Limit schrittweise. Bei Speichermangel kehrt die Anwendung zum letzten stabilen "
         "Limit zurück."},                                                            // 139
        {"Начать live-запись", "Live-Aufnahme starten"},                              // 140
        {"Продолжить распознавание файла", "Dateitranskription fortsetzen"},          // 141
        {"Модель загружается", "Modell wird geladen"},                                // 142
        {"AI / Саммери выполняется", "KI / Zusammenfassung läuft"},                   // 143
        {"Остановить подготовку саммери", "Erstellung der Zusammenfassung stoppen"},  // 144
        {"Start недоступен во время текущей операции",
         "Start ist während des laufenden Vorgangs nicht verfügbar"},                  // 145
        {"Нет выбранного диалога", "Kein Dialog ausgewählt"},                          // 146
        {"Создайте или выберите диалог.", "Erstellen oder wählen Sie einen Dialog."},  // 147
        {"Выберите диалог.", "Wählen Sie einen Dialog."},                              // 148
        {"Название диалога:", "Dialogname:"},                                          // 149
        {"Что распознать:", "Was soll transkribiert werden?"},                         // 150
        {"Файл", "Datei"},                                                             // 151
        {"Папка", "Ordner"},                                                           // 152
        {"Как импортировать папку:", "Wie soll der Ordner importiert werden?"},        // 153
        {"Каждый файл = отдельный диалог", "Jede Datei = ein eigener Dialog"},         // 154
        {"Вся папка = один диалог", "Ganzer Ordner = ein Dialog"},                     // 155
        {"Как импортировать аудио из контейнера:",
         "Wie soll Audio aus dem Container importiert werden?"},                               // 156
        {"Авто: основная аудиодорожка · mono mix", "Automatisch: Hauptaudiospur · Mono-Mix"},  // 157
        {"Все аудиодорожки · отдельные диалоги", "Alle Audiospuren · eigene Dialoge"},         // 158
        {"Выбранный файл не похож на поддерживаемое медиа.",
         "Die ausgewählte Datei sieht nicht nach unterstützten Medien aus."},  // 159
        {"В выбранной папке не найдено поддерживаемых медиафайлов.",
         "Im ausgewählten Ordner wurden keine unterstützten Mediendateien gefunden."},  // 160
        {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install "
         "ffmpeg\nСейчас не найдено: ",
         "Für die Dateitranskription werden ffmpeg und ffprobe benötigt.\nInstallieren Sie sie mit: sudo apt "
         "install ffmpeg\nNicht gefunden: "},                                                       // 161
        {"Имя собеседника:", "Sprechername:"},                                                      // 162
        {"Объединить в:", "Zusammenführen in:"},                                                    // 163
        {"Выберите ровно одного собеседника.", "Wählen Sie genau einen Sprecher."},                 // 164
        {"Выберите хотя бы одного собеседника.", "Wählen Sie mindestens einen Sprecher."},          // 165
        {"Выберите хотя бы двух собеседников.", "Wählen Sie mindestens zwei Sprecher."},            // 166
        {"Выберите хотя бы один формат для экспорта.", "Wählen Sie mindestens ein Exportformat."},  // 167
        {"Куда сохранить чат", "Chat exportieren nach"},                                            // 168
        {"Выберите сохранённую версию саммери.",
         "Wählen Sie eine gespeicherte Version der Zusammenfassung."},  // 169
        {"Эта версия саммери уже была изменена. Скопируйте свои правки, выйдите из редактора и откройте "
         "версию заново.",
         "Diese Version der Zusammenfassung wurde bereits geändert. Kopieren Sie Ihre Änderungen, verlassen "
         "Sie den Editor und öffnen Sie die Version erneut."},  // 170
        {"Саммери сохранено", "Zusammenfassung gespeichert"},   // 171
        {"Эта реплика уже была изменена. Скопируйте свои правки и откройте диалог заново.",
         "Diese Äußerung wurde bereits geändert. Kopieren Sie Ihre Änderungen und öffnen Sie den Dialog "
         "erneut."},                                                                             // 172
        {"Не удалось сохранить реплику:\n", "Die Äußerung konnte nicht gespeichert werden:\n"},  // 173
        {"Реплика сохранена", "Äußerung gespeichert"},                                           // 174
        {"Есть несохранённые изменения. При переходе они будут потеряны.\n\nСохраните их кнопкой с дискетой "
         "или сочетанием Ctrl+S.",
         "Es gibt ungespeicherte Änderungen. Beim Fortfahren gehen sie verloren.\n\nSpeichern Sie sie mit "
         "der Disketten-Schaltfläche oder mit Ctrl+S."},  // 175
        {"Сохранить", "Speichern"},                       // 176
        {"Не сохранять", "Nicht speichern"},              // 177
        {"Остановите текущую операцию перед экспортом саммери.",
         "Stoppen Sie den laufenden Vorgang, bevor Sie die Zusammenfassung exportieren."},  // 178
        {"Выберите хотя бы один формат для экспорта саммери.",
         "Wählen Sie mindestens ein Format für den Export der Zusammenfassung."},                       // 179
        {"Куда сохранить саммери", "Zusammenfassung exportieren nach"},                                 // 180
        {"Готовлю саммери...", "Zusammenfassung wird erstellt..."},                                     // 181
        {"Саммери готово", "Zusammenfassung fertig"},                                                   // 182
        {"Саммери остановлено", "Zusammenfassung gestoppt"},                                            // 183
        {"Саммери остановлено.", "Zusammenfassung gestoppt."},                                          // 184
        {"Останавливаю саммери...", "Zusammenfassung wird gestoppt..."},                                // 185
        {"Ошибка саммери", "Fehler bei der Zusammenfassung"},                                           // 186
        {"Не удалось подготовить саммери:\n", "Die Zusammenfassung konnte nicht erstellt werden:\n"},   // 187
        {"Не удалось сохранить саммери:\n", "Die Zusammenfassung konnte nicht gespeichert werden:\n"},  // 188
        {"Не удалось экспортировать саммери:\n",
         "Die Zusammenfassung konnte nicht exportiert werden:\n"},                                // 189
        {"Не удалось экспортировать диалог:\n", "Der Dialog konnte nicht exportiert werden:\n"},  // 190
        {"Не удалось загрузить модель:\n", "Das Modell konnte nicht geladen werden:\n"},          // 191
        {"Не удалось загрузить AI-модель:\n", "Das KI-Modell konnte nicht heruntergeladen werden:\n"},    // 192
        {"Ошибка загрузки модели", "Fehler beim Laden des Modells"},                              // 193
        {"Ошибка загрузки AI-модели", "Fehler beim Download des KI-Modells"},                        // 194
        {"Загрузка AI", "KI-Download"},                                                           // 195
        {"Загрузка модели остановлена; прогресс сохранён",
         "Modell-Download gestoppt; Fortschritt gespeichert"},  // 196
        {"Загрузка AI-модели остановлена; прогресс сохранён",
         "Download des KI-Modells gestoppt; Fortschritt gespeichert"},                      // 197
        {"Модель найдена в локальном кэше", "Modell im lokalen Cache gefunden"},            // 198
        {"Модель уже есть в локальном кэше.", "Das Modell ist bereits im lokalen Cache."},  // 199
        {"Модель скачана, выбранный STT backend загружает её в память.",
         "Das Modell ist heruntergeladen; das ausgewählte STT-Backend lädt es in den Speicher."},  // 200
        {"Parakeet TDT v3 Q8 работает через CPU backend NeMo-Speech.",
         "Parakeet TDT v3 Q8 läuft über das CPU-Backend von NeMo-Speech."},  // 201
        {"Parakeet использует один CPU-процесс: один запуск NeMo-Speech загружает модель один раз на задание "
         "распознавания.",
         "Parakeet verwendet einen CPU-Prozess: Ein NeMo-Speech-Lauf lädt das Modell einmal pro "
         "Transkriptionsauftrag."},  // 202
        {"Проверяю целостность NeMo-Speech и Parakeet. Модель будет загружаться один раз на задание "
         "распознавания.",
         "Die Integrität von NeMo-Speech und Parakeet wird geprüft. Das Modell wird einmal pro "
         "Transkriptionsauftrag geladen."},  // 203
        {"Проверяю установку NeMo-Speech и Parakeet. После проверки модель будет загружаться один раз на "
         "задание распознавания.",
         "Die Installation von NeMo-Speech und Parakeet wird geprüft. Nach der Prüfung wird das Modell "
         "einmal pro Transkriptionsauftrag geladen."},   // 204
        {"Проверка кэша", "Cache wird geprüft"},         // 205
        {"Переход на HTTP", "Wechsel zu HTTP"},          // 206
        {"Загрузка в память", "Laden in den Speicher"},  // 207
        {"Готово", "Fertig"},                            // 208
        {"Ошибка", "Fehler"},                            // 209
    };
    // Every call hands out a reference to the same object, so nothing is copied and the table must
    // not be changed. The language guarantees that concurrent first calls build it only once, and
    // that a build ended by an exception is tried again on the next call. The reference stays
    // valid until static objects are destroyed at program exit; a static object constructed before
    // the first call outlives the table, so its destructor must not use it.
    return catalog;
}

}  // namespace tindrel::i18n
