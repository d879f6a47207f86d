// The texts of a recognition model load: stage labels, the number formats at their unit
// boundaries, the four confirmation prompts and the hints of a long load.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ui/processing/model_load_texts.h"

namespace tindrel::ui {
namespace {

// The lookup is exact and case-sensitive: "loading" has its own label, while "Loading", the
// unlisted "waiting" and the empty string all get the general download/load label. A new stage
// therefore shows that general text until it is given a label of its own.
TEST(ModelLoadTexts, StageLabelsWithTheirFallback) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"checking", "Проверка кэша"}, {"fallback", "Переход на HTTP"}, {"downloading", "Скачивание"},
        {"downloaded", "Скачано"},     {"cached", "В кэше"},            {"loading", "Загрузка в память"},
        {"done", "Готово"},            {"failed", "Ошибка"},            {"", "Скачивание/загрузка"},
        {"waiting", "Скачивание/загрузка"}, {"Loading", "Скачивание/загрузка"},
    };
    for (const auto& [stage, label] : cases) EXPECT_EQ(model_load_stage_label(stage), label) << stage;
}

TEST(ModelLoadTexts, SizesInMegabytesTurnToGigabytesFrom1024) {
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "0 MB"},       {80, "80 MB"},      {1023, "1023 MB"}, {1024, "1.0 GB"},
        {1100, "1.1 GB"},  {1400, "1.4 GB"},   {6500, "6.3 GB"},  {8500, "8.3 GB"},
    };
    for (const auto& [mb, text] : cases) EXPECT_EQ(format_size_mb(mb), text) << mb;
}

