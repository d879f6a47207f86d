// Portuguese fragment catalog: the fixed Russian pieces of composed interface texts, in
// catalog order. Rows that are also whole texts take their translation from that catalog.
#include "i18n/catalog_lookup.h"
#include "i18n/fragments.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Supplies the Portuguese side of the composed texts from a table that is built on first use and
// then reused. It holds the same 108 Russian keys as the Italian table, in the same order, so a
// key added or reworded in one needs the same change in the other to keep them aligned. Eleven
// rows hold FROM_WHOLE_TEXTS instead of a translation; with_whole_text_translations takes
// whole_texts_pt() as their source, which means such a key has to match the whole text exactly,
// including its final line break. The numbers after the rows are plain comments, so inserting a
// row means renumbering by hand.
const Catalog& fragments_pt() {
    // whole_texts_pt() is evaluated while this static is being initialised, so the whole texts are
    // ready before the fragments and must not depend on them in turn. Translations have to read
    // well once a value is attached: row 11 followed by 2 gives " · versão n.º 2", where "n.º "
    // with its space stands in for the Russian "#". Grammar follows the Portuguese noun and not
    // the Russian one: "модель" is feminine but "modelo" is masculine, hence "selecionado" in row
    // 62, "carregado" in row 63 and "escolhido" in row 96. Changing the noun would mean revisiting
    // those rows too.
    static const Catalog catalog = with_whole_text_translations(
        whole_texts_pt(), {
            {"Настройки применены", "Configurações aplicadas"},                               // 1
            {"Диалог сохранён", "Diálogo exportado"},                                         // 2
            {"Диалог: ", "Diálogo: "},                                                        // 3
            {"Созвон ", "Chamada "},                                                          // 4
            {"Саммери сохранено.\nФайлы:\n", "Resumo exportado.\nArquivos:\n"},               // 5
            {"Не удалось сохранить саммери:\n", FROM_WHOLE_TEXTS},                            // 6
            {"Не удалось сохранить реплику:\n", FROM_WHOLE_TEXTS},                            // 7
            {"Не удалось экспортировать саммери:\n", FROM_WHOLE_TEXTS},                       // 8
            {"Саммери сохранено", FROM_WHOLE_TEXTS},                                          // 9
            {"Саммери: ", "Resumo: "},                                                        // 10
            {" · версия #", " · versão n.º "},                                                // 11
            {"Обработка: ", "Processamento: "},                                               // 12
            {"Распознавание: ", "Transcrição: "},                                             // 13
            {"Скачивание/загрузка модели: ", "Download/carregamento do modelo: "},            // 14
            {"Скачивание/загрузка", "Download/carregamento"},                                 // 15
            {"Скачивание AI-модели ", "Download do modelo de IA "},                           // 16
            {"Скачивание ", "Download "},                                                     // 17
            {"Загрузка в память: ", "Carregamento na memória: "},                             // 18
            {"Загрузка в память", FROM_WHOLE_TEXTS},                                          // 19
            {"Вход: ", "Entrada: "},                                                          // 20
            {"Выход: ", "Saída: "},                                                           // 21
            {"ожидание", "aguardando"},                                                       // 22
            {"голос", "voz"},                                                                 // 23
            {"уровень", "nível"},                                                             // 24
            {"речь", "fala"},                                                                 // 25
            {"тишина", "silêncio"},                                                           // 26
            {"Анализ голосов", "Análise de vozes"},                                           // 27
            {"анализ голосов", "análise de vozes"},                                           // 28
            {"поиск речи", "detecção de fala"},                                               // 29
            {"транскрибация", "transcrição"},                                                 // 30
            {"сохранение", "salvamento"},                                                     // 31
            {"нарезка", "segmentação"},                                                       // 32
            {"извлечение", "extração"},                                                       // 33
            {"извлечение фактов", "extração de fatos"},                                       // 34
            {"объединение", "mesclagem"},                                                     // 35
            {"оформление", "formatação"},                                                     // 36
            {"проверка качества", "verificação de qualidade"},                                // 37
            {"сжатие", "compressão"},                                                         // 38
            {"повторная генерация", "regeneração"},                                           // 39
            {"скачивание модели", "download do modelo"},                                      // 40
            {"модель готова", "modelo pronto"},                                               // 41
            {"генерация", "geração"},                                                         // 42
            {"подготовка", "preparação"},                                                     // 43
            {"Импорт завершен с предупреждениями:\n", "Importação concluída com avisos:\n"},  // 44
            {"Импорт завершен", "Importação concluída"},                                      // 45
            {"Импорт остановлен", "Importação interrompida"},                                 // 46
            {"Импорт на паузе", "Importação pausada"},                                        // 47
            {"Импорт продолжается", "Importação retomada"},                                   // 48
            {"Останавливаю импорт", "Interrompendo a importação"},                            // 49
            {"Импорт идет", "Importação em andamento"},                                       // 50
            {"Импорт ", "Importação "},                                                       // 51
            {"Нет файлов для импорта.", "Não há arquivos para importar."},                    // 52
            {"Только ", "Somente "},                                                          // 53
            {"L/R в отдельные диалоги", "L/R em diálogos separados"},                         // 54
            {"Вы хотите удалить ", "Deseja remover "},                                        // 55
            {" собеседников, вы уверены?", " interlocutores? Tem certeza?"},                  // 56
            {"Удалить диалог «", "Excluir o diálogo «"},                                      // 57
            {"» навсегда?\nТекст, timestamps и voiceprints этого диалога будут удалены.",
             "» permanentemente?\nO texto, os timestamps e as impressões vocais desse diálogo serão "
             "excluídos."},                                                                              // 58
            {"Остановите запись перед сменой диалога.", "Pare a gravação antes de trocar de diálogo."},  // 59
            {"Остановите текущую операцию перед ", "Pare a operação atual antes de "},                   // 60
            {"Остановите запись или импорт перед ", "Pare a gravação ou a importação antes de "},        // 61
            {"Выбрана модель ", "Modelo selecionado "},                                                  // 62
            {": ещё не загружалась", ": ainda não foi carregado"},                                       // 63
            {"AI-модель: ", "Modelo de IA: "},                                                           // 64
            {"AI-модель готова: ", "Modelo de IA pronto: "},                                             // 65
            {"Локальную AI-модель нельзя безопасно запустить.",
             "O modelo de IA local não pode ser iniciado com segurança."},  // 66
            {"Локальную AI-модель нельзя безопасно загрузить.",
             "O modelo de IA local não pode ser carregado com segurança."},        // 67
            {"Недостаточно свободной RAM/VRAM.", "RAM/VRAM livre insuficiente."},  // 68
            {"Уменьшите контекст, выберите меньшую модель или освободите память.",
             "Reduza o contexto, escolha um modelo menor ou libere memória."},   // 69
            {"Будет загружена AI-модель «", "Será carregado o modelo de IA «"},  // 70
            {" требует примерно ", " requer aproximadamente "},                  // 71
            {" модель «", " modelo «"},                                          // 72
            {"примерно ", "aproximadamente "},                                   // 73
            {" примерно ", " aproximadamente "},                                 // 74
            {" RAM при ", " de RAM com "},                                       // 75
            {"рекомендуется ", "recomendado "},                                  // 76
            {" · целевой максимум ", " · máximo alvo "},                         // 77
            {" · очередь: ", " · fila: "},                                       // 78
            {" · готово ", " · concluídos "},                                    // 79
            {" готово", " concluído"},                                           // 80
            {" готова", " pronta"},                                              // 81
            {"повторы: ", "tentativas: "},                                       // 82
            {"осталось ~", "restante ~"},                                        // 83
            {" символов", " caracteres"},                                        // 84
            {" процессах", " processos"},                                        // 85
            {" файл(ов)", " arquivo(s)"},                                        // 86
            {" фраз", " frases"},                                                // 87
            {" из ", " de "},                                                    // 88
            {"\n...и ещё ", "\n...e mais "},                                     // 89
            {"\n...и еще ", "\n...e mais "},                                     // 90
            {"Ссылка скопирована:\n", "Link copiado:\n"},                        // 91
            {"API ошибка: ", "Erro de API: "},                                   // 92
            {"API отвечает: ", "A API responde: "},                              // 93
            {"Авто-подбор: ", "Seleção automática: "},                           // 94
            {"Авто → ", "Automático → "},                                        // 95
            {" · будет выбрана ", " · será escolhido "},                         // 96
            {" · внешний GGUF", " · GGUF externo"},                              // 97
            {"Собеседники пересобраны", "Interlocutores reconstruídos"},         // 98
            {"Недостаточно памяти, импорт остановлен",
             "Memória insuficiente, importação interrompida"},                                          // 99
            {"RAM предел найден: workers ", "Limite de RAM detectado: workers "},                       // 100
            {", продолжаю безопасно", ", continuando com segurança"},                                   // 101
            {": RAM предел, повторю безопаснее", ": limite de RAM; tentando novamente com segurança"},  // 102
            {"Выбранная AI-модель может быть тяжёлой для текущего железа.", FROM_WHOLE_TEXTS},          // 103
            {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install "
             "ffmpeg\nСейчас не найдено: ", FROM_WHOLE_TEXTS},          // 104
            {"Не удалось подготовить саммери:\n", FROM_WHOLE_TEXTS},    // 105
            {"Не удалось экспортировать диалог:\n", FROM_WHOLE_TEXTS},  // 106
            {"Не удалось загрузить модель:\n", FROM_WHOLE_TEXTS},       // 107
            {"Не удалось загрузить AI-модель:\n", FROM_WHOLE_TEXTS},    // 108
        });
    // The reference stays valid after the call because the table is static; a plain local here
    // would leave the caller with a dangling one. Some keys above begin with other keys: row 44
    // starts with the text of row 45, which itself starts with row 51, "Импорт ". The longer key
    // does not come first throughout, as row 33, "извлечение", stands before row 34, "извлечение
    // фактов", so position says nothing about which of two overlapping keys is longer. In row 58
    // the Portuguese is split over two literals, and the space after "serão" keeps the joined text
    // from reading "serãoexcluídos".
    return catalog;
}

}  // namespace tindrel::i18n
