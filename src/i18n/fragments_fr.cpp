// French fragment catalog: the fixed Russian pieces of composed interface texts, in
// catalog order. Rows that are also whole texts take their translation from that catalog.
#include "i18n/catalog_lookup.h"
#include "i18n/fragments.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Supplies the French wording for the fixed pieces of composed interface texts, under the Russian
// keys that the English and Spanish tables use too. On the first call the pairs are joined with
// whole_texts_fr(), from which the rows marked FROM_WHOLE_TEXTS draw their wording; the finished
// catalog then serves each later call. French word order and punctuation differ from Russian, so
// some meaning moves from one piece to its neighbour and some pieces gain a space. A row is
// therefore best read together with the pieces it is joined to, not as a translation standing
// alone.
const Catalog& fragments_fr() {
    // French sets a space before a colon and a question mark, so the space is part of the wording:
    // row 63 turns a key starting with ": " into " : pas encore chargé", and row 102 does
    // likewise. Rows 57 and 58 divide the sentence differently from the Russian: "définitivement"
    // stands in row 57, although its Russian counterpart "навсегда" is in the key of row 58. For a
    // dialog named X they give "Supprimer définitivement le dialogue «X» ?", so rewording one row
    // alone could drop or double the word. Row 70 is phrased with "suivant" and a colon so that
    // the model name can come last.
    static const Catalog catalog = with_whole_text_translations(
        whole_texts_fr(), {
            {"Настройки применены", "Paramètres appliqués"},                             // 1
            {"Диалог сохранён", "Dialogue exporté"},                                     // 2
            {"Диалог: ", "Dialogue : "},                                                 // 3
            {"Созвон ", "Appel "},                                                       // 4
            {"Саммери сохранено.\nФайлы:\n", "Résumé exporté.\nFichiers :\n"},           // 5
            {"Не удалось сохранить саммери:\n", FROM_WHOLE_TEXTS},                       // 6
            {"Не удалось сохранить реплику:\n", FROM_WHOLE_TEXTS},                       // 7
            {"Не удалось экспортировать саммери:\n", FROM_WHOLE_TEXTS},                  // 8
            {"Саммери сохранено", FROM_WHOLE_TEXTS},                                     // 9
            {"Саммери: ", "Résumé : "},                                                  // 10
            {" · версия #", " · version n°"},                                            // 11
            {"Обработка: ", "Traitement : "},                                            // 12
            {"Распознавание: ", "Transcription : "},                                     // 13
            {"Скачивание/загрузка модели: ", "Téléchargement/chargement du modèle : "},  // 14
            {"Скачивание/загрузка", "Téléchargement/chargement"},                        // 15
            {"Скачивание AI-модели ", "Téléchargement du modèle d’IA "},                 // 16
            {"Скачивание ", "Téléchargement "},                                          // 17
            {"Загрузка в память: ", "Chargement en mémoire : "},                         // 18
            {"Загрузка в память", FROM_WHOLE_TEXTS},                                     // 19
            {"Вход: ", "Entrée : "},                                                     // 20
            {"Выход: ", "Sortie : "},                                                    // 21
            {"ожидание", "inactif"},                                                     // 22
            {"голос", "voix"},                                                           // 23
            {"уровень", "niveau"},                                                       // 24
            {"речь", "parole"},                                                          // 25
            {"тишина", "silence"},                                                       // 26
            {"Анализ голосов", "Analyse des voix"},                                      // 27
            {"анализ голосов", "analyse des voix"},                                      // 28
            {"поиск речи", "détection de la parole"},                                    // 29
            {"транскрибация", "transcription"},                                          // 30
            {"сохранение", "enregistrement"},                                            // 31
            {"нарезка", "découpage"},                                                    // 32
            {"извлечение", "extraction"},                                                // 33
            {"извлечение фактов", "extraction des faits"},                               // 34
            {"объединение", "fusion"},                                                   // 35
            {"оформление", "mise en forme"},                                             // 36
            {"проверка качества", "contrôle qualité"},                                   // 37
            {"сжатие", "compression"},                                                   // 38
            {"повторная генерация", "nouvelle génération"},                              // 39
            {"скачивание модели", "téléchargement du modèle"},                           // 40
            {"модель готова", "modèle prêt"},                                            // 41
            {"генерация", "génération"},                                                 // 42
            {"подготовка", "préparation"},                                               // 43
            {"Импорт завершен с предупреждениями:\n",
             "Importation terminée avec des avertissements :\n"},               // 44
            {"Импорт завершен", "Importation terminée"},                        // 45
            {"Импорт остановлен", "Importation arrêtée"},                       // 46
            {"Импорт на паузе", "Importation en pause"},                        // 47
            {"Импорт продолжается", "Reprise de l’importation"},                // 48
            {"Останавливаю импорт", "Arrêt de l’importation"},                  // 49
            {"Импорт идет", "Importation en cours"},                            // 50
            {"Импорт ", "Importation "},                                        // 51
            {"Нет файлов для импорта.", "Aucun fichier à importer."},           // 52
            {"Только ", "Uniquement "},                                         // 53
            {"L/R в отдельные диалоги", "L/R en dialogues séparés"},            // 54
            {"Вы хотите удалить ", "Voulez-vous supprimer "},                   // 55
            {" собеседников, вы уверены?", " intervenants ? Êtes-vous sûr ?"},  // 56
            {"Удалить диалог «", "Supprimer définitivement le dialogue «"},     // 57
            {
                "» навсегда?\nТекст, timestamps и voiceprints этого диалога будут удалены.",
                "» ?\nLe texte, les horodatages et les empreintes vocales de ce dialogue seront "
                "supprimés."},  // 58
            {"Остановите запись перед сменой диалога.",
             "Arrêtez l’enregistrement avant de changer de dialogue."},                     // 59
            {"Остановите текущую операцию перед ", "Arrêtez l’opération en cours avant "},  // 60
            {"Остановите запись или импорт перед ",
             "Arrêtez l’enregistrement ou l’importation avant "},  // 61
            {"Выбрана модель ", "Modèle sélectionné "},            // 62
            {": ещё не загружалась", " : pas encore chargé"},      // 63
            {"AI-модель: ", "Modèle d’IA : "},                     // 64
            {"AI-модель готова: ", "Modèle d’IA prêt : "},         // 65
            {"Локальную AI-модель нельзя безопасно запустить.",
             "Le modèle d’IA local ne peut pas être lancé en toute sécurité."},  // 66
            {"Локальную AI-модель нельзя безопасно загрузить.",
             "Le modèle d’IA local ne peut pas être chargé en toute sécurité."},   // 67
            {"Недостаточно свободной RAM/VRAM.", "RAM/VRAM libre insuffisante."},  // 68
            {"Уменьшите контекст, выберите меньшую модель или освободите память.",
             "Réduisez le contexte, choisissez un modèle plus petit ou libérez de la mémoire."},  // 69
            {"Будет загружена AI-модель «", "Le modèle d’IA suivant sera chargé : «"},            // 70
            {" требует примерно ", " nécessite environ "},                                        // 71
            {" модель «", " modèle «"},                                                           // 72
            {"примерно ", "environ "},                                                            // 73
            {" примерно ", " environ "},                                                          // 74
            {" RAM при ", " de RAM avec "},                                                       // 75
            {"рекомендуется ", "recommandé "},                                                    // 76
            {" · целевой максимум ", " · maximum cible "},                                        // 77
            {" · очередь: ", " · file d’attente : "},                                             // 78
            {" · готово ", " · terminés "},                                                       // 79
            {" готово", " terminé"},                                                              // 80
            {" готова", " prêt"},                                                                 // 81
            {"повторы: ", "nouvelles tentatives : "},                                             // 82
            {"осталось ~", "restant ~"},                                                          // 83
            {" символов", " caractères"},                                                         // 84
            {" процессах", " processus"},                                                         // 85
            {" файл(ов)", " fichier(s)"},                                                         // 86
            {" фраз", " répliques"},                                                              // 87
            {" из ", " sur "},                                                                    // 88
            {"\n...и ещё ", "\n...et encore "},                                                   // 89
            {"\n...и еще ", "\n...et encore "},                                                   // 90
            {"Ссылка скопирована:\n", "Lien copié :\n"},                                          // 91
            {"API ошибка: ", "Erreur API : "},                                                    // 92
            {"API отвечает: ", "L’API répond : "},                                                // 93
            {"Авто-подбор: ", "Sélection automatique : "},                                        // 94
            {"Авто → ", "Automatique → "},                                                        // 95
            {" · будет выбрана ", " · sera choisi "},                                             // 96
            {" · внешний GGUF", " · GGUF externe"},                                               // 97
            {"Собеседники пересобраны", "Intervenants reconstruits"},                             // 98
            {"Недостаточно памяти, импорт остановлен",
             "Mémoire insuffisante, importation arrêtée"},                                        // 99
            {"RAM предел найден: workers ", "Limite RAM trouvée : workers "},                     // 100
            {", продолжаю безопасно", ", poursuite en toute sécurité"},                           // 101
            {": RAM предел, повторю безопаснее", " : limite RAM, nouvelle tentative plus sûre"},  // 102
            {"Выбранная AI-модель может быть тяжёлой для текущего железа.", FROM_WHOLE_TEXTS},    // 103
            {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install "
             "ffmpeg\nСейчас не найдено: ", FROM_WHOLE_TEXTS},          // 104
            {"Не удалось подготовить саммери:\n", FROM_WHOLE_TEXTS},    // 105
            {"Не удалось экспортировать диалог:\n", FROM_WHOLE_TEXTS},  // 106
            {"Не удалось загрузить модель:\n", FROM_WHOLE_TEXTS},       // 107
            {"Не удалось загрузить AI-модель:\n", FROM_WHOLE_TEXTS},    // 108
        });
    // The object handed back is the one built from the rows above, the same on each call, so a
    // caller may hold on to the reference instead of asking again. The numbers behind the rows are
    // plain comments that the compiler ignores; they serve to line up the three language tables by
    // eye. A piece added, removed or reworded on the Russian side therefore has to be changed by
    // hand in the English, Spanish and French lists, and the numbers after it shifted, because
    // nothing in these functions compares the lists with one another.
    return catalog;
}

}  // namespace tindrel::i18n
