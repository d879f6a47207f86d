// Summary engine benchmark: one prepare_summary over a seeded 10,000-utterance Russian call (or a
// given dialog and answer table) with the scripted backend, as the window runs a job. Prints one
// JSON line per progress report and a last line with the figures: utterances, chunks,
// generations, facts_merged, wall_s, backend_s (inside the scripted backend), engine_s (the
// rest), engine_ms_per_1000_utterances, assumed_model_s_per_answer, engine_share (engine_s over
// generations × the assumed seconds a model takes per answer), peak_rss_mb and error.
//
//   tindrel_summary_bench [--utterances N] [--context TOKENS] [--counter conservative|context]
//                         [--dialog FILE --answers FILE] [--summary-out PATH]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "scripted_backend.h"
#include "scripted_dialog.h"
#include "summaries/dialog_summary_service.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using tindrel::bench::UsageError;
namespace summaries = tindrel::summaries;

constexpr const char* USAGE =
    "usage: tools/bench-summary [--utterances N] [--context TOKENS] [--counter conservative|context] "
    "[--dialog FILE --answers FILE] [--summary-out PATH]";
// The fastest setting writes an answer of 300-500 tokens at 100-150 tokens a second.
constexpr double ASSUMED_MODEL_SECONDS_PER_ANSWER = 3.0;

// An empty path means the option was not given. The generated call is used unless `dialog` is set,
// and `utterances` matters only for that generated call.
struct Arguments {
    long long utterances = 10000;
    int context_tokens = 8192;
    bool context_counter = false;
    std::string dialog;
    std::string answers;
    std::string summary_out;
};

// Goes through the command line once; a repeated option overwrites the earlier value. The rule
// about pairs can only be checked after the loop, since the two options may come in either order.
Arguments parse_arguments(int argc, char** argv) {
    Arguments arguments;
    tindrel::bench::CommandLine line(argc, argv);
    while (line.more()) {
        const std::string argument(line.next());
        if (argument == "--utterances") {
            arguments.utterances = std::stoll(line.value_of(argument));
            if (arguments.utterances < 1) throw UsageError("--utterances takes a positive number");
        } else if (argument == "--context") {
            arguments.context_tokens = std::stoi(line.value_of(argument));
        } else if (argument == "--counter") {
            const std::string counter = line.value_of(argument);
            if (counter != "conservative" && counter != "context") {
                throw UsageError("--counter takes conservative or context, not " + counter);
            }
            // Only the two known words get this far, so false here means conservative.
            arguments.context_counter = counter == "context";
        } else if (argument == "--dialog") {
            arguments.dialog = line.value_of(argument);
        } else if (argument == "--answers") {
            arguments.answers = line.value_of(argument);
        } else if (argument == "--summary-out") {
            arguments.summary_out = line.value_of(argument);
        } else {
            throw UsageError("unknown argument " + argument);
        }
    }
    // Comparing the two empty states is true when exactly one path is given. run() relies on this
    // and tests `dialog` alone.
    if (arguments.dialog.empty() != arguments.answers.empty())
        throw UsageError("--dialog and --answers go together");
    return arguments;
}

// A seeded call: work lines of many kinds with varied numbers, names and dates, small talk, and
// now and then a long line; each work line has one grounded fact and one invented twist of it.
struct GeneratedCall {
    // One object per line of the call, in spoken order.
    Json dialog = Json::array();
    Json answers = Json::object();
};

// Builds one fact in the shape of a model's answer, with a single piece of evidence. The explicit
// array call keeps `evidence` a list although it holds one object. The deadline is null in every
// fact, and the owner too unless one is passed.
Json raw_fact(const std::string& type, const std::string& text, const std::string& id,
              const std::string& quote, Json owner = nullptr) {
    return Json{{"type", type},
                {"text", text},
                {"owner", owner},
                {"deadline", nullptr},
                {"evidence", Json::array({Json{{"utterance_id", id}, {"quote", quote}}})}};
}

