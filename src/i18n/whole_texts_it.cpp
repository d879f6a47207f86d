// Italian whole-text interface catalog: exact Russian interface texts and their translations.
// Rows follow whole_text_keys() one for one; keep both lists in the same order.
#include "i18n/whole_text_keys.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Supplies the Italian side of the interface as one table of pairs, with the Russian interface
// text on the left and its Italian wording on the right. The table is a function-local static, so
// the first call builds it and later calls only hand back a reference to the same object. The
// function takes no input and touches no other state, so callers need no setup beforehand. Row 121
// takes its left side from the shared constant API_SUMMARY_BACKEND_NOTE instead of a literal, so
// that text is worded in one place. The numbers after the rows are plain comments that the
// compiler does not check.
const Catalog& whole_texts_it() {
    // Left-hand strings are data, so keep their punctuation and spacing: rows 183 and 184 differ
    // only by a final full stop, as do 58 and 169. Edges count on both sides: row 100 starts with
    // a space, row 161 ends with a colon and a space, and rows 173 and 187 to 192 end with a
    // newline, so a translation that drops these would run into neighbouring text. Some rows quote
    // other labels and must change with them: row 124 names the field from row 106, `GGUF locale`,
    // row 145 repeats "Avvia" from row 31, and rows 122 and 123 repeat "Automatico" from row 4.
    static const Catalog catalog{
        {"Я", "Io"},  // 1
        {"Да", "Sì"},  // 2
        {"Нет", "No"},  // 3
        {"Авто", "Automatico"},  // 4
        {"Белый", "Bianco"},  // 5
        {"Синий", "Blu"},  // 6
        {"Чёрный", "Nero"},  // 7
        {"Системный", "Sistema"},  // 8
        {"Русский", "Russo"},  // 9
        {"Английский", "Inglese"},  // 10
        {"Ожидание", "Inattivo"},  // 11
        {"Прослушивание", "In ascolto"},  // 12
        {"Интерфейс", "Interfaccia"},  // 13
        {"Цвет интерфейса", "Colore dell’interfaccia"},  // 14
        {"Язык интерфейса", "Lingua dell’interfaccia"},  // 15
        {"Диаризация файлов", "Diarizzazione dei file"},  // 16
        {"Community-1 (рекомендуется)", "Community-1 (consigliato)"},  // 17
        {"ONNX алгоритм", "Algoritmo ONNX"},  // 18
        {"Community-1 установлен", "Community-1 installato"},  // 19
        {"Community-1 не установлен: используйте команду установки",
         "Community-1 non installato: usa il comando di installazione"},  // 20
        {"Язык интерфейса изменится после перезапуска Tindrel.",
         "La lingua dell’interfaccia cambierà dopo il riavvio di Tindrel."},  // 21
        {"Диалоги", "Dialoghi"},  // 22
        {"Новый", "Nuovo"},  // 23
        {"Распознать", "Trascrivi"},  // 24
        {"Переименовать", "Rinomina"},  // 25
        {"Удалить", "Elimina"},  // 26
        {"Чат", "Chat"},  // 27
        {"Собеседники", "Interlocutori"},  // 28
        {"Скачивание", "Esportazione"},  // 29
        {"Саммери", "Riepilogo"},  // 30
        {"● Старт", "● Avvia"},  // 31
        {"Ⅱ Пауза", "Ⅱ Pausa"},  // 32
        {"■ Стоп", "■ Ferma"},  // 33
        {"Start / продолжить", "Avvia / riprendi"},  // 34
        {"Пауза импорта", "Metti in pausa l’importazione"},  // 35
        {"Настройки", "Impostazioni"},  // 36
        {"Поиск в чате", "Cerca nella chat"},  // 37
        {"Предыдущее совпадение", "Risultato precedente"},  // 38
        {"Следующее совпадение", "Risultato successivo"},  // 39
        {"Обновить", "Aggiorna"},  // 40
        {"Объединить", "Unisci"},  // 41
        {"Удалить метки", "Elimina etichette"},  // 42
        {"Имя", "Nome"},  // 43
        {"Основной", "Principale"},  // 44
        {"Фразы", "Frasi"},  // 45
        {"Скачивание чата", "Esportazione della chat"},  // 46
        {"Форматы", "Formati"},  // 47
        {"Время", "Ora"},  // 48
        {"Собеседник", "Interlocutore"},  // 49
        {"Источник", "Sorgente"},  // 50
        {"Имя + источник", "Nome + sorgente"},  // 51
        {"Не добавлять", "Non aggiungere"},  // 52
        {"Скачать", "Esporta"},  // 53
        {"Сохранить выбранный диалог", "Esporta il dialogo selezionato"},  // 54
        {"Выберите диалог для экспорта", "Seleziona un dialogo da esportare"},  // 55
        {"Строка экспорта: дата время / собеседник / текст",
         "Riga di esportazione: data ora / interlocutore / testo"},  // 56
        {"Скачивание саммери", "Esportazione del riepilogo"},  // 57
        {"Выберите сохранённую версию саммери", "Seleziona una versione salvata del riepilogo"},  // 58
        {"Форматы саммери", "Formati del riepilogo"},  // 59
        {"Скачать саммери", "Esporta riepilogo"},  // 60
        {"Сохранить выбранную версию саммери", "Esporta la versione selezionata del riepilogo"},  // 61
        {"Подготовить саммери", "Prepara riepilogo"},  // 62
        {"Собрать структурное саммери текущего диалога",
         "Crea un riepilogo strutturato del dialogo corrente"},  // 63
        {"Саммери: idle", "Riepilogo: inattivo"},  // 64
        {"Саммери: подготовка", "Riepilogo: preparazione"},  // 65
        {"Саммери: готово", "Riepilogo: pronto"},  // 66
        {"Здесь появится саммери выбранного диалога",
         "Qui apparirà il riepilogo del dialogo selezionato"},  // 67
        {"Редактировать саммери", "Modifica riepilogo"},  // 68
        {"Сохранить · Ctrl+S", "Salva · Ctrl+S"},  // 69
        {"Сохранить саммери", "Salva riepilogo"},  // 70
        {"Выйти из редактирования", "Esci dalla modifica"},  // 71
        {"Редактировать реплику", "Modifica frase"},  // 72
        {"Сохранить реплику", "Salva frase"},  // 73
        {"Саммери ещё не подготовлено", "Il riepilogo non è ancora stato preparato"},  // 74
        {"Выберите диалог для саммери.", "Seleziona un dialogo per il riepilogo."},  // 75
        {"В выбранном диалоге пока нет фраз.", "Il dialogo selezionato non contiene ancora frasi."},  // 76
        {"Распознавание: idle", "Trascrizione: inattiva"},  // 77
        {"Обработка: idle", "Elaborazione: inattiva"},  // 78
        {"Распознавание речи", "Riconoscimento vocale"},  // 79
        {"Модель STT", "Modello STT"},  // 80
        {"Железо STT", "Dispositivo STT"},  // 81
        {"Процессы STT", "Processi STT"},  // 82
        {"Backend STT", "Backend STT"},  // 83
        {"Расчёт STT", "Calcolo STT"},  // 84
        {"Память STT", "Memoria STT"},  // 85
        {"Загрузка моделей", "Download dei modelli"},  // 86
        {"Маршрут Hugging Face", "Connessione a Hugging Face"},  // 87
        {"Профиль", "Profilo"},  // 88
        {"Авто: проверить proxy и direct", "Automatico: verifica proxy e connessione diretta"},  // 89
        {"Системный proxy", "Proxy di sistema"},  // 90
        {"Прямое подключение", "Connessione diretta"},  // 91
        {"Максимум скорости", "Velocità massima"},  // 92
        {"Баланс", "Bilanciato"},  // 93
        {"Стабильный", "Stabile"},  // 94
        {"AI / Саммери", "IA / Riepilogo"},  // 95
        {"Модели", "Modelli"},  // 96
        {"Модель AI", "Modello IA"},  // 97
        {"Контекст модели", "Contesto del modello"},  // 98
        {"Контекст", "Contesto"},  // 99
        {" токенов", " token"},  // 100
        {"Железо AI", "Dispositivo IA"},  // 101
        {"Оценка", "Stima"},  // 102
        {"Память", "Memoria"},  // 103
        {"Распределение", "Ripartizione"},  // 104
        {"Больший контекст вмещает больше текста, но увеличивает расход RAM/VRAM на KV-кэш и может замедлить генерацию.",
         "Un contesto più ampio contiene più testo, ma aumenta l’uso di RAM/VRAM per la cache KV e può rallentare la generazione."},  // 105
        {"Локальный GGUF", "GGUF locale"},  // 106
        {"Не выбран", "Non selezionato"},  // 107
        {"Выбрать...", "Scegli..."},  // 108
        {"Выбрать GGUF-модель", "Scegli un modello GGUF"},  // 109
        {"Сбросить", "Ripristina"},  // 110
        {"Выбрать скачанный вручную GGUF-файл", "Scegli un file GGUF scaricato manualmente"},  // 111
        {"Не использовать внешний GGUF-файл", "Non usare un file GGUF esterno"},  // 112
        {"Скачать через Ollama", "Scarica tramite Ollama"},  // 113
        {"Открыть GGUF", "Apri GGUF"},  // 114
        {"Копировать URL", "Copia URL"},  // 115
        {"Проверить API", "Verifica API"},  // 116
        {"Применить", "Applica"},  // 117
        {"Отмена", "Annulla"},  // 118
        {"Укажите API key.", "Inserisci la chiave API."},  // 119
        {"Для API-саммери нужен API key.", "Il riepilogo tramite API richiede una chiave API."},  // 120
        {API_SUMMARY_BACKEND_NOTE,
         "Il backend API invia il testo del dialogo selezionato a un fornitore esterno. La chiave API è conservata nell’archivio protetto delle credenziali di sistema."},  // 121
        {"Авто выбирает самый мощный доступный CUDA GPU, иначе CPU. AMD/Intel GPU показаны только диагностически и пока не используются.",
         "La modalità Automatico sceglie la GPU CUDA più potente disponibile, altrimenti la CPU. Le GPU AMD/Intel sono mostrate solo a scopo diagnostico e non sono ancora utilizzate."},  // 122
        {"Авто сравнивает proxy и прямое подключение на коротком диапазоне. Загрузка идёт через Xet; при зависании приложение продолжает через параллельный HTTP Range и сохраняет partial между запусками.",
         "La modalità Automatico confronta proxy e connessione diretta su un breve intervallo. Il download avviene tramite Xet; in caso di blocco l’applicazione prosegue con HTTP Range in parallelo e conserva i dati parziali tra un avvio e l’altro."},  // 123
        {"Основной путь: встроенный GGUF или скачанный вручную `.gguf` в поле `Локальный GGUF`. Встроенная загрузка использует Xet и автоматически переходит на возобновляемый HTTP Range при сетевых проблемах.",
         "Metodo principale: GGUF integrato o file `.gguf` scaricato manualmente nel campo `GGUF locale`. Il download integrato usa Xet e passa automaticamente a HTTP Range con ripresa in caso di problemi di rete."},  // 124
        {"Путь к внешнему .gguf. Файл не копируется в каталог приложения.",
         "Percorso del file .gguf esterno. Il file non viene copiato nella cartella dell’applicazione."},  // 125
        {"Авто (встроенный GGUF)", "Automatico (GGUF integrato)"},  // 126
        {"Встроенный GGUF / внешний файл", "GGUF integrato / file esterno"},  // 127
        {"Авто (подобрать при подготовке)    —", "Automatico (scegli durante la preparazione)    —"},  // 128
        {"Открыть прямую ссылку GGUF, если она известна; иначе страницу модели",
         "Apri il link diretto al GGUF, se noto; altrimenti la pagina del modello"},  // 129
        {"Скопировать прямую ссылку GGUF, если она известна; иначе страницу модели",
         "Copia il link diretto al GGUF, se noto; altrimenti la pagina del modello"},  // 130
        {"Закрыть настройки и выполнить `ollama pull` для выбранной модели",
         "Chiudi le impostazioni ed esegui `ollama pull` per il modello selezionato"},  // 131
        {"Настройки можно менять только когда запись и импорт остановлены.",
         "Le impostazioni possono essere modificate solo quando registrazione e importazione sono ferme."},  // 132
        {"Настройки можно применять только когда приложение idle.",
         "Le impostazioni possono essere applicate solo quando l’applicazione è inattiva."},  // 133
        {"Остановите текущую операцию перед применением настроек.",
         "Interrompi l’operazione in corso prima di applicare le impostazioni."},  // 134
        {"Выбранное устройство не поддерживается.", "Il dispositivo selezionato non è supportato."},  // 135
        {"Выбранное AI-устройство не поддерживается.",
         "Il dispositivo IA selezionato non è supportato."},  // 136
        {"Выбранная AI-модель может быть тяжёлой для текущего железа.",
         "Il modello IA selezionato potrebbe essere troppo pesante per l’hardware attuale."},  // 137
        {"Выбранное количество процессов выше безопасной рекомендации.\nЭто может привести к нехватке памяти при тяжёлых моделях.\nПрименить настройки?",
         "Il numero di processi scelto supera la raccomandazione di sicurezza.\nI modelli pesanti potrebbero esaurire la memoria.\nApplicare le impostazioni?"},  // 138
        {"Вы выбрали больше процессов, чем рекомендует RAM guard. Импорт начнёт с 1 worker и будет повышать лимит постепенно. При OOM приложение откатится к последнему стабильному лимиту.",
         "Hai scelto più processi di quanti ne consigli la protezione della memoria RAM. L’importazione partirà con 1 worker e aumenterà il limite gradualmente. Se la memoria si esaurisce, l’applicazione tornerà all’ultimo limite stabile."},  // 139
        {"Начать live-запись", "Avvia la registrazione dal vivo"},  // 140
        {"Продолжить распознавание файла", "Riprendi la trascrizione del file"},  // 141
        {"Модель загружается", "Caricamento del modello in corso"},  // 142
        {"AI / Саммери выполняется", "IA / Riepilogo in corso"},  // 143
        {"Остановить подготовку саммери", "Interrompi la preparazione del riepilogo"},  // 144
        {"Start недоступен во время текущей операции",
         "Avvia non è disponibile durante l’operazione in corso"},  // 145
        {"Нет выбранного диалога", "Nessun dialogo selezionato"},  // 146
        {"Создайте или выберите диалог.", "Crea o seleziona un dialogo."},  // 147
        {"Выберите диалог.", "Seleziona un dialogo."},  // 148
        {"Название диалога:", "Nome del dialogo:"},  // 149
        {"Что распознать:", "Cosa vuoi trascrivere?"},  // 150
        {"Файл", "File"},  // 151
        {"Папка", "Cartella"},  // 152
        {"Как импортировать папку:", "Come vuoi importare la cartella?"},  // 153
        {"Каждый файл = отдельный диалог", "Ogni file = un dialogo separato"},  // 154
        {"Вся папка = один диалог", "Tutta la cartella = un unico dialogo"},  // 155
        {"Как импортировать аудио из контейнера:", "Come vuoi importare l’audio dal contenitore?"},  // 156
        {"Авто: основная аудиодорожка · mono mix", "Automatico: traccia audio principale · mix mono"},  // 157
        {"Все аудиодорожки · отдельные диалоги", "Tutte le tracce audio · dialoghi separati"},  // 158
        {"Выбранный файл не похож на поддерживаемое медиа.",
         "Il file selezionato non sembra un file multimediale supportato."},  // 159
        {"В выбранной папке не найдено поддерживаемых медиафайлов.",
         "Nella cartella selezionata non sono stati trovati file multimediali supportati."},  // 160
        {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install ffmpeg\nСейчас не найдено: ",
         "Per trascrivere i file sono necessari ffmpeg e ffprobe.\nInstallali con: sudo apt install ffmpeg\nNon trovato: "},  // 161
        {"Имя собеседника:", "Nome dell’interlocutore:"},  // 162
        {"Объединить в:", "Unisci in:"},  // 163
        {"Выберите ровно одного собеседника.", "Seleziona esattamente un interlocutore."},  // 164
        {"Выберите хотя бы одного собеседника.", "Seleziona almeno un interlocutore."},  // 165
        {"Выберите хотя бы двух собеседников.", "Seleziona almeno due interlocutori."},  // 166
        {"Выберите хотя бы один формат для экспорта.", "Seleziona almeno un formato da esportare."},  // 167
        {"Куда сохранить чат", "Dove esportare la chat"},  // 168
        {"Выберите сохранённую версию саммери.", "Seleziona una versione salvata del riepilogo."},  // 169
        {"Эта версия саммери уже была изменена. Скопируйте свои правки, выйдите из редактора и откройте версию заново.",
         "Questa versione del riepilogo è già stata modificata. Copia le tue modifiche, esci dall’editor e riapri la versione."},  // 170
        {"Саммери сохранено", "Riepilogo salvato"},  // 171
        {"Эта реплика уже была изменена. Скопируйте свои правки и откройте диалог заново.",
         "Questa frase è già stata modificata. Copia le tue modifiche e riapri il dialogo."},  // 172
        {"Не удалось сохранить реплику:\n", "Impossibile salvare la frase:\n"},  // 173
        {"Реплика сохранена", "Frase salvata"},  // 174
        {"Есть несохранённые изменения. При переходе они будут потеряны.\n\nСохраните их кнопкой с дискетой или сочетанием Ctrl+S.",
         "Sono presenti modifiche non salvate. Se continui andranno perse.\n\nSalvale con il pulsante a forma di dischetto o con Ctrl+S."},  // 175
        {"Сохранить", "Salva"},  // 176
        {"Не сохранять", "Non salvare"},  // 177
        {"Остановите текущую операцию перед экспортом саммери.",
         "Interrompi l’operazione in corso prima di esportare il riepilogo."},  // 178
        {"Выберите хотя бы один формат для экспорта саммери.",
         "Seleziona almeno un formato per esportare il riepilogo."},  // 179
        {"Куда сохранить саммери", "Dove esportare il riepilogo"},  // 180
        {"Готовлю саммери...", "Preparazione del riepilogo..."},  // 181
        {"Саммери готово", "Riepilogo pronto"},  // 182
        {"Саммери остановлено", "Riepilogo interrotto"},  // 183
        {"Саммери остановлено.", "Riepilogo interrotto."},  // 184
        {"Останавливаю саммери...", "Interruzione del riepilogo..."},  // 185
        {"Ошибка саммери", "Errore del riepilogo"},  // 186
        {"Не удалось подготовить саммери:\n", "Impossibile preparare il riepilogo:\n"},  // 187
        {"Не удалось сохранить саммери:\n", "Impossibile salvare il riepilogo:\n"},  // 188
        {"Не удалось экспортировать саммери:\n", "Impossibile esportare il riepilogo:\n"},  // 189
        {"Не удалось экспортировать диалог:\n", "Impossibile esportare il dialogo:\n"},  // 190
        {"Не удалось загрузить модель:\n", "Impossibile caricare il modello:\n"},  // 191
        {"Не удалось загрузить AI-модель:\n", "Impossibile scaricare il modello IA:\n"},  // 192
        {"Ошибка загрузки модели", "Errore di caricamento del modello"},  // 193
        {"Ошибка загрузки AI-модели", "Errore di download del modello IA"},  // 194
        {"Загрузка AI", "Download IA"},  // 195
        {"Загрузка модели остановлена; прогресс сохранён",
         "Download del modello interrotto; avanzamento salvato"},  // 196
        {"Загрузка AI-модели остановлена; прогресс сохранён",
         "Download del modello IA interrotto; avanzamento salvato"},  // 197
        {"Модель найдена в локальном кэше", "Modello trovato nella cache locale"},  // 198
        {"Модель уже есть в локальном кэше.", "Il modello è già nella cache locale."},  // 199
        {"Модель скачана, выбранный STT backend загружает её в память.",
         "Modello scaricato, il backend STT selezionato lo sta caricando in memoria."},  // 200
        {"Parakeet TDT v3 Q8 работает через CPU backend NeMo-Speech.",
         "Parakeet TDT v3 Q8 funziona con il backend CPU NeMo-Speech."},  // 201
        {"Parakeet использует один CPU-процесс: один запуск NeMo-Speech загружает модель один раз на задание распознавания.",
         "Parakeet usa un solo processo CPU: un’esecuzione di NeMo-Speech carica il modello una sola volta per ogni attività di trascrizione."},  // 202
        {"Проверяю целостность NeMo-Speech и Parakeet. Модель будет загружаться один раз на задание распознавания.",
         "Verifica dell’integrità di NeMo-Speech e Parakeet in corso. Il modello verrà caricato una sola volta per ogni attività di trascrizione."},  // 203
        {"Проверяю установку NeMo-Speech и Parakeet. После проверки модель будет загружаться один раз на задание распознавания.",
         "Verifica dell’installazione di NeMo-Speech e Parakeet in corso. Dopo la verifica, il modello verrà caricato una sola volta per ogni attività di trascrizione."},  // 204
        {"Проверка кэша", "Verifica della cache"},  // 205
        {"Переход на HTTP", "Passaggio a HTTP"},  // 206
        {"Загрузка в память", "Caricamento in memoria"},  // 207
        {"Готово", "Completato"},  // 208
        {"Ошибка", "Errore"},  // 209
    };
    // Returning a reference is sound because the static outlives the call and stays alive until
    // static destruction at program exit; a non-static local here would leave the caller with a
    // dangling reference. Since C++11 the first initialization is also guarded: threads that
    // arrive together wait until one has built the table, and if building throws, the next call
    // tries again. The const reference means callers share one table and cannot edit a row through
    // it.
    return catalog;
}

}  // namespace tindrel::i18n
