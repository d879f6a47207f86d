// Fills a data directory with real-looking dialogs through the store, for looking at the window
// with something in it: Russian and English titles, the user's own lines and those of named and
// unnamed remote speakers, times spread over the last days, and one long dialog. The same
// arguments give the same dialogs (their times follow the current day).
//
//   tindrel_make_sample_data DIR [--dialogs N] [--utterances N] [--big N]
//
// DIR receives the database the program reads there (it may exist, but must hold no dialogs).
// Prints one JSON line with what it stored.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "core/numbers.h"
#include "core/paths.h"
#include "core/records.h"
#include "store/transcript_repository.h"

namespace {

using tindrel::bench::UsageError;
using tindrel::core::Source;
using tindrel::core::TranscriptionResult;
using tindrel::store::TranscriptRepository;

constexpr const char* TOOL = "make-sample-data";
constexpr const char* USAGE = "usage: tools/make-sample-data DIR [--dialogs N] [--utterances N] [--big N]";
constexpr double DAY = 86400.0;

struct Options {
    std::filesystem::path dir;
    int dialogs = 40;
    int utterances = 14;  // in each dialog but the long one
    int big = 3000;       // in the long dialog
};

struct Language {
    std::string_view code;
    std::vector<std::string_view> titles;
    std::vector<std::string_view> self_lines;
    std::vector<std::string_view> remote_lines;
};

const Language RUSSIAN{
    "ru",
    {"Созвон с командой разработки", "Планёрка по релизу 2.4", "Интервью с кандидатом на backend",
     "Ретроспектива спринта 18", "Обсуждение договора поставки", "Демо для заказчика",
     "Звонок в поддержку банка", "Разбор инцидента с оплатой", "Согласование бюджета на осень",
     "Встреча с дизайнерами по онбордингу"},
    {"Да, я вас слышу, давайте начнём.",
     "Предлагаю сначала пройтись по задачам, которые остались с прошлой недели.",
     "Хорошо, я запишу это как действие на себя и вернусь к вам до пятницы.",
     "Подождите, а кто тогда отвечает за миграцию базы?",
     "Мне кажется, сроки слишком оптимистичные: у нас ещё не закрыт вопрос с тестовым стендом, и без него "
     "мы не сможем проверить нагрузку до релиза.",
     "Отлично, тогда фиксируем: релиз во вторник, заморозка кода в пятницу вечером.",
     "Можете повторить последнюю цифру? Связь немного пропала.",
     "Я отправлю протокол встречи всем участникам сегодня."},
    {"Добрый день! Всех слышно?",
     "По моей части всё готово, осталось только согласовать тексты для экрана оплаты.",
     "Миграцию беру на себя, но мне нужен доступ к продовой реплике.",
     "Тестовый стенд обещали поднять к среде, я уточню у инфраструктуры.",
     "Если переносить, то лучше сразу на следующую неделю, иначе мы будем делать всё в спешке.",
     "Цифра была сто двадцать тысяч, без учёта доставки.",
     "Согласен. И давайте отдельно обсудим, что делаем с обратной совместимостью API.",
     "У меня всё, спасибо."}};

const Language ENGLISH{
    "en",
    {"Weekly sync with design", "Customer call: Northwind onboarding", "Budget review Q3", "1:1 with Maria",
     "Incident review: login outage", "Hiring loop debrief", "Roadmap planning 2027",
     "Vendor pitch — analytics"},
    {"Hi everyone, can you hear me okay?", "Let's start with the open items from last week.",
     "I'll take that one and get back to you by Thursday.",
     "Just to be sure I understood: the rollout starts with ten percent of users, and we watch the error "
     "rate for a full day before going further?",
     "Sounds good, let's write that down as the decision.",
     "Sorry, you cut out for a second — could you repeat the last part?"},
    {"Yes, loud and clear.", "The new flow tested well: people found the settings page twice as fast.",
     "We still need legal to sign off on the consent text before we ship.",
     "I can share the dashboard after the call; the numbers look better than we expected.",
     "My concern is the migration window. If it runs over, support gets flooded on Monday morning.",
     "That works for me. I'll send the updated estimate tomorrow.", "Nothing else from my side, thanks."}};

const std::array<std::string_view, 5> REMOTE_NAMES{"Анна Петрова", "Игорь", "Mark Davis", "Sofia Lindqvist",
                                                   "Дмитрий"};

int count_option(std::string_view name, const char* value) {
    if (value == nullptr) throw UsageError(std::string(name) + " needs a number");
    const std::optional<long long> number = tindrel::core::parse_whole_number(value);
    if (!number || *number < 0 || *number > 1'000'000) {
        throw UsageError(std::string(name) + " takes a whole number from 0 to 1000000, not \"" + value +
                         "\"");
    }
    return static_cast<int>(*number);
}

Options parse(int argc, char** argv) {
    Options options;
    std::optional<std::filesystem::path> dir;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (argument == "--dialogs") {
            options.dialogs = count_option(argument, value);
            ++i;
        } else if (argument == "--utterances") {
            options.utterances = count_option(argument, value);
            ++i;
        } else if (argument == "--big") {
            options.big = count_option(argument, value);
            ++i;
        } else if (!argument.starts_with("-") && !dir) {
            dir = std::filesystem::path(argument);
        } else {
            throw UsageError("unexpected argument \"" + std::string(argument) + "\"");
        }
    }
    if (!dir) throw UsageError("the data directory is missing");
    options.dir = *dir;
    return options;
}