// The fixed seed makes repeated runs measure the same call. All choices draw from one generator in
// turn, so adding, removing or moving a draw changes every line after it, and figures from before
// and after such a change no longer compare.
GeneratedCall generated_call(long long count) {
    static const char* const NAMES[] = {"Иван",   "Ольга", "Пётр",    "Мария",
                                        "Сергей", "Анна",  "Дмитрий", "Елена"};
    static const char* const SERVICES[] = {"авторизации", "платежей",    "поиска",
                                           "отчётов",     "уведомлений", "склада"};
    static const char* const MONTHS[] = {"марта", "апреля", "мая", "июня", "июля", "августа"};
    static const char* const DAYS[] = {"понедельник", "вторник", "среды", "четверг", "пятницы"};
    static const char* const SMALL_TALK[] = {"Привет, как дела?", "На выходных гуляли в парке.",
                                             "Посмотрели хороший фильм.", "До свидания!", "Как настроение?"};
    std::mt19937 random(20250610);
    const auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
    // Both ends are included: for 1 and 28 the remainder is 0 to 27, so the result is 1 to 28.
    // `high` must not be below `low`.
    const auto number = [&](int low, int high) {
        return std::to_string(low + static_cast<int>(random() % (high - low + 1)));
    };
    GeneratedCall call;
    Json grounded = Json::object();
    Json invented = Json::object();
    const double start = 1749540600.0;
    for (long long i = 0; i < count; ++i) {
        // Ids count from 1 and come from the summaries code's own function. The same id is the key
        // in both fact tables and the reference in the evidence, so the three agree.
        const std::string id = summaries::summary_record_id(i + 1);
        const bool self = i % 2 == 0;
        std::string text;
        // Left empty by the kinds of line that have no such fact; an empty one adds no key to its
        // table.
        std::optional<Json> fact;
        std::optional<Json> twist;
        // Drawn for every line, even for small talk, which does not use it.
        const std::string service = pick(SERVICES);
        // Remainders 0 to 7 have a case of their own; 8 falls to the default, a plain agreement
        // with neither fact nor twist.
        switch (random() % 9) {
            case 0: {
                // Stopping at 28 lets the twist add a day and still name a real date in any of the
                // months listed.
                const std::string day = number(1, 28);
                const std::string month = pick(MONTHS);
                text = "Решили: релиз сервиса " + service + " " + day + " " + month + ".";
                fact = raw_fact("decision", "Релиз сервиса " + service + " " + day + " " + month, id,
                                "Решили: релиз сервиса " + service + " " + day + " " + month);
                // The quote is genuine but the claim is one day off: a line about day 14 gives a
                // twist about day 15. Only a comparison of the text with its quote shows the
                // difference.
                twist = raw_fact(
                    "decision",
                    "Релиз сервиса " + service + " " + std::to_string(std::stoi(day) + 1) + " " + month, id,
                    "Решили: релиз сервиса " + service + " " + day + " " + month);
                break;
            }
            case 1: {
                const std::string name = pick(NAMES);
                text = name + " должен обновить конфиг сервиса " + service + " до " + pick(DAYS) + ".";
                // Cuts the final full stop, which is a single byte in UTF-8, so no Cyrillic letter
                // is split.
                fact = raw_fact("task", "Обновить конфиг сервиса " + service, id,
                                text.substr(0, text.size() - 1));
                // Same task and quote, but with an owner who is not in NAMES and so is not the
                // person the line speaks of.
                twist = raw_fact("task", "Обновить конфиг сервиса " + service, id,
                                 text.substr(0, text.size() - 1), "Виктор");
                break;
            }
            case 2: {
                const std::string n = number(100, 2000);
                text = "Сервис " + service + " перегружен, задержка " + n + " мс.";
                fact = raw_fact("risk", "Сервис " + service + " перегружен", id,
                                "Сервис " + service + " перегружен");
                // Turns the claim into its opposite while the quote still says the service is
                // overloaded.
                twist = raw_fact("risk", "Сервис " + service + " не перегружен", id,
                                 "Сервис " + service + " перегружен");
                break;
            }
            case 3:
                text = "Кто будет проверять миграцию сервиса " + service + "?";
                fact = raw_fact("question", text, id, text);
                // Makes a decision out of an open question and adds a person whom the line does
                // not mention.
                twist = raw_fact("decision", "Миграцию сервиса " + service + " проверит Антон", id, text);
                break;
            case 4: {
                const std::string n = number(10, 900);
                text = "Бюджет на сервис " + service + " " + n + " тысяч, не больше.";
                fact = raw_fact("topic", "Бюджет на сервис " + service + " " + n + " тысяч", id,
                                "Бюджет на сервис " + service + " " + n + " тысяч");
                // Appending a zero makes the sum ten times larger, so 150 becomes 1500, while the
                // quote keeps the true number.
                twist = raw_fact("topic", "Бюджет на сервис " + service + " " + n + "0 тысяч", id,
                                 "Бюджет на сервис " + service + " " + n + " тысяч");
                break;
            }
            case 5:
                text = "Я подготовлю отчёт по сервису " + service + " к пятнице.";
                fact = raw_fact("task", "Подготовить отчёт по сервису " + service, id,
                                text.substr(0, text.size() - 1));
                // Here the claim fits the line, but the evidence cites a fixed id in place of the
                // line's own.
                twist = raw_fact("task", "Подготовить отчёт по сервису " + service, "u9999999", text);
                break;
            case 6:
                text = pick(SMALL_TALK);
                // Small talk has nothing worth keeping, so it gets a twist and no grounded fact.
                twist = raw_fact("topic", "Беседа: " + text, id, text);
                break;
            case 7: {
                // A long line of several sentences.
                text = "Коротко по статусу сервиса " + service + ": ";
                // Eight rounds of two numbers each make this line far longer than the other kinds.
                for (int k = 0; k < 8; ++k) {
                    text += "этап " + number(1, 40) + " закрыт, осталось " + number(1, 90) + " задач, ";
                }
                text += "интеграция с сервисом " + pick(SERVICES) + " недоступна с " + pick(DAYS) + ".";
                // The quote is a fragment from the very end of the long line, so it is found only
                // if the line is searched to its end.
                fact = raw_fact("risk", "Интеграция с сервисом недоступна", id, "интеграция с сервисом");
                twist = raw_fact("risk", "Интеграция с сервисом доступна", id, "интеграция с сервисом");
                break;
            }
            default:
                text = "Да, согласен, " + pick(NAMES) + ", давай так.";
                break;
        }
        // Lines start 7 s apart and alternate between the two sides. The user's own lines carry no
        // speaker. The remote ones have odd indexes, so of the eight names only those at 1, 3, 5
        // and 7 speak.
        call.dialog.push_back(Json{{"source", self ? "self" : "remote"},
                                   {"started_at", start + static_cast<double>(i) * 7.0},
                                   {"text", text},
                                   {"speaker", self ? Json(nullptr) : Json(NAMES[i % std::size(NAMES)])}});
        // Each table maps an id to a list, here with one fact in it.
        if (fact) grounded[id] = Json::array({*fact});
        if (twist) invented[id] = Json::array({*twist});
    }
    // The backend's settings travel in the same object as the facts: 6 grounded and 2 invented per
    // answer, and 10 as the interval for either fault. A table given with --answers reaches the
    // backend by the same route.
    call.answers =
        Json{{"facts_by_record", grounded},
             {"invented_by_record", invented},
             {"facts_per_answer", {{"grounded", 6}, {"invented", 2}}},
             {"faults", {{"malformed_first_attempts_every", 10}, {"cut_off_first_attempts_every", 10}}}};
    return call;
}

