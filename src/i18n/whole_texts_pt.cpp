// Portuguese whole-text interface catalog: exact Russian interface texts and their translations.
// Rows follow whole_text_keys() one for one; keep both lists in the same order.
#include "i18n/whole_text_keys.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Holds the Portuguese wording of the interface as pairs of Russian text and translation, and
// gives access to it through a single shared reference. Nothing is built until the first call;
// from then on every call returns the same constant object. The wording follows Brazilian usage,
// for example "arquivo", "salvar" and "baixar", so new rows should keep to that variety. One
// left-hand text, in row 121, comes from the constant API_SUMMARY_BACKEND_NOTE, so a change to
// that constant reaches this table without an edit here, while its translation still has to be
// updated by hand.
const Catalog& whole_texts_pt() {
    // One Russian word can need different translations, so judge each row by its meaning:
    // "загрузить" is "carregar" in row 191 but "baixar" in row 192, and "Сохранить" is "Exportar"
    // in row 54 but "Salvar" in row 176. Line breaks and outer spaces belong to the text: row 138
    // spans three lines, row 175 has a blank line in the middle, and row 100 keeps its leading
    // space. Commands and shortcuts such as `ollama pull` in row 131 and Ctrl+S in rows 69 and 175
    // stay untranslated. Row 124 quotes `GGUF local` from row 106, and row 145 quotes "Iniciar"
    // from row 31, so edit those together.
    static const Catalog catalog{
        {"Я", "Eu"},  // 1
        {"Да", "Sim"},  // 2
        {"Нет", "Não"},  // 3
        {"Авто", "Automático"},  // 4
        {"Белый", "Branco"},  // 5
        {"Синий", "Azul"},  // 6
        {"Чёрный", "Preto"},  // 7
        {"Системный", "Sistema"},  // 8
        {"Русский", "Russo"},  // 9
        {"Английский", "Inglês"},  // 10
        {"Ожидание", "Inativo"},  // 11
        {"Прослушивание", "Ouvindo"},  // 12
        {"Интерфейс", "Interface"},  // 13
        {"Цвет интерфейса", "Cor da interface"},  // 14
        {"Язык интерфейса", "Idioma da interface"},  // 15
        {"Диаризация файлов", "Diarização de arquivos"},  // 16
        {"Community-1 (рекомендуется)", "Community-1 (recomendado)"},  // 17
        {"ONNX алгоритм", "Algoritmo ONNX"},  // 18
        {"Community-1 установлен", "Community-1 instalado"},  // 19
        {"Community-1 не установлен: используйте команду установки",
         "Community-1 não instalado: use o comando de instalação"},  // 20
        {"Язык интерфейса изменится после перезапуска Tindrel.",
         "O idioma da interface será alterado após reiniciar o Tindrel."},  // 21
        {"Диалоги", "Diálogos"},  // 22
        {"Новый", "Novo"},  // 23
        {"Распознать", "Transcrever"},  // 24
        {"Переименовать", "Renomear"},  // 25
        {"Удалить", "Excluir"},  // 26
        {"Чат", "Chat"},  // 27
        {"Собеседники", "Interlocutores"},  // 28
        {"Скачивание", "Exportação"},  // 29
        {"Саммери", "Resumo"},  // 30
        {"● Старт", "● Iniciar"},  // 31
        {"Ⅱ Пауза", "Ⅱ Pausar"},  // 32
        {"■ Стоп", "■ Parar"},  // 33
        {"Start / продолжить", "Iniciar / retomar"},  // 34
        {"Пауза импорта", "Pausar a importação"},  // 35
        {"Настройки", "Configurações"},  // 36
        {"Поиск в чате", "Pesquisar no chat"},  // 37
        {"Предыдущее совпадение", "Ocorrência anterior"},  // 38
        {"Следующее совпадение", "Próxima ocorrência"},  // 39
        {"Обновить", "Atualizar"},  // 40
        {"Объединить", "Mesclar"},  // 41
        {"Удалить метки", "Excluir rótulos"},  // 42
        {"Имя", "Nome"},  // 43
        {"Основной", "Principal"},  // 44
        {"Фразы", "Frases"},  // 45
        {"Скачивание чата", "Exportação do chat"},  // 46
        {"Форматы", "Formatos"},  // 47
        {"Время", "Hora"},  // 48
        {"Собеседник", "Interlocutor"},  // 49
        {"Источник", "Fonte"},  // 50
        {"Имя + источник", "Nome + fonte"},  // 51
        {"Не добавлять", "Não adicionar"},  // 52
        {"Скачать", "Exportar"},  // 53
        {"Сохранить выбранный диалог", "Exportar o diálogo selecionado"},  // 54
        {"Выберите диалог для экспорта", "Selecione um diálogo para exportar"},  // 55
        {"Строка экспорта: дата время / собеседник / текст",
         "Linha de exportação: data hora / interlocutor / texto"},  // 56
        {"Скачивание саммери", "Exportação do resumo"},  // 57
        {"Выберите сохранённую версию саммери", "Selecione uma versão salva do resumo"},  // 58
        {"Форматы саммери", "Formatos do resumo"},  // 59
        {"Скачать саммери", "Exportar resumo"},  // 60
        {"Сохранить выбранную версию саммери", "Exportar a versão selecionada do resumo"},  // 61
        {"Подготовить саммери", "Preparar resumo"},  // 62
        {"Собрать структурное саммери текущего диалога",
         "Criar um resumo estruturado do diálogo atual"},  // 63
        {"Саммери: idle", "Resumo: inativo"},  // 64
        {"Саммери: подготовка", "Resumo: preparação"},  // 65
        {"Саммери: готово", "Resumo: pronto"},  // 66
        {"Здесь появится саммери выбранного диалога",
         "O resumo do diálogo selecionado aparecerá aqui"},  // 67
        {"Редактировать саммери", "Editar resumo"},  // 68
        {"Сохранить · Ctrl+S", "Salvar · Ctrl+S"},  // 69
        {"Сохранить саммери", "Salvar resumo"},  // 70
        {"Выйти из редактирования", "Sair da edição"},  // 71
        {"Редактировать реплику", "Editar fala"},  // 72
        {"Сохранить реплику", "Salvar fala"},  // 73
        {"Саммери ещё не подготовлено", "O resumo ainda não foi preparado"},  // 74
        {"Выберите диалог для саммери.", "Selecione um diálogo para o resumo."},  // 75
        {"В выбранном диалоге пока нет фраз.", "O diálogo selecionado ainda não tem frases."},  // 76
        {"Распознавание: idle", "Transcrição: inativa"},  // 77
        {"Обработка: idle", "Processamento: inativo"},  // 78
        {"Распознавание речи", "Reconhecimento de fala"},  // 79
        {"Модель STT", "Modelo STT"},  // 80
        {"Железо STT", "Dispositivo STT"},  // 81
        {"Процессы STT", "Processos STT"},  // 82
        {"Backend STT", "Backend STT"},  // 83
        {"Расчёт STT", "Cálculo STT"},  // 84
        {"Память STT", "Memória STT"},  // 85
        {"Загрузка моделей", "Download de modelos"},  // 86
        {"Маршрут Hugging Face", "Conexão com o Hugging Face"},  // 87
        {"Профиль", "Perfil"},  // 88
        {"Авто: проверить proxy и direct", "Automático: testar proxy e conexão direta"},  // 89
        {"Системный proxy", "Proxy do sistema"},  // 90
        {"Прямое подключение", "Conexão direta"},  // 91
        {"Максимум скорости", "Velocidade máxima"},  // 92
        {"Баланс", "Equilibrado"},  // 93
        {"Стабильный", "Estável"},  // 94
        {"AI / Саммери", "IA / Resumo"},  // 95
        {"Модели", "Modelos"},  // 96
        {"Модель AI", "Modelo IA"},  // 97
        {"Контекст модели", "Contexto do modelo"},  // 98
        {"Контекст", "Contexto"},  // 99
        {" токенов", " tokens"},  // 100
        {"Железо AI", "Dispositivo IA"},  // 101
        {"Оценка", "Estimativa"},  // 102
        {"Память", "Memória"},  // 103
        {"Распределение", "Distribuição"},  // 104
        {"Больший контекст вмещает больше текста, но увеличивает расход RAM/VRAM на KV-кэш и может замедлить генерацию.",
         "Um contexto maior comporta mais texto, mas aumenta o consumo de RAM/VRAM com o cache KV e pode deixar a geração mais lenta."},  // 105
        {"Локальный GGUF", "GGUF local"},  // 106
        {"Не выбран", "Não selecionado"},  // 107
        {"Выбрать...", "Escolher..."},  // 108
        {"Выбрать GGUF-модель", "Escolher um modelo GGUF"},  // 109
        {"Сбросить", "Redefinir"},  // 110
        {"Выбрать скачанный вручную GGUF-файл", "Escolher um arquivo GGUF baixado manualmente"},  // 111
        {"Не использовать внешний GGUF-файл", "Não usar um arquivo GGUF externo"},  // 112
        {"Скачать через Ollama", "Baixar via Ollama"},  // 113
        {"Открыть GGUF", "Abrir GGUF"},  // 114
        {"Копировать URL", "Copiar URL"},  // 115
        {"Проверить API", "Testar API"},  // 116
        {"Применить", "Aplicar"},  // 117
        {"Отмена", "Cancelar"},  // 118
        {"Укажите API key.", "Informe a chave de API."},  // 119
        {"Для API-саммери нужен API key.", "O resumo via API requer uma chave de API."},  // 120
        {API_SUMMARY_BACKEND_NOTE,
         "O backend de API envia o texto do diálogo selecionado a um provedor externo. A chave de API é armazenada no repositório seguro de credenciais do sistema."},  // 121
        {"Авто выбирает самый мощный доступный CUDA GPU, иначе CPU. AMD/Intel GPU показаны только диагностически и пока не используются.",
         "O modo Automático escolhe a GPU CUDA mais potente disponível; caso contrário, a CPU. As GPUs AMD/Intel são mostradas apenas para diagnóstico e ainda não são usadas."},  // 122
        {"Авто сравнивает proxy и прямое подключение на коротком диапазоне. Загрузка идёт через Xet; при зависании приложение продолжает через параллельный HTTP Range и сохраняет partial между запусками.",
         "O modo Automático compara o proxy e a conexão direta em um intervalo curto. O download é feito via Xet; se travar, o aplicativo continua com HTTP Range em paralelo e mantém os dados parciais entre execuções."},  // 123
        {"Основной путь: встроенный GGUF или скачанный вручную `.gguf` в поле `Локальный GGUF`. Встроенная загрузка использует Xet и автоматически переходит на возобновляемый HTTP Range при сетевых проблемах.",
         "Caminho principal: GGUF integrado ou um `.gguf` baixado manualmente no campo `GGUF local`. O download integrado usa Xet e muda automaticamente para HTTP Range retomável em caso de problemas de rede."},  // 124
        {"Путь к внешнему .gguf. Файл не копируется в каталог приложения.",
         "Caminho para o arquivo .gguf externo. O arquivo não é copiado para a pasta do aplicativo."},  // 125
        {"Авто (встроенный GGUF)", "Automático (GGUF integrado)"},  // 126
        {"Встроенный GGUF / внешний файл", "GGUF integrado / arquivo externo"},  // 127
        {"Авто (подобрать при подготовке)    —", "Automático (selecionar ao preparar)    —"},  // 128
        {"Открыть прямую ссылку GGUF, если она известна; иначе страницу модели",
         "Abrir o link direto do GGUF, se for conhecido; caso contrário, a página do modelo"},  // 129
        {"Скопировать прямую ссылку GGUF, если она известна; иначе страницу модели",
         "Copiar o link direto do GGUF, se for conhecido; caso contrário, a página do modelo"},  // 130
        {"Закрыть настройки и выполнить `ollama pull` для выбранной модели",
         "Fechar as configurações e executar `ollama pull` para o modelo selecionado"},  // 131
        {"Настройки можно менять только когда запись и импорт остановлены.",
         "As configurações só podem ser alteradas quando a gravação e a importação estão paradas."},  // 132
        {"Настройки можно применять только когда приложение idle.",
         "As configurações só podem ser aplicadas quando o aplicativo está inativo."},  // 133
        {"Остановите текущую операцию перед применением настроек.",
         "Pare a operação atual antes de aplicar as configurações."},  // 134
        {"Выбранное устройство не поддерживается.", "O dispositivo selecionado não é compatível."},  // 135
        {"Выбранное AI-устройство не поддерживается.",
         "O dispositivo de IA selecionado não é compatível."},  // 136
        {"Выбранная AI-модель может быть тяжёлой для текущего железа.",
         "O modelo de IA selecionado pode ser pesado demais para o hardware atual."},  // 137
        {"Выбранное количество процессов выше безопасной рекомендации.\nЭто может привести к нехватке памяти при тяжёлых моделях.\nПрименить настройки?",
         "O número de processos selecionado excede a recomendação segura.\nModelos pesados podem ficar sem memória.\nAplicar as configurações?"},  // 138
        {"Вы выбрали больше процессов, чем рекомендует RAM guard. Импорт начнёт с 1 worker и будет повышать лимит постепенно. При OOM приложение откатится к последнему стабильному лимиту.",
         "Você escolheu mais processos do que a proteção de memória RAM recomenda. A importação começará com 1 worker e aumentará o limite gradualmente. Se a memória se esgotar, o aplicativo voltará ao último limite estável."},  // 139
        {"Начать live-запись", "Iniciar a gravação ao vivo"},  // 140
        {"Продолжить распознавание файла", "Retomar a transcrição do arquivo"},  // 141
        {"Модель загружается", "Carregando o modelo"},  // 142
        {"AI / Саммери выполняется", "IA / Resumo em andamento"},  // 143
        {"Остановить подготовку саммери", "Parar a preparação do resumo"},  // 144
        {"Start недоступен во время текущей операции",
         "Iniciar não está disponível durante a operação atual"},  // 145
        {"Нет выбранного диалога", "Nenhum diálogo selecionado"},  // 146
        {"Создайте или выберите диалог.", "Crie ou selecione um diálogo."},  // 147
        {"Выберите диалог.", "Selecione um diálogo."},  // 148
        {"Название диалога:", "Nome do diálogo:"},  // 149
        {"Что распознать:", "O que deseja transcrever?"},  // 150
        {"Файл", "Arquivo"},  // 151
        {"Папка", "Pasta"},  // 152
        {"Как импортировать папку:", "Como deseja importar a pasta?"},  // 153
        {"Каждый файл = отдельный диалог", "Cada arquivo = um diálogo separado"},  // 154
        {"Вся папка = один диалог", "A pasta inteira = um único diálogo"},  // 155
        {"Как импортировать аудио из контейнера:", "Como deseja importar o áudio do contêiner?"},  // 156
        {"Авто: основная аудиодорожка · mono mix",
         "Automático: faixa de áudio principal · mixagem mono"},  // 157
        {"Все аудиодорожки · отдельные диалоги", "Todas as faixas de áudio · diálogos separados"},  // 158
        {"Выбранный файл не похож на поддерживаемое медиа.",
         "O arquivo selecionado não parece ser uma mídia compatível."},  // 159
        {"В выбранной папке не найдено поддерживаемых медиафайлов.",
         "Nenhum arquivo de mídia compatível foi encontrado na pasta selecionada."},  // 160
        {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install ffmpeg\nСейчас не найдено: ",
         "ffmpeg e ffprobe são necessários para transcrever arquivos.\nInstale-os com: sudo apt install ffmpeg\nNão encontrado: "},  // 161
        {"Имя собеседника:", "Nome do interlocutor:"},  // 162
        {"Объединить в:", "Mesclar em:"},  // 163
        {"Выберите ровно одного собеседника.", "Selecione exatamente um interlocutor."},  // 164
        {"Выберите хотя бы одного собеседника.", "Selecione pelo menos um interlocutor."},  // 165
        {"Выберите хотя бы двух собеседников.", "Selecione pelo menos dois interlocutores."},  // 166
        {"Выберите хотя бы один формат для экспорта.",
         "Selecione pelo menos um formato para exportar."},  // 167
        {"Куда сохранить чат", "Onde exportar o chat"},  // 168
        {"Выберите сохранённую версию саммери.", "Selecione uma versão salva do resumo."},  // 169
        {"Эта версия саммери уже была изменена. Скопируйте свои правки, выйдите из редактора и откройте версию заново.",
         "Esta versão do resumo já foi alterada. Copie suas edições, saia do editor e abra a versão novamente."},  // 170
        {"Саммери сохранено", "Resumo salvo"},  // 171
        {"Эта реплика уже была изменена. Скопируйте свои правки и откройте диалог заново.",
         "Esta fala já foi alterada. Copie suas edições e abra o diálogo novamente."},  // 172
        {"Не удалось сохранить реплику:\n", "Não foi possível salvar a fala:\n"},  // 173
        {"Реплика сохранена", "Fala salva"},  // 174
        {"Есть несохранённые изменения. При переходе они будут потеряны.\n\nСохраните их кнопкой с дискетой или сочетанием Ctrl+S.",
         "Há alterações não salvas. Se continuar, elas serão perdidas.\n\nSalve-as com o botão de disquete ou com Ctrl+S."},  // 175
        {"Сохранить", "Salvar"},  // 176
        {"Не сохранять", "Não salvar"},  // 177
        {"Остановите текущую операцию перед экспортом саммери.",
         "Pare a operação atual antes de exportar o resumo."},  // 178
        {"Выберите хотя бы один формат для экспорта саммери.",
         "Selecione pelo menos um formato para exportar o resumo."},  // 179
        {"Куда сохранить саммери", "Onde exportar o resumo"},  // 180
        {"Готовлю саммери...", "Preparando o resumo..."},  // 181
        {"Саммери готово", "Resumo pronto"},  // 182
        {"Саммери остановлено", "Resumo interrompido"},  // 183
        {"Саммери остановлено.", "Resumo interrompido."},  // 184
        {"Останавливаю саммери...", "Interrompendo o resumo..."},  // 185
        {"Ошибка саммери", "Erro no resumo"},  // 186
        {"Не удалось подготовить саммери:\n", "Não foi possível preparar o resumo:\n"},  // 187
        {"Не удалось сохранить саммери:\n", "Não foi possível salvar o resumo:\n"},  // 188
        {"Не удалось экспортировать саммери:\n", "Não foi possível exportar o resumo:\n"},  // 189
        {"Не удалось экспортировать диалог:\n", "Não foi possível exportar o diálogo:\n"},  // 190
        {"Не удалось загрузить модель:\n", "Não foi possível carregar o modelo:\n"},  // 191
        {"Не удалось загрузить AI-модель:\n", "Não foi possível baixar o modelo de IA:\n"},  // 192
        {"Ошибка загрузки модели", "Erro ao carregar o modelo"},  // 193
        {"Ошибка загрузки AI-модели", "Erro no download do modelo de IA"},  // 194
        {"Загрузка AI", "Download IA"},  // 195
        {"Загрузка модели остановлена; прогресс сохранён",
         "Download do modelo interrompido; progresso salvo"},  // 196
        {"Загрузка AI-модели остановлена; прогресс сохранён",
         "Download do modelo de IA interrompido; progresso salvo"},  // 197
        {"Модель найдена в локальном кэше", "Modelo encontrado no cache local"},  // 198
        {"Модель уже есть в локальном кэше.", "O modelo já está no cache local."},  // 199
        {"Модель скачана, выбранный STT backend загружает её в память.",
         "Modelo baixado; o backend STT selecionado está carregando o modelo na memória."},  // 200
        {"Parakeet TDT v3 Q8 работает через CPU backend NeMo-Speech.",
         "O Parakeet TDT v3 Q8 funciona com o backend de CPU NeMo-Speech."},  // 201
        {"Parakeet использует один CPU-процесс: один запуск NeMo-Speech загружает модель один раз на задание распознавания.",
         "O Parakeet usa um único processo de CPU: uma execução do NeMo-Speech carrega o modelo uma única vez por tarefa de transcrição."},  // 202
        {"Проверяю целостность NeMo-Speech и Parakeet. Модель будет загружаться один раз на задание распознавания.",
         "Verificando a integridade do NeMo-Speech e do Parakeet. O modelo será carregado uma única vez por tarefa de transcrição."},  // 203
        {"Проверяю установку NeMo-Speech и Parakeet. После проверки модель будет загружаться один раз на задание распознавания.",
         "Verificando a instalação do NeMo-Speech e do Parakeet. Após a verificação, o modelo será carregado uma única vez por tarefa de transcrição."},  // 204
        {"Проверка кэша", "Verificação do cache"},  // 205
        {"Переход на HTTP", "Mudança para HTTP"},  // 206
        {"Загрузка в память", "Carregamento na memória"},  // 207
        {"Готово", "Concluído"},  // 208
        {"Ошибка", "Erro"},  // 209
    };
    // The caller gets a view of the static table, not ownership, and must not free it. The
    // reference stays usable for the rest of normal program run, but code that runs during static
    // destruction should not count on it, because the table is destroyed then too. Concurrent
    // first calls are handled by the language, which lets one thread initialize the static while
    // the others wait. After that the table is read-only through this reference, so the function
    // needs no lock of its own.
    return catalog;
}

}  // namespace tindrel::i18n
