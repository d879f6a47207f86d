// Spanish whole-text interface catalog: exact Russian interface texts and their translations.
// Rows follow whole_text_keys() one for one; keep both lists in the same order.
#include "i18n/whole_text_keys.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

// Supplies the Spanish side of the interface as one constant table, created on the first call and
// shared by later ones. It uses the same 209 Russian keys in the same sequence as the English
// table, so a row number points to the same text in both, for example 117 for the button that
// applies changes. Adding, removing or moving a row therefore means making the same edit in the
// English table and renumbering the trailing comments, which the compiler does not check. Only the
// right-hand texts are specific to this language; the polite "usted" form is used when addressing
// the user.
const Catalog& whole_texts_es() {
    // Long keys are single literals here but split ones in the English table; after joining they
    // are the same string, so compare the joined text when editing. Translate by the whole row,
    // not by word: "idle" becomes "inactivo" in row 64 but "inactiva" in row 77, to agree with
    // "Resumen" and "Transcripción", and "загрузить" is "cargar" in row 191 but "descargar" in row
    // 192. Some texts quote others: row 124 names the field `GGUF local` from row 106, and row 145
    // names the "Iniciar" button from row 31, so change such pairs together.
    static const Catalog catalog{
        {"Я", "Yo"},  // 1
        {"Да", "Sí"},  // 2
        {"Нет", "No"},  // 3
        {"Авто", "Automático"},  // 4
        {"Белый", "Blanco"},  // 5
        {"Синий", "Azul"},  // 6
        {"Чёрный", "Negro"},  // 7
        {"Системный", "Sistema"},  // 8
        {"Русский", "Ruso"},  // 9
        {"Английский", "Inglés"},  // 10
        {"Ожидание", "Inactivo"},  // 11
        {"Прослушивание", "Escuchando"},  // 12
        {"Интерфейс", "Interfaz"},  // 13
        {"Цвет интерфейса", "Color de la interfaz"},  // 14
        {"Язык интерфейса", "Idioma de la interfaz"},  // 15
        {"Диаризация файлов", "Diarización de archivos"},  // 16
        {"Community-1 (рекомендуется)", "Community-1 (recomendado)"},  // 17
        {"ONNX алгоритм", "Algoritmo ONNX"},  // 18
        {"Community-1 установлен", "Community-1 instalado"},  // 19
        {"Community-1 не установлен: используйте команду установки",
         "Community-1 no está instalado: use el comando de instalación"},  // 20
        {"Язык интерфейса изменится после перезапуска Tindrel.",
         "El idioma de la interfaz cambiará después de reiniciar Tindrel."},  // 21
        {"Диалоги", "Diálogos"},  // 22
        {"Новый", "Nuevo"},  // 23
        {"Распознать", "Transcribir"},  // 24
        {"Переименовать", "Cambiar nombre"},  // 25
        {"Удалить", "Eliminar"},  // 26
        {"Чат", "Chat"},  // 27
        {"Собеседники", "Interlocutores"},  // 28
        {"Скачивание", "Exportación"},  // 29
        {"Саммери", "Resumen"},  // 30
        {"● Старт", "● Iniciar"},  // 31
        {"Ⅱ Пауза", "Ⅱ Pausa"},  // 32
        {"■ Стоп", "■ Detener"},  // 33
        {"Start / продолжить", "Iniciar / reanudar"},  // 34
        {"Пауза импорта", "Pausar la importación"},  // 35
        {"Настройки", "Configuración"},  // 36
        {"Поиск в чате", "Buscar en el chat"},  // 37
        {"Предыдущее совпадение", "Coincidencia anterior"},  // 38
        {"Следующее совпадение", "Coincidencia siguiente"},  // 39
        {"Обновить", "Actualizar"},  // 40
        {"Объединить", "Fusionar"},  // 41
        {"Удалить метки", "Eliminar etiquetas"},  // 42
        {"Имя", "Nombre"},  // 43
        {"Основной", "Principal"},  // 44
        {"Фразы", "Frases"},  // 45
        {"Скачивание чата", "Exportación del chat"},  // 46
        {"Форматы", "Formatos"},  // 47
        {"Время", "Hora"},  // 48
        {"Собеседник", "Interlocutor"},  // 49
        {"Источник", "Fuente"},  // 50
        {"Имя + источник", "Nombre + fuente"},  // 51
        {"Не добавлять", "No añadir"},  // 52
        {"Скачать", "Exportar"},  // 53
        {"Сохранить выбранный диалог", "Exportar el diálogo seleccionado"},  // 54
        {"Выберите диалог для экспорта", "Seleccione un diálogo para exportar"},  // 55
        {"Строка экспорта: дата время / собеседник / текст",
         "Línea de exportación: fecha hora / interlocutor / texto"},  // 56
        {"Скачивание саммери", "Exportación del resumen"},  // 57
        {"Выберите сохранённую версию саммери", "Seleccione una versión guardada del resumen"},  // 58
        {"Форматы саммери", "Formatos del resumen"},  // 59
        {"Скачать саммери", "Exportar resumen"},  // 60
        {"Сохранить выбранную версию саммери", "Exportar la versión seleccionada del resumen"},  // 61
        {"Подготовить саммери", "Preparar resumen"},  // 62
        {"Собрать структурное саммери текущего диалога",
         "Crear un resumen estructurado del diálogo actual"},  // 63
        {"Саммери: idle", "Resumen: inactivo"},  // 64
        {"Саммери: подготовка", "Resumen: preparación"},  // 65
        {"Саммери: готово", "Resumen: listo"},  // 66
        {"Здесь появится саммери выбранного диалога",
         "Aquí aparecerá el resumen del diálogo seleccionado"},  // 67
        {"Редактировать саммери", "Editar resumen"},  // 68
        {"Сохранить · Ctrl+S", "Guardar · Ctrl+S"},  // 69
        {"Сохранить саммери", "Guardar resumen"},  // 70
        {"Выйти из редактирования", "Salir de la edición"},  // 71
        {"Редактировать реплику", "Editar intervención"},  // 72
        {"Сохранить реплику", "Guardar intervención"},  // 73
        {"Саммери ещё не подготовлено", "El resumen aún no se ha preparado"},  // 74
        {"Выберите диалог для саммери.", "Seleccione un diálogo para el resumen."},  // 75
        {"В выбранном диалоге пока нет фраз.", "El diálogo seleccionado aún no tiene frases."},  // 76
        {"Распознавание: idle", "Transcripción: inactiva"},  // 77
        {"Обработка: idle", "Procesamiento: inactivo"},  // 78
        {"Распознавание речи", "Reconocimiento de voz"},  // 79
        {"Модель STT", "Modelo STT"},  // 80
        {"Железо STT", "Dispositivo STT"},  // 81
        {"Процессы STT", "Procesos STT"},  // 82
        {"Backend STT", "Backend STT"},  // 83
        {"Расчёт STT", "Cálculo STT"},  // 84
        {"Память STT", "Memoria STT"},  // 85
        {"Загрузка моделей", "Descarga de modelos"},  // 86
        {"Маршрут Hugging Face", "Conexión a Hugging Face"},  // 87
        {"Профиль", "Perfil"},  // 88
        {"Авто: проверить proxy и direct", "Automático: probar proxy y conexión directa"},  // 89
        {"Системный proxy", "Proxy del sistema"},  // 90
        {"Прямое подключение", "Conexión directa"},  // 91
        {"Максимум скорости", "Velocidad máxima"},  // 92
        {"Баланс", "Equilibrado"},  // 93
        {"Стабильный", "Estable"},  // 94
        {"AI / Саммери", "IA / Resumen"},  // 95
        {"Модели", "Modelos"},  // 96
        {"Модель AI", "Modelo IA"},  // 97
        {"Контекст модели", "Contexto del modelo"},  // 98
        {"Контекст", "Contexto"},  // 99
        {" токенов", " tokens"},  // 100
        {"Железо AI", "Dispositivo IA"},  // 101
        {"Оценка", "Estimación"},  // 102
        {"Память", "Memoria"},  // 103
        {"Распределение", "Distribución"},  // 104
        {"Больший контекст вмещает больше текста, но увеличивает расход RAM/VRAM на KV-кэш и может замедлить генерацию.",
         "Un contexto mayor admite más texto, pero aumenta el consumo de RAM/VRAM para la caché KV y puede ralentizar la generación."},  // 105
        {"Локальный GGUF", "GGUF local"},  // 106
        {"Не выбран", "No seleccionado"},  // 107
        {"Выбрать...", "Elegir..."},  // 108
        {"Выбрать GGUF-модель", "Elegir un modelo GGUF"},  // 109
        {"Сбросить", "Restablecer"},  // 110
        {"Выбрать скачанный вручную GGUF-файл", "Elegir un archivo GGUF descargado manualmente"},  // 111
        {"Не использовать внешний GGUF-файл", "No usar un archivo GGUF externo"},  // 112
        {"Скачать через Ollama", "Descargar con Ollama"},  // 113
        {"Открыть GGUF", "Abrir GGUF"},  // 114
        {"Копировать URL", "Copiar URL"},  // 115
        {"Проверить API", "Probar API"},  // 116
        {"Применить", "Aplicar"},  // 117
        {"Отмена", "Cancelar"},  // 118
        {"Укажите API key.", "Introduzca la clave de API."},  // 119
        {"Для API-саммери нужен API key.", "El resumen por API requiere una clave de API."},  // 120
        {API_SUMMARY_BACKEND_NOTE,
         "El backend de API envía el texto del diálogo seleccionado a un proveedor externo. La clave de API se guarda en el almacén seguro de credenciales del sistema."},  // 121
        {"Авто выбирает самый мощный доступный CUDA GPU, иначе CPU. AMD/Intel GPU показаны только диагностически и пока не используются.",
         "El modo Automático elige la GPU CUDA más potente disponible; si no hay ninguna, la CPU. Las GPU AMD/Intel se muestran solo con fines de diagnóstico y aún no se usan."},  // 122
        {"Авто сравнивает proxy и прямое подключение на коротком диапазоне. Загрузка идёт через Xet; при зависании приложение продолжает через параллельный HTTP Range и сохраняет partial между запусками.",
         "El modo Automático compara el proxy y la conexión directa en un rango corto. La descarga se realiza mediante Xet; si se bloquea, la aplicación continúa con HTTP Range en paralelo y conserva los datos parciales entre ejecuciones."},  // 123
        {"Основной путь: встроенный GGUF или скачанный вручную `.gguf` в поле `Локальный GGUF`. Встроенная загрузка использует Xet и автоматически переходит на возобновляемый HTTP Range при сетевых проблемах.",
         "Vía principal: GGUF integrado o un `.gguf` descargado manualmente en el campo `GGUF local`. La descarga integrada usa Xet y cambia automáticamente a HTTP Range reanudable si hay problemas de red."},  // 124
        {"Путь к внешнему .gguf. Файл не копируется в каталог приложения.",
         "Ruta al archivo .gguf externo. El archivo no se copia a la carpeta de la aplicación."},  // 125
        {"Авто (встроенный GGUF)", "Automático (GGUF integrado)"},  // 126
        {"Встроенный GGUF / внешний файл", "GGUF integrado / archivo externo"},  // 127
        {"Авто (подобрать при подготовке)    —", "Automático (seleccionar al preparar)    —"},  // 128
        {"Открыть прямую ссылку GGUF, если она известна; иначе страницу модели",
         "Abrir el enlace directo al GGUF si se conoce; si no, la página del modelo"},  // 129
        {"Скопировать прямую ссылку GGUF, если она известна; иначе страницу модели",
         "Copiar el enlace directo al GGUF si se conoce; si no, la página del modelo"},  // 130
        {"Закрыть настройки и выполнить `ollama pull` для выбранной модели",
         "Cerrar la configuración y ejecutar `ollama pull` para el modelo seleccionado"},  // 131
        {"Настройки можно менять только когда запись и импорт остановлены.",
         "La configuración solo se puede cambiar cuando la grabación y la importación están detenidas."},  // 132
        {"Настройки можно применять только когда приложение idle.",
         "La configuración solo se puede aplicar cuando la aplicación está inactiva."},  // 133
        {"Остановите текущую операцию перед применением настроек.",
         "Detenga la operación en curso antes de aplicar la configuración."},  // 134
        {"Выбранное устройство не поддерживается.", "El dispositivo seleccionado no es compatible."},  // 135
        {"Выбранное AI-устройство не поддерживается.",
         "El dispositivo de IA seleccionado no es compatible."},  // 136
        {"Выбранная AI-модель может быть тяжёлой для текущего железа.",
         "El modelo de IA seleccionado puede ser demasiado pesado para el hardware actual."},  // 137
        {"Выбранное количество процессов выше безопасной рекомендации.\nЭто может привести к нехватке памяти при тяжёлых моделях.\nПрименить настройки?",
         "El número de procesos seleccionado supera la recomendación segura.\nLos modelos pesados pueden agotar la memoria.\n¿Aplicar la configuración?"},  // 138
        {"Вы выбрали больше процессов, чем рекомендует RAM guard. Импорт начнёт с 1 worker и будет повышать лимит постепенно. При OOM приложение откатится к последнему стабильному лимиту.",
         "Ha elegido más procesos de los que recomienda la protección de memoria RAM. La importación empezará con 1 worker e irá aumentando el límite poco a poco. Si se agota la memoria, la aplicación volverá al último límite estable."},  // 139
        {"Начать live-запись", "Iniciar la grabación en directo"},  // 140
        {"Продолжить распознавание файла", "Reanudar la transcripción del archivo"},  // 141
        {"Модель загружается", "Cargando el modelo"},  // 142
        {"AI / Саммери выполняется", "IA / Resumen en curso"},  // 143
        {"Остановить подготовку саммери", "Detener la preparación del resumen"},  // 144
        {"Start недоступен во время текущей операции",
         "Iniciar no está disponible durante la operación en curso"},  // 145
        {"Нет выбранного диалога", "Ningún diálogo seleccionado"},  // 146
        {"Создайте или выберите диалог.", "Cree o seleccione un diálogo."},  // 147
        {"Выберите диалог.", "Seleccione un diálogo."},  // 148
        {"Название диалога:", "Nombre del diálogo:"},  // 149
        {"Что распознать:", "¿Qué desea transcribir?"},  // 150
        {"Файл", "Archivo"},  // 151
        {"Папка", "Carpeta"},  // 152
        {"Как импортировать папку:", "¿Cómo desea importar la carpeta?"},  // 153
        {"Каждый файл = отдельный диалог", "Cada archivo = un diálogo independiente"},  // 154
        {"Вся папка = один диалог", "Toda la carpeta = un solo diálogo"},  // 155
        {"Как импортировать аудио из контейнера:", "¿Cómo desea importar el audio del contenedor?"},  // 156
        {"Авто: основная аудиодорожка · mono mix",
         "Automático: pista de audio principal · mezcla mono"},  // 157
        {"Все аудиодорожки · отдельные диалоги",
         "Todas las pistas de audio · diálogos independientes"},  // 158
        {"Выбранный файл не похож на поддерживаемое медиа.",
         "El archivo seleccionado no parece un archivo multimedia compatible."},  // 159
        {"В выбранной папке не найдено поддерживаемых медиафайлов.",
         "No se encontraron archivos multimedia compatibles en la carpeta seleccionada."},  // 160
        {"Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt install ffmpeg\nСейчас не найдено: ",
         "Se necesitan ffmpeg y ffprobe para transcribir archivos.\nInstálelos con: sudo apt install ffmpeg\nNo se encontró: "},  // 161
        {"Имя собеседника:", "Nombre del interlocutor:"},  // 162
        {"Объединить в:", "Fusionar en:"},  // 163
        {"Выберите ровно одного собеседника.", "Seleccione exactamente un interlocutor."},  // 164
        {"Выберите хотя бы одного собеседника.", "Seleccione al menos un interlocutor."},  // 165
        {"Выберите хотя бы двух собеседников.", "Seleccione al menos dos interlocutores."},  // 166
        {"Выберите хотя бы один формат для экспорта.",
         "Seleccione al menos un formato para exportar."},  // 167
        {"Куда сохранить чат", "Dónde exportar el chat"},  // 168
        {"Выберите сохранённую версию саммери.", "Seleccione una versión guardada del resumen."},  // 169
        {"Эта версия саммери уже была изменена. Скопируйте свои правки, выйдите из редактора и откройте версию заново.",
         "Esta versión del resumen ya se ha modificado. Copie sus cambios, salga del editor y vuelva a abrir la versión."},  // 170
        {"Саммери сохранено", "Resumen guardado"},  // 171
        {"Эта реплика уже была изменена. Скопируйте свои правки и откройте диалог заново.",
         "Esta intervención ya se ha modificado. Copie sus cambios y vuelva a abrir el diálogo."},  // 172
        {"Не удалось сохранить реплику:\n", "No se pudo guardar la intervención:\n"},  // 173
        {"Реплика сохранена", "Intervención guardada"},  // 174
        {"Есть несохранённые изменения. При переходе они будут потеряны.\n\nСохраните их кнопкой с дискетой или сочетанием Ctrl+S.",
         "Hay cambios sin guardar. Si continúa, se perderán.\n\nGuárdelos con el botón del disquete o con Ctrl+S."},  // 175
        {"Сохранить", "Guardar"},  // 176
        {"Не сохранять", "No guardar"},  // 177
        {"Остановите текущую операцию перед экспортом саммери.",
         "Detenga la operación en curso antes de exportar el resumen."},  // 178
        {"Выберите хотя бы один формат для экспорта саммери.",
         "Seleccione al menos un formato para exportar el resumen."},  // 179
        {"Куда сохранить саммери", "Dónde exportar el resumen"},  // 180
        {"Готовлю саммери...", "Preparando el resumen..."},  // 181
        {"Саммери готово", "Resumen listo"},  // 182
        {"Саммери остановлено", "Resumen detenido"},  // 183
        {"Саммери остановлено.", "Resumen detenido."},  // 184
        {"Останавливаю саммери...", "Deteniendo el resumen..."},  // 185
        {"Ошибка саммери", "Error del resumen"},  // 186
        {"Не удалось подготовить саммери:\n", "No se pudo preparar el resumen:\n"},  // 187
        {"Не удалось сохранить саммери:\n", "No se pudo guardar el resumen:\n"},  // 188
        {"Не удалось экспортировать саммери:\n", "No se pudo exportar el resumen:\n"},  // 189
        {"Не удалось экспортировать диалог:\n", "No se pudo exportar el diálogo:\n"},  // 190
        {"Не удалось загрузить модель:\n", "No se pudo cargar el modelo:\n"},  // 191
        {"Не удалось загрузить AI-модель:\n", "No se pudo descargar el modelo de IA:\n"},  // 192
        {"Ошибка загрузки модели", "Error de carga del modelo"},  // 193
        {"Ошибка загрузки AI-модели", "Error de descarga del modelo de IA"},  // 194
        {"Загрузка AI", "Descarga IA"},  // 195
        {"Загрузка модели остановлена; прогресс сохранён",
         "Descarga del modelo detenida; progreso guardado"},  // 196
        {"Загрузка AI-модели остановлена; прогресс сохранён",
         "Descarga del modelo de IA detenida; progreso guardado"},  // 197
        {"Модель найдена в локальном кэше", "Modelo encontrado en la caché local"},  // 198
        {"Модель уже есть в локальном кэше.", "El modelo ya está en la caché local."},  // 199
        {"Модель скачана, выбранный STT backend загружает её в память.",
         "Modelo descargado; el backend STT seleccionado lo está cargando en memoria."},  // 200
        {"Parakeet TDT v3 Q8 работает через CPU backend NeMo-Speech.",
         "Parakeet TDT v3 Q8 funciona con el backend de CPU NeMo-Speech."},  // 201
        {"Parakeet использует один CPU-процесс: один запуск NeMo-Speech загружает модель один раз на задание распознавания.",
         "Parakeet usa un solo proceso de CPU: una ejecución de NeMo-Speech carga el modelo una sola vez por tarea de transcripción."},  // 202
        {"Проверяю целостность NeMo-Speech и Parakeet. Модель будет загружаться один раз на задание распознавания.",
         "Comprobando la integridad de NeMo-Speech y Parakeet. El modelo se cargará una sola vez por tarea de transcripción."},  // 203
        {"Проверяю установку NeMo-Speech и Parakeet. После проверки модель будет загружаться один раз на задание распознавания.",
         "Comprobando la instalación de NeMo-Speech y Parakeet. Tras la comprobación, el modelo se cargará una sola vez por tarea de transcripción."},  // 204
        {"Проверка кэша", "Comprobación de la caché"},  // 205
        {"Переход на HTTP", "Cambio a HTTP"},  // 206
        {"Загрузка в память", "Carga en memoria"},  // 207
        {"Готово", "Completado"},  // 208
        {"Ошибка", "Error"},  // 209
    };
    // The caller receives the shared table itself, not a temporary, so holding the reference
    // between calls is fine while the program runs. Code that runs during static destruction must
    // not rely on it, since the table may already be gone. An edit to the rows takes effect only
    // after a rebuild, because the texts are compiled in and nothing is read from disk here.
    return catalog;
}

}  // namespace tindrel::i18n