// Scales, rounds and scales back: 1.23456 with 3 digits gives 1.235.
double rounded(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

// Prepares the input, the backend and the options, then times prepare_summary alone. Writing the
// summary and printing the figures come after the clock has been read.
int run(const Arguments& arguments) {
    Json dialog;
    Json answers;
    if (!arguments.dialog.empty()) {
        dialog = summaries::testing::read_json_file(arguments.dialog);
        answers = summaries::testing::read_json_file(arguments.answers);
    } else {
        GeneratedCall call = generated_call(arguments.utterances);
        dialog = std::move(call.dialog);
        answers = std::move(call.answers);
    }
    const std::vector<tindrel::core::Utterance> utterances = summaries::testing::utterances_from_json(dialog);
    // The utterances are made, so the JSON tree is let go before the timed run.
    dialog = Json();

    summaries::testing::ScriptedBackendSettings settings;
    settings.offers_context_count = arguments.context_counter;
    // Shared with the service, because the time spent and the calls made are read from this same
    // object after the job.
    auto backend = std::make_shared<summaries::testing::ScriptedBackend>(std::move(answers), settings);
    summaries::DialogSummaryService service(backend);
    const summaries::SummaryContextPolicy policy =
        summaries::summary_context_policy(arguments.context_tokens);
    // Both limits come from the policy worked out for the chosen context size, so they suit each
    // other.
    const summaries::GenerationOptions options = {{"max_tokens", policy.extract.max_output_tokens},
                                                  {"context_tokens", policy.context_tokens},
                                                  {"stop", Json::array({"<|im_end|>", "<|endoftext|>"})}};
    long long chunks = 0;
    const auto progress = [&](const summaries::SummaryProgress& report) {
        // The chunk count is taken from the total in the progress reports whose stage begins with
        // this text. If the service's wording changes, the prefix must change with it, or `chunks`
        // stays 0.
        if (report.stage.starts_with("извлечение фактов") && report.total_units) chunks = *report.total_units;
        std::cout << Json{{"stage", report.stage},
                          {"completed_units", report.completed_units},
                          {"total_units", report.total_units ? Json(*report.total_units) : Json(nullptr)},
                          {"percent", report.progress_percent()},
                          {"detail", report.detail ? Json(*report.detail) : Json(nullptr)}}
                         .dump()
                  << '\n';
    };
    // Null means success: it decides whether the summary is written and which status is returned.
    Json error = nullptr;
    std::string text;
    service.begin_job();
    const Clock::time_point start = Clock::now();
    // A failed job still gets its line of figures, with the message in `error` and the time up to
    // the failure.
    try {
        text = service.prepare_summary(utterances, "qwen3:4b-instruct-2507-q4_K_M", progress, options);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double backend_seconds = backend->busy_seconds();
    // What is left after the scripted backend's time, so it includes printing the progress lines.
    // With 2.0 s in all and 0.3 s in the backend, the engine took 1.7 s. The floor at 0 keeps
    // small timing differences from giving a negative figure.
    const double engine = std::max(0.0, wall - backend_seconds);
    const auto generations = static_cast<long long>(backend->calls_of("generate").size());
    // After a failed job an existing file at this path is left as it was. The check after writing
    // also covers a file that could not be opened; it throws, and the figures are then not
    // printed.
    if (!arguments.summary_out.empty() && error.is_null()) {
        std::ofstream out(arguments.summary_out, std::ios::binary);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + arguments.summary_out);
    }
    // For 100 generations this is 300 s, and 1.7 s of engine time is then a share of 0.00567. Over
    // 10,000 utterances the same 1.7 s comes to 170 ms per 1,000.
    const double assumed = static_cast<double>(generations) * ASSUMED_MODEL_SECONDS_PER_ANSWER;
    std::cout << Json{{"utterances", utterances.size()},
                      {"chunks", chunks},
                      {"generations", generations},
                      {"facts_merged", service.last_grounded_facts().size()},
                      {"wall_s", rounded(wall, 3)},
                      {"backend_s", rounded(backend_seconds, 3)},
                      {"engine_s", rounded(engine, 3)},
                      {"engine_ms_per_1000_utterances",
                       rounded(engine * 1000.0 / (static_cast<double>(utterances.size()) / 1000.0), 1)},
                      {"assumed_model_s_per_answer", ASSUMED_MODEL_SECONDS_PER_ANSWER},
                      {"engine_share", assumed > 0 ? rounded(engine / assumed, 5) : 0.0},
                      {"peak_rss_mb", tindrel::bench::peak_rss_mb()},
                      {"error", error}}
                     .dump()
              << std::endl;
    // Reports the failure to the calling shell as well, once the figures are out.
    return error.is_null() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Parsing is part of the callback, so its errors arise inside bench_main just like those of
    // the run.
    return tindrel::bench::bench_main("bench-summary", USAGE,
                                      [&] { return run(parse_arguments(argc, argv)); });
}