// The unit is picked from the raw value before rounding, which is why 1048575, one byte short of a
// megabyte, reads "1024.0 KB" and not "1.0 MB". Plain bytes have no decimals, KB and MB have one,
// GB has two. The argument is a double so that rates fit too; a fraction of a byte is cut off, not
// rounded, so 512.7 gives "512 B".
TEST(ModelLoadTexts, BytesTakeTheLargestUnitReached) {
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {300000, "293.0 KB"},
        {157286400, "150.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {1610612736, "1.50 GB"},
        {512.7, "512 B"},  // a speed
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

// Fractions of a second are dropped (9.9 gives "00:09") and a negative time counts as zero.
// Minutes and seconds keep two digits, but hours are not padded: 3725 is 1 hour, 2 minutes and 5
// seconds, so "1:02:05", while 36000 gives "10:00:00".
TEST(ModelLoadTexts, ElapsedShowsHoursOnlyWhenThereAreAny) {
    const std::vector<std::pair<double, std::string>> cases{
        {0, "00:00"},      {-5, "00:00"},       {9.9, "00:09"},      {59, "00:59"},     {60, "01:00"},
        {3599, "59:59"},   {3600, "1:00:00"},   {3725, "1:02:05"},   {36000, "10:00:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_elapsed(seconds), text) << seconds;
}

TEST(ModelLoadTexts, TheFourConfirmationTexts) {
    // Sizes, runtime and worker count are the same in all four prompts, so a difference between
    // the texts can come only from the two flags and the model name that follows the first of
    // them.
    const auto prompt = [](bool parakeet, bool present) {
        return ModelLoadPrompt{.operation_label = "live-записи",
                               .model = parakeet ? "parakeet" : "base",
                               .parakeet = parakeet,
                               .present = present,
                               .download = "1.1 GB",
                               .memory = "150 MB",
                               .runtime_label = "CPU · int8",
                               .workers = 3};
    };
    // The fields a text leaves out matter as much as those it shows. The download size appears
    // only when the model is not present, and the process maximum only for a model other than
    // Parakeet, whose memory figure is also given per worker. The two Parakeet texts ignore
    // `workers` even though the prompt sets it to 3.
    const std::vector<std::tuple<bool, bool, std::string>> cases{
        {true, true,
         "Для live-записи установка Parakeet и NeMo-Speech готова.\n"
         "\n"
         "Скачивание не потребуется; перед запуском будет повторно проверена целостность runtime и модели.\n"
         "Parakeet загружается один раз на каждое задание распознавания.\n"
         "Примерное потребление памяти: 150 MB.\n"
         "Backend: CPU · int8.\n"
         "\n"
         "Во время проверки Start и импорт недоступны."},
        {true, false,
         "Для live-записи нужно установить NeMo-Speech и скачать Parakeet TDT v3 Q8.\n"
         "\n"
         "Примерный размер скачивания: 1.1 GB.\n"
         "Примерное потребление памяти: 150 MB.\n"
         "Backend: CPU · int8.\n"
         "Модель будет загружаться один раз на каждое задание распознавания.\n"
         "\n"
         "Во время установки можно читать чаты, искать и экспортировать; Start и импорт временно недоступны."},
        {false, true,
         "Для live-записи модель «base» уже найдена в локальном кэше.\n"
         "\n"
         "Скачивание не потребуется, но модель нужно загрузить в память.\n"
         "Примерное потребление памяти на worker: 150 MB.\n"
         "Backend: CPU · int8.\n"
         "Целевой максимум процессов: 3.\n"
         "\n"
         "Во время загрузки модели в память Start и импорт недоступны."},
        {false, false,
         "Для live-записи нужно скачать и загрузить модель «base».\n"
         "\n"
         "Примерный размер скачивания: 1.1 GB.\n"
         "Примерное потребление памяти на worker: 150 MB.\n"
         "Backend: CPU · int8.\n"
         "Целевой максимум процессов: 3.\n"
         "\n"
         "Во время скачивания можно читать чаты, искать и экспортировать; Start и импорт временно недоступны."},
    };
    // The flags are printed with a failure, Parakeet first and presence second, because the long
    // texts alone make it hard to tell which case broke.
    for (const auto& [parakeet, present, text] : cases) {
        EXPECT_EQ(model_load_confirmation_text(prompt(parakeet, present)), text) << parakeet << present;
    }
}

TEST(ModelLoadTexts, ALongLoadGainsOneHintAfterThreeMinutesAndBothAfterTen) {
    // Each hint starts with a space of its own, so the two join without a separator, and the
    // expected text after ten minutes is simply one string followed by the other.
    const std::string slow =
        " Загрузка дольше 3 минут возможна для крупных моделей, первой установки Parakeet или на медленной сети.";
    const std::string very_slow =
        " Уже больше 10 минут: проверьте терминал на ошибки HuggingFace/сети или свободную память.";
    // Both limits are inclusive and in seconds: 179 gives nothing, 180 the first hint, 599 still
    // only the first, and 600 adds the second. Nothing further changes after that, as 7200 shows.
    const std::vector<std::pair<double, std::string>> cases{
        {0, ""}, {179, ""}, {180, slow}, {599, slow}, {600, slow + very_slow}, {7200, slow + very_slow},
    };
    for (const auto& [seconds, hint] : cases) EXPECT_EQ(slow_model_load_hint(seconds), hint) << seconds;
}

// The ordinary text names both the model and the runtime passed in. With the last argument true
// the text is fixed: neither "parakeet" nor "CPU · Parakeet Q8" from the call appears in it.
TEST(ModelLoadTexts, DefaultDetailsShowTextsAsWritten) {
    EXPECT_EQ(default_model_load_detail("base", "CPU · int8", false),
              "Модель base готовится для CPU · int8. Если её нет в локальном кэше, сейчас идёт скачивание; после "
              "скачивания выбранный STT backend загрузит модель в память.");
    EXPECT_EQ(default_model_load_detail("parakeet", "CPU · Parakeet Q8", true),
              "Проверяю установку NeMo-Speech и Parakeet. После проверки модель будет загружаться один раз на "
              "задание распознавания.");
}

}  // namespace
}  // namespace tindrel::ui
