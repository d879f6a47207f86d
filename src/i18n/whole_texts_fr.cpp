// French whole-text interface catalog: exact Russian interface texts and their translations.
// Rows follow whole_text_keys() one for one; keep both lists in the same order.
#include "i18n/whole_text_keys.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Supplies the French side of the interface translation as a table that pairs a complete Russian
// text with its complete French counterpart. The table is built on the first call, and later calls
// return a reference to that same object, so callers share one read-only instance and nothing is
// rebuilt. Texts are whole units, not fragments with placeholders: punctuation, line breaks and
// edge spaces belong to both sides of a row. Row order matters as well as content, so a text
// added, removed or moved here needs the same change in the key list, and the trailing row numbers
// help to compare the two.
const Catalog& whole_texts_fr() {
    // A function-local static is initialized once, even when several threads make the first call
    // together; if construction throws, the next call tries again. Russian keys must stay byte for
    // byte: "Саммери остановлено" and "Саммери остановлено." are separate rows (183 and 184) that
    // differ only by the full stop. Row 121 takes its key from a shared constant, so the long text
    // is not retyped here. Keep edge whitespace in translations: row 100 maps " токенов" to "
    // jetons" with its leading space, and row 173 keeps the final line break. Translate by
    // meaning, not by word: "Скачать" is "Exporter" in row 53, but "Скачать через Ollama" is
    // "Télécharger via Ollama" in row 113.
    static const Catalog catalog{
        {"Я", "Moi"},  // 1
        {"Да", "Oui"},  // 2
        {"Нет", "Non"},  // 3
        {"Авто", "Automatique"},  // 4
        {"Белый", "Blanc"},  // 5
        {"Синий", "Bleu"},  // 6
        {"Чёрный", "Noir"},  // 7
        {"Системный", "Système"},  // 8
        {"Русский", "Russe"},  // 9
        {"Английский", "Anglais"},  // 10
        {"Ожидание", "Inactif"},  // 11
        {"Прослушивание", "Écoute en cours"},  // 12
        {"Интерфейс", "Interface"},  // 13
        {"Цвет интерфейса", "Couleur de l’interface"},  // 14
        {"Язык интерфейса", "Langue de l’interface"},  // 15
        {"Диаризация файлов", "Diarisation des fichiers"},  // 16
        {"Community-1 (рекомендуется)", "Community-1 (recommandé)"},  // 17
        {"ONNX алгоритм", "Algorithme ONNX"},  // 18
        {"Community-1 установлен", "Community-1 installé"},  // 19
        {"Community-1 не установлен: используйте команду установки",
         "Community-1 n’est pas installé : utilisez la commande d’installation"},  // 20
        {"Язык интерфейса изменится после перезапуска Tindrel.",
         "La langue de l’interface changera après le redémarrage de Tindrel."},  // 21
        {"Диалоги", "Dialogues"},  // 22
        {"Новый", "Nouveau"},  // 23
        {"Распознать", "Transcrire"},  // 24
        {"Переименовать", "Renommer"},  // 25
        {"Удалить", "Supprimer"},  // 26
        {"Чат", "Discussion"},  // 27
        {"Собеседники", "Intervenants"},  // 28
        {"Скачивание", "Exportation"},  // 29
        {"Саммери", "Résumé"},  // 30
        {"● Старт", "● Démarrer"},  // 31
        {"Ⅱ Пауза", "Ⅱ Pause"},  // 32
        {"■ Стоп", "■ Arrêter"},  // 33
        {"Start / продолжить", "Démarrer / reprendre"},  // 34
        {"Пауза импорта", "Mettre l’importation en pause"},  // 35
        {"Настройки", "Paramètres"},  // 36
        {"Поиск в чате", "Rechercher dans la discussion"},  // 37
        {"Предыдущее совпадение", "Occurrence précédente"},  // 38
        {"Следующее совпадение", "Occurrence suivante"},  // 39
        {"Обновить", "Actualiser"},  // 40
        {"Объединить", "Fusionner"},  // 41
        {"Удалить метки", "Supprimer les étiquettes"},  // 42
        {"Имя", "Nom"},  // 43
        {"Основной", "Principal"},  // 44
        {"Фразы", "Répliques"},  // 45
        {"Скачивание чата", "Exportation de la discussion"},  // 46
        {"Форматы", "Formats"},  // 47
        {"Время", "Heure"},  // 48
        {"Собеседник", "Intervenant"},  // 49
        {"Источник", "Source"},  // 50
        {"Имя + источник", "Nom + source"},  // 51
        {"Не добавлять", "Ne pas ajouter"},  // 52
        {"Скачать", "Exporter"},  // 53
        {"Сохранить выбранный диалог", "Exporter le dialogue sélectionné"},  // 54
        {"Выберите диалог для экспорта", "Sélectionnez un dialogue à exporter"},  // 55
        {"Строка экспорта: дата время / собеседник / текст",
         "Ligne d’exportation : date heure / intervenant / texte"},  // 56
        {"Скачивание саммери", "Exportation du résumé"},  // 57
        {"Выберите сохранённую версию саммери", "Sélectionnez une version enregistrée du résumé"},  // 58
        {"Форматы саммери", "Formats du résumé"},  // 59
        {"Скачать саммери", "Exporter le résumé"},  // 60
        {"Сохранить выбранную версию саммери", "Exporter la version sélectionnée du résumé"},  // 61
        {"Подготовить саммери", "Préparer le résumé"},  // 62
        {"Собрать структурное саммери текущего диалога",
         "Créer un résumé structuré du dialogue actuel"},  // 63
        {"Саммери: idle", "Résumé : inactif"},  // 64
        {"Саммери: подготовка", "Résumé : préparation"},  // 65
        {"Саммери: готово", "Résumé : prêt"},  // 66
        {"Здесь появится саммери выбранного диалога",
         "Le résumé du dialogue sélectionné apparaîtra ici"},  // 67
        {"Редактировать саммери", "Modifier le résumé"},  // 68
        {"Сохранить · Ctrl+S", "Enregistrer · Ctrl+S"},  // 69
        {"Сохранить саммери", "Enregistrer le résumé"},  // 70
        {"Выйти из редактирования", "Quitter la modification"},  // 71
        {"Редактировать реплику", "Modifier la réplique"},  // 72
        {"Сохранить реплику", "Enregistrer la réplique"},  // 73
        {"Саммери ещё не подготовлено", "Le résumé n’a pas encore été préparé"},  // 74
        {"Выберите диалог для саммери.", "Sélectionnez un dialogue à résumer."},  // 75
        {"В выбранном диалоге пока нет фраз.",
         "Le dialogue sélectionné ne contient encore aucune réplique."},  // 76
        {"Распознавание: idle", "Transcription : inactive"},  // 77
        {"Обработка: idle", "Traitement : inactif"},  // 78
        {"Распознавание речи", "Reconnaissance vocale"},  // 79
        {"Модель STT", "Modèle STT"},  // 80
        {"Железо STT", "Matériel STT"},  // 81
        {"Процессы STT", "Processus STT"},  // 82
        {"Backend STT", "Backend STT"},  // 83
        {"Расчёт STT", "Calcul STT"},  // 84
        {"Память STT", "Mémoire STT"},  // 85
        {"Загрузка моделей", "Téléchargement des modèles"},  // 86
        {"Маршрут Hugging Face", "Connexion à Hugging Face"},  // 87
        {"Профиль", "Profil"},  // 88
        {"Авто: проверить proxy и direct", "Automatique : tester le proxy et la connexion directe"},  // 89
        {"Системный proxy", "Proxy système"},  // 90
        {"Прямое подключение", "Connexion directe"},  // 91
        {"Максимум скорости", "Vitesse maximale"},  // 92
        {"Баланс", "Équilibré"},  // 93
        {"Стабильный", "Stable"},  // 94
        {"AI / Саммери", "IA / Résumé"},  // 95
        {"Модели", "Modèles"},  // 96
        {"Модель AI", "Modèle IA"},  // 97
        {"Контекст модели", "Contexte du modèle"},  // 98
        {"Контекст", "Contexte"},  // 99
        {" токенов", " jetons"},  // 100
        {"Железо AI", "Matériel IA"},  // 101
        {"Оценка", "Estimation"},  // 102
        {"Память", "Mémoire"},  // 103
        {"Распределение", "Répartition"},  // 104
        {"Больший контекст вмещает больше текста, но увеличивает расход RAM/VRAM на KV-кэш и может замедлить генерацию.",
         "Un contexte plus grand contient plus de texte, mais augmente la consommation de RAM/VRAM pour le cache KV et peut ralentir la génération."},  // 105
        {"Локальный GGUF", "GGUF local"},  // 106
        {"Не выбран", "Non sélectionné"},  // 107
        {"Выбрать...", "Choisir..."},  // 108
        {"Выбрать GGUF-модель", "Choisir un modèle GGUF"},  // 109
        {"Сбросить", "Réinitialiser"},  // 110
        {"Выбрать скачанный вручную GGUF-файл", "Choisir un fichier GGUF téléchargé manuellement"},  // 111
        {"Не использовать внешний GGUF-файл", "Ne pas utiliser de fichier GGUF externe"},  // 112
        {"Скачать через Ollama", "Télécharger via Ollama"},  // 113
        {"Открыть GGUF", "Ouvrir le GGUF"},  // 114
        {"Копировать URL", "Copier l’URL"},  // 115
        {"Проверить API", "Tester l’API"},  // 116
        {"Применить", "Appliquer"},  // 117
        {"Отмена", "Annuler"},  // 118
        {"Укажите API key.", "Indiquez la clé API."},  // 119
        {"Для API-саммери нужен API key.", "Le résumé via API nécessite une clé API."},  // 120
        {API_SUMMARY_BACKEND_NOTE,
         "Le backend API envoie le texte du dialogue sélectionné à un fournisseur externe. La clé API est conservée dans le stockage sécurisé des identifiants du système."},  // 121
        {"Авто выбирает самый мощный доступный CUDA GPU, иначе CPU. AMD/Intel GPU показаны только диагностически и пока не используются.",
         "Le mode Automatique choisit le GPU CUDA disponible le plus puissant, sinon le CPU. Les GPU AMD/Intel sont affichés uniquement à titre de diagnostic et ne sont pas encore utilisés."},  // 122
        {"Авто сравнивает proxy и прямое подключение на коротком диапазоне. Загрузка идёт через Xet; при зависании приложение продолжает через параллельный HTTP Range и сохраняет partial между запусками.",
         "Le mode Automatique compare le proxy et la connexion directe sur une courte plage. Le téléchargement passe par Xet ; en cas de blocage, l’application continue avec des requêtes HTTP Range parallèles et conserve les données partielles d’un lancement à l’autre."},  // 123
        {"Основной путь: встроенный GGUF или скачанный вручную `.gguf` в поле `Локальный GGUF`. Встроенная загрузка использует Xet и автоматически переходит на возобновляемый HTTP Range при сетевых проблемах.",
         "Méthode principale : GGUF intégré ou fichier `.gguf` téléchargé manuellement dans le champ `GGUF local`. Le téléchargement intégré utilise Xet et passe automatiquement à HTTP Range avec reprise en cas de problème réseau."},  // 124
        {"Путь к внешнему .gguf. Файл не копируется в каталог приложения.",
         "Chemin du fichier .gguf externe. Le fichier n’est pas copié dans le dossier de l’application."},  // 125
        {"Авто (встроенный GGUF)", "Automatique (GGUF intégré)"},  // 126
        {"Встроенный GGUF / внешний файл", "GGUF intégré / fichier externe"},  // 127
        {"Авто (подобрать при подготовке)    —", "Automatique (choisir lors de la préparation)    —"},  // 128
        {"Открыть прямую ссылку GGUF, если она известна; иначе страницу модели",
         "Ouvrir le lien direct du GGUF s’il est connu ; sinon la page du modèle"},  // 129
        {"Скопировать прямую ссылку GGUF, если она известна; иначе страницу модели",
         "Copier le lien direct du GGUF s’il est connu ; sinon la page du modèle"},  // 130
        {"Закрыть настройки и выполнить `ollama pull` для выбранной модели",
         "Fermer les paramètres et exécuter `ollama pull` pour le modèle sélectionné"},  // 131
        {"Настройки можно менять только когда запись и импорт остановлены.",
         "Les paramètres ne peuvent être modifiés que lorsque l’enregistrement et l’importation sont arrêtés."},  // 132
        {"Настройки можно применять только когда приложение idle.",
         "Les paramètres ne peuvent être appliqués que lorsque l’application est inactive."},  // 133
        {"Остановите текущую операцию перед применением настроек.",
         "Arrêtez l’opération en cours avant d’appliquer les paramètres."},  // 134
        {"Выбранное устройство не поддерживается.",
         "Le matériel sélectionné n’est pas pris en charge."},  // 135
        {"Выбранное AI-устройство не поддерживается.",
         "Le matériel sélectionné pour l’IA n’est pas pris en charge."},  // 136
        {"Выбранная AI-модель может быть тяжёлой для текущего железа.",
         "Le modèle d’IA sélectionné peut être trop lourd pour le matériel actuel."},  // 137
        {"Выбранное количество процессов выше безопасной рекомендации.\nЭто может привести к нехватке памяти при тяжёлых моделях.\nПрименить настройки?",
         "Le nombre de processus choisi dépasse la recommandation de sécurité.\nLes modèles lourds peuvent manquer de mémoire.\nAppliquer les paramètres ?"},  // 138
        {"Вы выбрали больше процессов, чем рекомендует RAM guard. Импорт начнёт с 1 worker и будет повышать лимит постепенно. При OOM приложение откатится к последнему стабильному лимиту.",
         "Vous avez choisi plus de processus que ne le recommande la protection de la mémoire vive. L’importation commencera avec 1 worker et augmentera la limite progressivement. En cas de mémoire insuffisante, l’application reviendra à la dernière limite stable."},  // 139
        {"Начать live-запись", "Démarrer l’enregistrement en direct"},  // 140
        {"Продолжить распознавание файла", "Reprendre la transcription du fichier"},  // 141
        {"Модель загружается", "Chargement du modèle en cours"},  // 142
        {"AI / Саммери выполняется", "IA / Résumé en cours"},  // 143
        {"Остановить подготовку саммери", "Arrêter la préparation du résumé"},  // 144
        {"Start недоступен во время текущей операции",
         "Démarrer n’est pas disponible pendant l’opération en cours"},  // 145
        {"Нет выбранного диалога", "Aucun dialogue sélectionné"},  // 146
        {"Создайте или выберите диалог.", "Créez ou sélectionnez un dialogue."},  // 147
        {"Выберите диалог.", "Sélectionnez un dialogue."},  // 148
        {"Название диалога:", "Nom du dialogue :"},  // 149
        {"Что распознать:", "Que faut-il transcrire ?"},  // 150
        {"Файл", "Fichier"},  // 151
        {"Папка", "Dossier"},  // 152
        {"Как импортировать папку:", "Comment importer le dossier ?"},  // 153
        {"Каждый файл = отдельный диалог", "Chaque fichier = un dialogue distinct"},  // 154
        {"Вся папка = один диалог", "Tout le dossier = un seul dialogue"},  // 155
        {"Как импортировать аудио из контейнера:", "Comment importer l’audio du conteneur ?"},  // 156
        {"Авто: основная аудиодорожка · mono mix",
         "Automatique : piste audio principale · mixage mono"},  // 157
        {"Все аудиодорожки · отдельные диалоги", "Toutes les pistes audio · dialogues distincts"},  // 158
        {"Выбранный файл не похож на поддерживаемое медиа.",
         "Le fichier sélectionné ne semble pas être un média pris en charge."},  // 159
        {"В выбранной папке не найдено поддерживаемых медиафайлов.",
         "Aucun fichier multimédia pris en charge n’a été trouvé dans le dossier sélectionné."},  // 160
        {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install ffmpeg\nСейчас не найдено: ",
         "ffmpeg et ffprobe sont requis pour transcrire les fichiers.\nInstallez-les avec : sudo apt install ffmpeg\nIntrouvable : "},  // 161
        {"Имя собеседника:", "Nom de l’intervenant :"},  // 162
        {"Объединить в:", "Fusionner dans :"},  // 163
        {"Выберите ровно одного собеседника.", "Sélectionnez exactement un intervenant."},  // 164
        {"Выберите хотя бы одного собеседника.", "Sélectionnez au moins un intervenant."},  // 165
        {"Выберите хотя бы двух собеседников.", "Sélectionnez au moins deux intervenants."},  // 166
        {"Выберите хотя бы один формат для экспорта.",
         "Sélectionnez au moins un format d’exportation."},  // 167
        {"Куда сохранить чат", "Où exporter la discussion"},  // 168
        {"Выберите сохранённую версию саммери.", "Sélectionnez une version enregistrée du résumé."},  // 169
        {"Эта версия саммери уже была изменена. Скопируйте свои правки, выйдите из редактора и откройте версию заново.",
         "Cette version du résumé a déjà été modifiée. Copiez vos modifications, quittez l’éditeur et rouvrez la version."},  // 170
        {"Саммери сохранено", "Résumé enregistré"},  // 171
        {"Эта реплика уже была изменена. Скопируйте свои правки и откройте диалог заново.",
         "Cette réplique a déjà été modifiée. Copiez vos modifications et rouvrez le dialogue."},  // 172
        {"Не удалось сохранить реплику:\n", "Impossible d’enregistrer la réplique :\n"},  // 173
        {"Реплика сохранена", "Réplique enregistrée"},  // 174
        {"Есть несохранённые изменения. При переходе они будут потеряны.\n\nСохраните их кнопкой с дискетой или сочетанием Ctrl+S.",
         "Des modifications ne sont pas enregistrées. Elles seront perdues si vous continuez.\n\nEnregistrez-les à l’aide du bouton en forme de disquette ou avec Ctrl+S."},  // 175
        {"Сохранить", "Enregistrer"},  // 176
        {"Не сохранять", "Ne pas enregistrer"},  // 177
        {"Остановите текущую операцию перед экспортом саммери.",
         "Arrêtez l’opération en cours avant d’exporter le résumé."},  // 178
        {"Выберите хотя бы один формат для экспорта саммери.",
         "Sélectionnez au moins un format d’exportation du résumé."},  // 179
        {"Куда сохранить саммери", "Où exporter le résumé"},  // 180
        {"Готовлю саммери...", "Préparation du résumé..."},  // 181
        {"Саммери готово", "Résumé prêt"},  // 182
        {"Саммери остановлено", "Résumé arrêté"},  // 183
        {"Саммери остановлено.", "Résumé arrêté."},  // 184
        {"Останавливаю саммери...", "Arrêt du résumé..."},  // 185
        {"Ошибка саммери", "Erreur du résumé"},  // 186
        {"Не удалось подготовить саммери:\n", "Impossible de préparer le résumé :\n"},  // 187
        {"Не удалось сохранить саммери:\n", "Impossible d’enregistrer le résumé :\n"},  // 188
        {"Не удалось экспортировать саммери:\n", "Impossible d’exporter le résumé :\n"},  // 189
        {"Не удалось экспортировать диалог:\n", "Impossible d’exporter le dialogue :\n"},  // 190
        {"Не удалось загрузить модель:\n", "Impossible de charger le modèle :\n"},  // 191
        {"Не удалось загрузить AI-модель:\n", "Impossible de télécharger le modèle d’IA :\n"},  // 192
        {"Ошибка загрузки модели", "Erreur de chargement du modèle"},  // 193
        {"Ошибка загрузки AI-модели", "Erreur de téléchargement du modèle d’IA"},  // 194
        {"Загрузка AI", "Téléchargement IA"},  // 195
        {"Загрузка модели остановлена; прогресс сохранён",
         "Téléchargement du modèle arrêté ; progression enregistrée"},  // 196
        {"Загрузка AI-модели остановлена; прогресс сохранён",
         "Téléchargement du modèle d’IA arrêté ; progression enregistrée"},  // 197
        {"Модель найдена в локальном кэше", "Modèle trouvé dans le cache local"},  // 198
        {"Модель уже есть в локальном кэше.", "Le modèle est déjà dans le cache local."},  // 199
        {"Модель скачана, выбранный STT backend загружает её в память.",
         "Modèle téléchargé, le backend STT sélectionné le charge en mémoire."},  // 200
        {"Parakeet TDT v3 Q8 работает через CPU backend NeMo-Speech.",
         "Parakeet TDT v3 Q8 fonctionne avec le backend CPU NeMo-Speech."},  // 201
        {"Parakeet использует один CPU-процесс: один запуск NeMo-Speech загружает модель один раз на задание распознавания.",
         "Parakeet utilise un seul processus CPU : une exécution de NeMo-Speech charge le modèle une seule fois par tâche de transcription."},  // 202
        {"Проверяю целостность NeMo-Speech и Parakeet. Модель будет загружаться один раз на задание распознавания.",
         "Vérification de l’intégrité de NeMo-Speech et de Parakeet. Le modèle sera chargé une seule fois par tâche de transcription."},  // 203
        {"Проверяю установку NeMo-Speech и Parakeet. После проверки модель будет загружаться один раз на задание распознавания.",
         "Vérification de l’installation de NeMo-Speech et de Parakeet. Après la vérification, le modèle sera chargé une seule fois par tâche de transcription."},  // 204
        {"Проверка кэша", "Vérification du cache"},  // 205
        {"Переход на HTTP", "Passage à HTTP"},  // 206
        {"Загрузка в память", "Chargement en mémoire"},  // 207
        {"Готово", "Terminé"},  // 208
        {"Ошибка", "Erreur"},  // 209
    };
    // Returning a reference is valid because the table has static storage duration and outlives
    // the call; it is destroyed only during normal program shutdown, so code that runs in later
    // static destructors must not use it. The const reference lets callers read rows without
    // copying all 209 pairs and keeps them from changing the instance that every other caller
    // sees.
    return catalog;
}

}  // namespace tindrel::i18n
