// Italian fragment catalog: the fixed Russian pieces of composed interface texts, in
// catalog order. Rows that are also whole texts take their translation from that catalog.
#include "i18n/catalog_lookup.h"
#include "i18n/fragments.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Builds the Italian table on the first call and hands out that same table afterwards. A row pairs
// an exact Russian piece with its Italian counterpart, or with FROM_WHOLE_TEXTS where the Russian
// piece is also a whole text. The rows go to with_whole_text_translations together with
// whole_texts_it(), which supplies the Italian for the marked rows, so that wording is kept in one
// place and has to be changed there. The pieces are joined with values known only at run time, so
// spaces, colons, quotes and line breaks at their edges belong to the text and must survive an
// edit.
const Catalog& fragments_it() {
    // The local static is initialised once: threads that arrive together wait for a single build,
    // and if the build throws, the next call tries again. whole_texts_it() runs inside that step,
    // so it must not lead back here, since re-entering the initialisation of a static is undefined
    // behaviour. Edge characters carry meaning: rows 55 and 56 around the count 3 give "Vuoi
    // eliminare 3 interlocutori? Sei sicuro?", and without the trailing space of row 55 it would
    // read "eliminare3". Rows 57 and 58 share one pair of guillemets, opened in the first and
    // closed in the second, so they must be edited together.
    static const Catalog catalog = with_whole_text_translations(
        whole_texts_it(), {
            {"Настройки применены", "Impostazioni applicate"},                                   // 1
            {"Диалог сохранён", "Dialogo esportato"},                                            // 2
            {"Диалог: ", "Dialogo: "},                                                           // 3
            {"Созвон ", "Chiamata "},                                                            // 4
            {"Саммери сохранено.\nФайлы:\n", "Riepilogo esportato.\nFile:\n"},                   // 5
            {"Не удалось сохранить саммери:\n", FROM_WHOLE_TEXTS},                               // 6
            {"Не удалось сохранить реплику:\n", FROM_WHOLE_TEXTS},                               // 7
            {"Не удалось экспортировать саммери:\n", FROM_WHOLE_TEXTS},                          // 8
            {"Саммери сохранено", FROM_WHOLE_TEXTS},                                             // 9
            {"Саммери: ", "Riepilogo: "},                                                        // 10
            {" · версия #", " · versione n. "},                                                  // 11
            {"Обработка: ", "Elaborazione: "},                                                   // 12
            {"Распознавание: ", "Trascrizione: "},                                               // 13
            {"Скачивание/загрузка модели: ", "Download/caricamento del modello: "},              // 14
            {"Скачивание/загрузка", "Download/caricamento"},                                     // 15
            {"Скачивание AI-модели ", "Download del modello IA "},                               // 16
            {"Скачивание ", "Download "},                                                        // 17
            {"Загрузка в память: ", "Caricamento in memoria: "},                                 // 18
            {"Загрузка в память", FROM_WHOLE_TEXTS},                                             // 19
            {"Вход: ", "Ingresso: "},                                                            // 20
            {"Выход: ", "Uscita: "},                                                             // 21
            {"ожидание", "inattivo"},                                                            // 22
            {"голос", "voce"},                                                                   // 23
            {"уровень", "livello"},                                                              // 24
            {"речь", "parlato"},                                                                 // 25
            {"тишина", "silenzio"},                                                              // 26
            {"Анализ голосов", "Analisi delle voci"},                                            // 27
            {"анализ голосов", "analisi delle voci"},                                            // 28
            {"поиск речи", "rilevamento del parlato"},                                           // 29
            {"транскрибация", "trascrizione"},                                                   // 30
            {"сохранение", "salvataggio"},                                                       // 31
            {"нарезка", "suddivisione"},                                                         // 32
            {"извлечение", "estrazione"},                                                        // 33
            {"извлечение фактов", "estrazione dei fatti"},                                       // 34
            {"объединение", "unione"},                                                           // 35
            {"оформление", "formattazione"},                                                     // 36
            {"проверка качества", "controllo qualità"},                                          // 37
            {"сжатие", "compressione"},                                                          // 38
            {"повторная генерация", "rigenerazione"},                                            // 39
            {"скачивание модели", "download del modello"},                                       // 40
            {"модель готова", "modello pronto"},                                                 // 41
            {"генерация", "generazione"},                                                        // 42
            {"подготовка", "preparazione"},                                                      // 43
            {"Импорт завершен с предупреждениями:\n", "Importazione completata con avvisi:\n"},  // 44
            {"Импорт завершен", "Importazione completata"},                                      // 45
            {"Импорт остановлен", "Importazione interrotta"},                                    // 46
            {"Импорт на паузе", "Importazione in pausa"},                                        // 47
            {"Импорт продолжается", "Importazione ripresa"},                                     // 48
            {"Останавливаю импорт", "Interruzione dell’importazione"},                           // 49
            {"Импорт идет", "Importazione in corso"},                                            // 50
            {"Импорт ", "Importazione "},                                                        // 51
            {"Нет файлов для импорта.", "Nessun file da importare."},                            // 52
            {"Только ", "Solo "},                                                                // 53
            {"L/R в отдельные диалоги", "L/R in dialoghi separati"},                             // 54
            {"Вы хотите удалить ", "Vuoi eliminare "},                                           // 55
            {" собеседников, вы уверены?", " interlocutori? Sei sicuro?"},                       // 56
            {"Удалить диалог «", "Eliminare definitivamente il dialogo «"},                      // 57
            {"» навсегда?\nТекст, timestamps и voiceprints этого диалога будут удалены.",
             "»?\nIl testo, i timestamp e le impronte vocali del dialogo saranno eliminati."},  // 58
            {"Остановите запись перед сменой диалога.",
             "Interrompi la registrazione prima di cambiare dialogo."},                            // 59
            {"Остановите текущую операцию перед ", "Interrompi l’operazione in corso prima di "},  // 60
            {"Остановите запись или импорт перед ",
             "Interrompi la registrazione o l’importazione prima di "},  // 61
            {"Выбрана модель ", "Modello selezionato "},                 // 62
            {": ещё не загружалась", ": non ancora caricato"},           // 63
            {"AI-модель: ", "Modello IA: "},                             // 64
            {"AI-модель готова: ", "Modello IA pronto: "},               // 65
            {"Локальную AI-модель нельзя безопасно запустить.",
             "Il modello IA locale non può essere avviato in sicurezza."},  // 66
            {"Локальную AI-модель нельзя безопасно загрузить.",
             "Il modello IA locale non può essere caricato in sicurezza."},          // 67
            {"Недостаточно свободной RAM/VRAM.", "RAM/VRAM libera insufficiente."},  // 68
            {"Уменьшите контекст, выберите меньшую модель или освободите память.",
             "Riduci il contesto, scegli un modello più piccolo o libera memoria."},  // 69
            {"Будет загружена AI-модель «", "Verrà caricato il modello IA «"},        // 70
            {" требует примерно ", " richiede circa "},                               // 71
            {" модель «", " modello «"},                                              // 72
            {"примерно ", "circa "},                                                  // 73
            {" примерно ", " circa "},                                                // 74
            {" RAM при ", " di RAM con "},                                            // 75
            {"рекомендуется ", "consigliato "},                                       // 76
            {" · целевой максимум ", " · massimo previsto "},                         // 77
            {" · очередь: ", " · coda: "},                                            // 78
            {" · готово ", " · completati "},                                         // 79
            {" готово", " completato"},                                               // 80
            {" готова", " pronto"},                                                   // 81
            {"повторы: ", "tentativi: "},                                             // 82
            {"осталось ~", "rimanente ~"},                                            // 83
            {" символов", " caratteri"},                                              // 84
            {" процессах", " processi"},                                              // 85
            {" файл(ов)", " file"},                                                   // 86
            {" фраз", " frasi"},                                                      // 87
            {" из ", " di "},                                                         // 88
            {"\n...и ещё ", "\n...e altre "},                                         // 89
            {"\n...и еще ", "\n...e altre "},                                         // 90
            {"Ссылка скопирована:\n", "Link copiato:\n"},                             // 91
            {"API ошибка: ", "Errore API: "},                                         // 92
            {"API отвечает: ", "L’API risponde: "},                                   // 93
            {"Авто-подбор: ", "Selezione automatica: "},                              // 94
            {"Авто → ", "Automatico → "},                                             // 95
            {" · будет выбрана ", " · verrà scelto "},                                // 96
            {" · внешний GGUF", " · GGUF esterno"},                                   // 97
            {"Собеседники пересобраны", "Interlocutori ricostruiti"},                 // 98
            {"Недостаточно памяти, импорт остановлен",
             "Memoria insufficiente, importazione interrotta"},                                 // 99
            {"RAM предел найден: workers ", "Limite RAM rilevato: worker "},                    // 100
            {", продолжаю безопасно", ", continuo in sicurezza"},                               // 101
            {": RAM предел, повторю безопаснее", ": limite RAM, nuovo tentativo più sicuro"},   // 102
            {"Выбранная AI-модель может быть тяжёлой для текущего железа.", FROM_WHOLE_TEXTS},  // 103
            {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install "
             "ffmpeg\nСейчас не найдено: ", FROM_WHOLE_TEXTS},          // 104
            {"Не удалось подготовить саммери:\n", FROM_WHOLE_TEXTS},    // 105
            {"Не удалось экспортировать диалог:\n", FROM_WHOLE_TEXTS},  // 106
            {"Не удалось загрузить модель:\n", FROM_WHOLE_TEXTS},       // 107
            {"Не удалось загрузить AI-модель:\n", FROM_WHOLE_TEXTS},    // 108
        });
    // Callers share this one const object without a copy, and it lives until static objects are
    // destroyed at exit, so destructors of other statics should not count on it. Keys above that
    // look alike are different strings: rows 89 and 90 differ only in "ё" against "е" and carry
    // the same Italian, 27 and 28 differ in the case of the first letter, 73 and 74 in a leading
    // space. Merging such a pair would leave one spelling without its own row. The key of row 104
    // is two adjacent literals that the language joins, so it reads "sudo apt install ffmpeg" with
    // the space kept.
    return catalog;
}

}  // namespace tindrel::i18n
