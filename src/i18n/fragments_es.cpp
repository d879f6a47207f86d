// Spanish fragment catalog: the fixed Russian pieces of composed interface texts, in
// catalog order. Rows that are also whole texts take their translation from that catalog.
#include "i18n/catalog_lookup.h"
#include "i18n/fragments.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Supplies the Spanish wording for the fixed pieces of composed interface texts, keyed by the same
// Russian pieces, in the same order, as the English and French tables. The list is joined with
// whole_texts_es() on the first call, which fills the rows marked FROM_WHOLE_TEXTS, and the result
// is kept for later calls. Each piece is translated without sight of the value that follows or
// precedes it, so the wording has to read well with any name or number next to it. Where a
// sentence is cut into two pieces, the two Spanish halves are written to fit each other.
const Catalog& fragments_es() {
    // Spanish opens a question with ¿, so the mark sits in the first piece and its partner in the
    // second. With the count 3, rows 55 and 56 give "¿Desea eliminar 3 interlocutores? ¿Está
    // seguro?"; rows 57 and 58 do the same around a dialog name and also carry the « and » that
    // enclose it. Edge spaces may differ from the key where the language needs it: the key in row
    // 11 ends in # with the number directly after it, while the Spanish ends in "n.º " with a
    // space, so version 3 reads "versión n.º 3". Trimming these strings would run words and values
    // together.
    static const Catalog catalog = with_whole_text_translations(
        whole_texts_es(), {
            {"Настройки применены", "Configuración aplicada"},                                        // 1
            {"Диалог сохранён", "Diálogo exportado"},                                                 // 2
            {"Диалог: ", "Diálogo: "},                                                                // 3
            {"Созвон ", "Llamada "},                                                                  // 4
            {"Саммери сохранено.\nФайлы:\n", "Resumen exportado.\nArchivos:\n"},                      // 5
            {"Не удалось сохранить саммери:\n", FROM_WHOLE_TEXTS},                                    // 6
            {"Не удалось сохранить реплику:\n", FROM_WHOLE_TEXTS},                                    // 7
            {"Не удалось экспортировать саммери:\n", FROM_WHOLE_TEXTS},                               // 8
            {"Саммери сохранено", FROM_WHOLE_TEXTS},                                                  // 9
            {"Саммери: ", "Resumen: "},                                                               // 10
            {" · версия #", " · versión n.º "},                                                       // 11
            {"Обработка: ", "Procesamiento: "},                                                       // 12
            {"Распознавание: ", "Transcripción: "},                                                   // 13
            {"Скачивание/загрузка модели: ", "Descarga/carga del modelo: "},                          // 14
            {"Скачивание/загрузка", "Descarga/carga"},                                                // 15
            {"Скачивание AI-модели ", "Descarga del modelo de IA "},                                  // 16
            {"Скачивание ", "Descarga "},                                                             // 17
            {"Загрузка в память: ", "Carga en memoria: "},                                            // 18
            {"Загрузка в память", FROM_WHOLE_TEXTS},                                                  // 19
            {"Вход: ", "Entrada: "},                                                                  // 20
            {"Выход: ", "Salida: "},                                                                  // 21
            {"ожидание", "en espera"},                                                                // 22
            {"голос", "voz"},                                                                         // 23
            {"уровень", "nivel"},                                                                     // 24
            {"речь", "habla"},                                                                        // 25
            {"тишина", "silencio"},                                                                   // 26
            {"Анализ голосов", "Análisis de voces"},                                                  // 27
            {"анализ голосов", "análisis de voces"},                                                  // 28
            {"поиск речи", "detección de voz"},                                                       // 29
            {"транскрибация", "transcripción"},                                                       // 30
            {"сохранение", "guardado"},                                                               // 31
            {"нарезка", "segmentación"},                                                              // 32
            {"извлечение", "extracción"},                                                             // 33
            {"извлечение фактов", "extracción de hechos"},                                            // 34
            {"объединение", "fusión"},                                                                // 35
            {"оформление", "formato"},                                                                // 36
            {"проверка качества", "control de calidad"},                                              // 37
            {"сжатие", "compresión"},                                                                 // 38
            {"повторная генерация", "regeneración"},                                                  // 39
            {"скачивание модели", "descarga del modelo"},                                             // 40
            {"модель готова", "modelo listo"},                                                        // 41
            {"генерация", "generación"},                                                              // 42
            {"подготовка", "preparación"},                                                            // 43
            {"Импорт завершен с предупреждениями:\n", "Importación completada con advertencias:\n"},  // 44
            {"Импорт завершен", "Importación completada"},                                            // 45
            {"Импорт остановлен", "Importación detenida"},                                            // 46
            {"Импорт на паузе", "Importación en pausa"},                                              // 47
            {"Импорт продолжается", "Importación reanudada"},                                         // 48
            {"Останавливаю импорт", "Deteniendo la importación"},                                     // 49
            {"Импорт идет", "Importación en curso"},                                                  // 50
            {"Импорт ", "Importación "},                                                              // 51
            {"Нет файлов для импорта.", "No hay archivos para importar."},                            // 52
            {"Только ", "Solo "},                                                                     // 53
            {"L/R в отдельные диалоги", "L/R en diálogos separados"},                                 // 54
            {"Вы хотите удалить ", "¿Desea eliminar "},                                               // 55
            {" собеседников, вы уверены?", " interlocutores? ¿Está seguro?"},                         // 56
            {"Удалить диалог «", "¿Eliminar el diálogo «"},                                           // 57
            {"» навсегда?\nТекст, timestamps и voiceprints этого диалога будут удалены.",
             "» permanentemente?\nSe eliminarán el texto, las marcas de tiempo y las huellas de voz del "
             "diálogo."},  // 58
            {"Остановите запись перед сменой диалога.",
             "Detenga la grabación antes de cambiar de diálogo."},                                       // 59
            {"Остановите текущую операцию перед ", "Detenga la operación actual antes de "},             // 60
            {"Остановите запись или импорт перед ", "Detenga la grabación o la importación antes de "},  // 61
            {"Выбрана модель ", "Modelo seleccionado "},                                                 // 62
            {": ещё не загружалась", ": aún no se ha cargado"},                                          // 63
            {"AI-модель: ", "Modelo de IA: "},                                                           // 64
            {"AI-модель готова: ", "Modelo de IA listo: "},                                              // 65
            {"Локальную AI-модель нельзя безопасно запустить.",
             "El modelo de IA local no se puede iniciar de forma segura."},  // 66
            {"Локальную AI-модель нельзя безопасно загрузить.",
             "El modelo de IA local no se puede cargar de forma segura."},         // 67
            {"Недостаточно свободной RAM/VRAM.", "RAM/VRAM libre insuficiente."},  // 68
            {"Уменьшите контекст, выберите меньшую модель или освободите память.",
             "Reduzca el contexto, elija un modelo más pequeño o libere memoria."},                    // 69
            {"Будет загружена AI-модель «", "Se cargará el modelo de IA «"},                           // 70
            {" требует примерно ", " requiere aproximadamente "},                                      // 71
            {" модель «", " modelo «"},                                                                // 72
            {"примерно ", "aproximadamente "},                                                         // 73
            {" примерно ", " aproximadamente "},                                                       // 74
            {" RAM при ", " de RAM con "},                                                             // 75
            {"рекомендуется ", "recomendado "},                                                        // 76
            {" · целевой максимум ", " · máximo objetivo "},                                           // 77
            {" · очередь: ", " · cola: "},                                                             // 78
            {" · готово ", " · completados "},                                                         // 79
            {" готово", " completado"},                                                                // 80
            {" готова", " lista"},                                                                     // 81
            {"повторы: ", "reintentos: "},                                                             // 82
            {"осталось ~", "restante ~"},                                                              // 83
            {" символов", " caracteres"},                                                              // 84
            {" процессах", " procesos"},                                                               // 85
            {" файл(ов)", " archivo(s)"},                                                              // 86
            {" фраз", " frases"},                                                                      // 87
            {" из ", " de "},                                                                          // 88
            {"\n...и ещё ", "\n...y otras "},                                                          // 89
            {"\n...и еще ", "\n...y otras "},                                                          // 90
            {"Ссылка скопирована:\n", "Enlace copiado:\n"},                                            // 91
            {"API ошибка: ", "Error de API: "},                                                        // 92
            {"API отвечает: ", "La API responde: "},                                                   // 93
            {"Авто-подбор: ", "Selección automática: "},                                               // 94
            {"Авто → ", "Automático → "},                                                              // 95
            {" · будет выбрана ", " · se elegirá "},                                                   // 96
            {" · внешний GGUF", " · GGUF externo"},                                                    // 97
            {"Собеседники пересобраны", "Interlocutores reconstruidos"},                               // 98
            {"Недостаточно памяти, импорт остановлен", "Memoria insuficiente, importación detenida"},  // 99
            {"RAM предел найден: workers ", "Límite de RAM detectado: workers "},                      // 100
            {", продолжаю безопасно", ", continuando de forma segura"},                                // 101
            {": RAM предел, повторю безопаснее", ": límite de RAM; reintentando de forma segura"},     // 102
            {"Выбранная AI-модель может быть тяжёлой для текущего железа.", FROM_WHOLE_TEXTS},         // 103
            {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install "
             "ffmpeg\nСейчас не найдено: ", FROM_WHOLE_TEXTS},          // 104
            {"Не удалось подготовить саммери:\n", FROM_WHOLE_TEXTS},    // 105
            {"Не удалось экспортировать диалог:\n", FROM_WHOLE_TEXTS},  // 106
            {"Не удалось загрузить модель:\n", FROM_WHOLE_TEXTS},       // 107
            {"Не удалось загрузить AI-модель:\n", FROM_WHOLE_TEXTS},    // 108
        });
    // Control gets here only once the table is complete. If building it throws, for instance when
    // memory runs out, the exception leaves the function, the static counts as not initialised,
    // and the next call tries again from the start. The whole-text catalog is fetched inside that
    // initialisation, so the dependency must run one way: if whole_texts_es() or the joining
    // helper called fragments_es(), the function would be entered again while its static is still
    // being built, which is undefined behaviour. Returning a reference avoids copying the table
    // for each caller.
    return catalog;
}

}  // namespace tindrel::i18n
