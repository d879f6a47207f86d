// German fragment catalog: the fixed Russian pieces of composed interface texts, in
// catalog order. Rows that are also whole texts take their translation from that catalog.
#include "i18n/catalog_lookup.h"
#include "i18n/fragments.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// The number after each row is its place in the catalog, and the rows must follow the order of
// fragment_keys(), so a row put in the middle shifts all numbers after it. Blanks and line breaks
// at the edges of a key belong to the piece: "Созвон " becomes "Anruf " with its space, and
// without it the next word would stick to it. Near-identical keys are separate rows because
// matching is exact: "Анализ голосов" and "анализ голосов" differ in case, "\n...и ещё " and
// "\n...и еще " in one letter.
const Catalog& fragments_de() {
    // Some rows make sense only as a pair around a value. With 3 between them, rows 55 and 56 give
    // "Möchten Sie 3 Sprecher entfernen? Sind Sie sicher?": the Russian verb stands in the first
    // piece, the German one in the second. Rows 57 and 58 split the question about deleting a
    // dialog likewise, so change both of a pair together. A row marked FROM_WHOLE_TEXTS is matched
    // by its full key, including a final "\n", so a key changed in only one of the two catalogs
    // leaves the row without a translation.
    static const Catalog catalog = with_whole_text_translations(
        whole_texts_de(), {
            {"Настройки применены", "Einstellungen übernommen"},                                 // 1
            {"Диалог сохранён", "Dialog exportiert"},                                            // 2
            {"Диалог: ", "Dialog: "},                                                            // 3
            {"Созвон ", "Anruf "},                                                               // 4
            {"Саммери сохранено.\nФайлы:\n", "Zusammenfassung exportiert.\nDateien:\n"},         // 5
            {"Не удалось сохранить саммери:\n", FROM_WHOLE_TEXTS},                               // 6
            {"Не удалось сохранить реплику:\n", FROM_WHOLE_TEXTS},                               // 7
            {"Не удалось экспортировать саммери:\n", FROM_WHOLE_TEXTS},                          // 8
            {"Саммери сохранено", FROM_WHOLE_TEXTS},                                             // 9
            {"Саммери: ", "Zusammenfassung: "},                                                  // 10
            {" · версия #", " · Version #"},                                                     // 11
            {"Обработка: ", "Verarbeitung: "},                                                   // 12
            {"Распознавание: ", "Transkription: "},                                              // 13
            {"Скачивание/загрузка модели: ", "Modell-Download/Laden: "},                         // 14
            {"Скачивание/загрузка", "Download/Laden"},                                           // 15
            {"Скачивание AI-модели ", "Download des KI-Modells "},                               // 16
            {"Скачивание ", "Download "},                                                        // 17
            {"Загрузка в память: ", "Laden in den Speicher: "},                                  // 18
            {"Загрузка в память", FROM_WHOLE_TEXTS},                                             // 19
            {"Вход: ", "Eingang: "},                                                             // 20
            {"Выход: ", "Ausgang: "},                                                            // 21
            {"ожидание", "bereit"},                                                              // 22
            {"голос", "Stimme"},                                                                 // 23
            {"уровень", "Pegel"},                                                                // 24
            {"речь", "Sprache"},                                                                 // 25
            {"тишина", "Stille"},                                                                // 26
            {"Анализ голосов", "Sprecheranalyse"},                                               // 27
            {"анализ голосов", "Sprecheranalyse"},                                               // 28
            {"поиск речи", "Sprachdetektion"},                                                   // 29
            {"транскрибация", "Transkription"},                                                  // 30
            {"сохранение", "Speichern"},                                                         // 31
            {"нарезка", "Aufteilen"},                                                            // 32
            {"извлечение", "Extraktion"},                                                        // 33
            {"извлечение фактов", "Faktenextraktion"},                                           // 34
            {"объединение", "Zusammenführen"},                                                   // 35
            {"оформление", "Formatierung"},                                                      // 36
            {"проверка качества", "Qualitätsprüfung"},                                           // 37
            {"сжатие", "Komprimierung"},                                                         // 38
            {"повторная генерация", "erneute Generierung"},                                      // 39
            {"скачивание модели", "Modell-Download"},                                            // 40
            {"модель готова", "Modell bereit"},                                                  // 41
            {"генерация", "Generierung"},                                                        // 42
            {"подготовка", "Vorbereitung"},                                                      // 43
            {"Импорт завершен с предупреждениями:\n", "Import mit Warnungen abgeschlossen:\n"},  // 44
            {"Импорт завершен", "Import abgeschlossen"},                                         // 45
            {"Импорт остановлен", "Import gestoppt"},                                            // 46
            {"Импорт на паузе", "Import pausiert"},                                              // 47
            {"Импорт продолжается", "Import wird fortgesetzt"},                                  // 48
            {"Останавливаю импорт", "Import wird gestoppt"},                                     // 49
            {"Импорт идет", "Import läuft"},                                                     // 50
            {"Импорт ", "Import "},                                                              // 51
            {"Нет файлов для импорта.", "Keine Dateien zum Importieren."},                       // 52
            {"Только ", "Nur "},                                                                 // 53
            {"L/R в отдельные диалоги", "L/R in getrennte Dialoge"},                             // 54
            {"Вы хотите удалить ", "Möchten Sie "},                                              // 55
            {" собеседников, вы уверены?", " Sprecher entfernen? Sind Sie sicher?"},             // 56
            {"Удалить диалог «", "Dialog „"},                                                    // 57
            {
                "» навсегда?\nТекст, timestamps и voiceprints этого диалога будут удалены.",
                "“ dauerhaft löschen?\nText, Zeitstempel und Voiceprints dieses Dialogs werden "
                "gelöscht."},  // 58
            {"Остановите запись перед сменой диалога.",
             "Stoppen Sie die Aufnahme, bevor Sie den Dialog wechseln."},                      // 59
            {"Остановите текущую операцию перед ", "Stoppen Sie den laufenden Vorgang vor "},  // 60
            {"Остановите запись или импорт перед ", "Stoppen Sie Aufnahme oder Import vor "},  // 61
            {"Выбрана модель ", "Ausgewähltes Modell "},                                       // 62
            {": ещё не загружалась", ": noch nicht geladen"},                                  // 63
            {"AI-модель: ", "KI-Modell: "},                                                    // 64
            {"AI-модель готова: ", "KI-Modell bereit: "},                                      // 65
            {"Локальную AI-модель нельзя безопасно запустить.",
             "Das lokale KI-Modell kann nicht sicher gestartet werden."},  // 66
            {"Локальную AI-модель нельзя безопасно загрузить.",
             "Das lokale KI-Modell kann nicht sicher geladen werden."},               // 67
            {"Недостаточно свободной RAM/VRAM.", "Nicht genügend freier RAM/VRAM."},  // 68
            {
                "Уменьшите контекст, выберите меньшую модель или освободите память.",
                "Verringern Sie den Kontext, wählen Sie ein kleineres Modell oder geben Sie Speicher "
                "frei."},                                                                            // 69
            {"Будет загружена AI-модель «", "Das KI-Modell wird geladen: «"},                        // 70
            {" требует примерно ", " benötigt etwa "},                                               // 71
            {" модель «", " Modell «"},                                                              // 72
            {"примерно ", "etwa "},                                                                  // 73
            {" примерно ", " etwa "},                                                                // 74
            {" RAM при ", " RAM bei "},                                                              // 75
            {"рекомендуется ", "empfohlen "},                                                        // 76
            {" · целевой максимум ", " · Zielmaximum "},                                             // 77
            {" · очередь: ", " · Warteschlange: "},                                                  // 78
            {" · готово ", " · fertig "},                                                            // 79
            {" готово", " abgeschlossen"},                                                           // 80
            {" готова", " bereit"},                                                                  // 81
            {"повторы: ", "Wiederholungen: "},                                                       // 82
            {"осталось ~", "verbleibend ~"},                                                         // 83
            {" символов", " Zeichen"},                                                               // 84
            {" процессах", " Prozessen"},                                                            // 85
            {" файл(ов)", " Datei(en)"},                                                             // 86
            {" фраз", " Äußerungen"},                                                                // 87
            {" из ", " von "},                                                                       // 88
            {"\n...и ещё ", "\n...und weitere "},                                                    // 89
            {"\n...и еще ", "\n...und weitere "},                                                    // 90
            {"Ссылка скопирована:\n", "Link kopiert:\n"},                                            // 91
            {"API ошибка: ", "API-Fehler: "},                                                        // 92
            {"API отвечает: ", "API antwortet: "},                                                   // 93
            {"Авто-подбор: ", "Automatische Auswahl: "},                                             // 94
            {"Авто → ", "Automatisch → "},                                                           // 95
            {" · будет выбрана ", " · gewählt wird "},                                               // 96
            {" · внешний GGUF", " · externes GGUF"},                                                 // 97
            {"Собеседники пересобраны", "Sprecher neu aufgebaut"},                                   // 98
            {"Недостаточно памяти, импорт остановлен", "Nicht genügend Speicher, Import gestoppt"},  // 99
            {"RAM предел найден: workers ", "RAM-Grenze gefunden: Worker "},                         // 100
            {", продолжаю безопасно", ", wird sicher fortgesetzt"},                                  // 101
            {": RAM предел, повторю безопаснее", ": RAM-Grenze; sicherer neuer Versuch"},            // 102
            {"Выбранная AI-модель может быть тяжёлой для текущего железа.", FROM_WHOLE_TEXTS},       // 103
            {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install "
             "ffmpeg\nСейчас не найдено: ", FROM_WHOLE_TEXTS},          // 104
            {"Не удалось подготовить саммери:\n", FROM_WHOLE_TEXTS},    // 105
            {"Не удалось экспортировать диалог:\n", FROM_WHOLE_TEXTS},  // 106
            {"Не удалось загрузить модель:\n", FROM_WHOLE_TEXTS},       // 107
            {"Не удалось загрузить AI-модель:\n", FROM_WHOLE_TEXTS},    // 108
        });
    // The catalog is built on the first call, which is also the only one that reads
    // whole_texts_de(); later calls return the same object, and the reference stays valid until
    // the program ends. The rows taken from the whole texts are views, so the strings behind that
    // catalog must live as long. The list is returned in catalog order, not in the order of
    // application: "извлечение" stands before "извлечение фактов" here, and applied in that order
    // it would leave "фактов" untranslated, so the rows have to be sorted longest first before
    // use.
    return catalog;
}

}  // namespace tindrel::i18n