// Fills one dialog: the user and the dialog's remote speakers take turns, now and then one says
// two lines in a row; lines follow each other by a few seconds from `start`.
class DialogWriter {
public:
    DialogWriter(TranscriptRepository& repository, std::mt19937& random, const Language& language)
        : repository_(repository), random_(random), language_(language) {}

    std::int64_t write(const std::string& title, int count, double start,
                       const std::vector<std::int64_t>& speakers) {
        const std::int64_t dialog_id = repository_.create_dialog(title).id;
        double at = start;
        bool self_turn = true;
        for (int index = 0; index < count; ++index) {
            const std::vector<std::string_view>& lines =
                self_turn ? language_.self_lines : language_.remote_lines;
            TranscriptionResult result;
            result.source = self_turn ? Source::self : Source::remote;
            result.text = std::string(lines[pick(lines.size())]);
            const double length = 1.5 + static_cast<double>(result.text.size()) / 40.0;
            result.started_at = at;
            result.ended_at = at + length;
            result.recognized_at = result.ended_at + 0.8;
            result.language = std::string(language_.code);
            result.language_probability = 0.9 + 0.01 * static_cast<double>(pick(10));
            result.device_name = self_turn ? "Встроенный микрофон" : "Монитор: Встроенное аудио";
            std::optional<std::int64_t> speaker;
            if (!self_turn && !speakers.empty()) speaker = speakers[pick(speakers.size())];
            repository_.insert_assigned_result(result, dialog_id, speaker, false);
            at = result.ended_at + 0.5 + static_cast<double>(pick(8));
            // Now and then the same side goes on.
            if (pick(4) != 0) self_turn = !self_turn;
        }
        return dialog_id;
    }

private:
    std::size_t pick(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
    }

    TranscriptRepository& repository_;
    std::mt19937& random_;
    const Language& language_;
};

int run(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::filesystem::create_directories(options.dir);
    // The program finds its database in its data directory under the name the store gives it.
    ::setenv("TINDREL_DATA_DIR", std::filesystem::absolute(options.dir).c_str(), 1);
    TranscriptRepository repository;
    if (!repository.list_dialogs().empty()) {
        throw std::runtime_error(repository.path().string() + " already holds dialogs");
    }

    std::mt19937 random(20261216);
    // Remote speakers: some named by the user, two left with the store's default names.
    std::vector<std::int64_t> speakers;
    for (std::size_t i = 0; i < REMOTE_NAMES.size() + 2; ++i) {
        const std::int64_t id = repository.create_speaker();
        if (i < REMOTE_NAMES.size()) repository.rename_speaker(id, REMOTE_NAMES[i]);
        speakers.push_back(id);
    }

    // 09:00 local time; dialogs go back from there over about two weeks.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 9;
    local.tm_min = 0;
    local.tm_sec = 0;
    double morning = static_cast<double>(std::mktime(&local));
    // No dialog lies in the future: before noon the days start from yesterday.
    if (morning + 3.0 * 3600.0 > static_cast<double>(now)) morning -= DAY;

    std::int64_t stored = 0;
    std::optional<std::int64_t> big_dialog_id;
    for (int d = 0; d < options.dialogs; ++d) {
        const Language& language = d % 3 == 2 ? ENGLISH : RUSSIAN;
        const std::string title =
            std::string(language.titles[static_cast<std::size_t>(d) % language.titles.size()]) +
            (d >= static_cast<int>(language.titles.size()) * 3 ? " #" + std::to_string(d) : "");
        const double start = morning - DAY * static_cast<double>(d / 3) - 2.5 * 3600.0 * (d % 3) +
                             60.0 * static_cast<double>(random() % 50);
        // Two or three remote voices per dialog.
        std::vector<std::int64_t> voices{speakers[static_cast<std::size_t>(d) % speakers.size()],
                                         speakers[static_cast<std::size_t>(d + 3) % speakers.size()]};
        if (d % 2 == 0) voices.push_back(speakers[static_cast<std::size_t>(d + 5) % speakers.size()]);
        DialogWriter(repository, random, language).write(title, options.utterances, start, voices);
        stored += options.utterances;
    }
    if (options.big > 0) {
        // The long one is the most recent, and ends about now (a line takes some 8 seconds).
        const double big_start = static_cast<double>(now) - 8.0 * static_cast<double>(options.big);
        big_dialog_id = DialogWriter(repository, random, RUSSIAN)
                            .write("Стратегическая сессия (весь день)", options.big, big_start,
                                   {speakers[0], speakers[1], speakers[2], speakers.back()});
        stored += options.big;
    }
    repository.close();

    nlohmann::ordered_json summary{
        {"database", repository.path().string()},
        {"dialogs", options.dialogs + (options.big > 0 ? 1 : 0)},
        {"utterances", stored},
        {"big_dialog_id", big_dialog_id ? nlohmann::json(*big_dialog_id) : nlohmann::json()}};
    std::cout << summary.dump() << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tindrel::bench::bench_main(TOOL, USAGE, [&] { return run(argc, argv); });
}
