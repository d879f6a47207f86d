// Built-in model benchmark: the program's built-in summary backend generates with the file as the
// user's GGUF model (a fresh model process per run, as a summary job has it), and llama-completion
// runs the same rendered prompt on the same file with the same threads, context, batch, seed and
// sampling, and the same number of tokens (--ignore-eos; the model should be one made with
// --no-eog, so that the built-in side, which stops at an end token, runs to its limit too). The
// sides alternate, each in fresh processes.
//
//   tindrel_llm_bench MODEL.gguf --program TINDREL [--threads N] [--context N] [--max-tokens N]
//                     [--runs N] [--llama-completion PATH]
//
// Prints one JSON line per side and run, then a last line with the best of each side: tokens per
// second after the first token, prompt tokens per second (over the time to the first token), their
// ratios (built-in over llama-completion), the time to the first token, the model load, the peak
// memory of the model process and of llama-completion, and the prompt and generated token counts
// (checked equal on both sides). Both sides count the same work per token, its evaluation and its
// choice: the built-in side by this client's clock from the first chunk to the end of the answer,
// llama-completion by its timing report, the eval time plus each token's share of the sampling
// time (its eval time alone leaves the choosing out).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "core/child_process.h"
#include "core/environment.h"
#include "core/logging.h"
#include "summaries/builtin_service.h"
#include "summaries/model_session.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tindrel::bench::UsageError;
using tindrel::bench::whole_number_argument;
using Clock = std::chrono::steady_clock;

constexpr const char* USAGE =
    "usage: tools/bench-llm MODEL.gguf [--threads N] [--context N] [--max-tokens N] [--runs N]";
constexpr int BATCH = 512;

struct Arguments {
    std::string model;
    std::string program;
    std::string llama_completion = "llama-completion";
    int threads = 4;
    int context = 8192;
    int max_tokens = 256;
    int runs = 3;
};

Arguments parse_arguments(int argc, char** argv) {
    Arguments arguments;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(std::string(argument) + " needs a value");
            return argv[++i];
        };
        if (argument == "--threads")
            arguments.threads = whole_number_argument(argument, value(), 1, 256);
        else if (argument == "--context")
            arguments.context = whole_number_argument(argument, value(), 6144, 32768);
        else if (argument == "--max-tokens")
            arguments.max_tokens = whole_number_argument(argument, value(), 2, 1280);
        else if (argument == "--runs")
            arguments.runs = whole_number_argument(argument, value(), 1, 100);
        else if (argument == "--program")
            arguments.program = value();
        else if (argument == "--llama-completion")
            arguments.llama_completion = value();
        else if (!argument.starts_with("--"))
            files.emplace_back(argument);
        else
            throw UsageError("unexpected argument: " + std::string(argument));
    }
    if (files.size() != 1) throw UsageError("give one GGUF model file");
    if (arguments.program.empty()) throw UsageError("--program names the program whose model process runs");
    arguments.model = files[0];
    return arguments;
}

double rounded(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

double seconds_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// A planning call of a few speakers, as the summary engine would send a chunk of it: about two
// thousand prompt tokens.
std::string bench_prompt() {
    std::string prompt =
        "Извлеки из фрагмента расшифровки факты: темы, решения, задачи, вопросы и риски. Ответь JSON.\n\n";
    const char* lines[] = {
        "Анна: Давайте начнём с релиза. Сборка для клиентов должна выйти в пятницу.",
        "Борис: Тесты на сервере падают с утра, я проверю конфиг базы данных.",
        "Вера: Дизайн новой формы готов, нужно согласовать тексты с юристами.",
        "Анна: Хорошо, Борис, подготовь отчёт по ошибкам до четверга.",
        "Григорий: Есть риск, что поставщик не успеет с сертификатом.",
        "Вера: Я напишу поставщику сегодня и уточню сроки.",
    };
    for (int round = 0; round < 5; ++round) {
        for (const char* line : lines) prompt += "[" + std::to_string(round * 6) + "] " + line + "\n";
    }
    return prompt;
}

// The child's largest resident memory so far, from its status file (VmHWM), in MB.
std::optional<double> peak_rss_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return std::nullopt;
}

struct SideRun {
    double first_token_s = 0.0;
    double tokens_per_s = 0.0;
    double prompt_tokens_per_s = 0.0;
    double load_s = 0.0;
    double peak_rss_mb = 0.0;
    long long prompt_tokens = 0;
    long long generated_tokens = 0;
};

SideRun run_worker(const Arguments& arguments, const std::string& prompt) {
    namespace summaries = tindrel::summaries;
    summaries::BuiltinModelOptions options;
    options.executable = fs::path(arguments.program);
    options.threads = arguments.threads;
    // The benchmark measures the model process, not this machine's free memory.
    options.hardware.available_memory_mb = [] { return std::optional<std::int64_t>(); };
    options.hardware.accelerator = [] { return std::string("cpu"); };
    summaries::BuiltinGgufSummaryService backend("cpu", std::nullopt, std::nullopt, arguments.model, "auto",
                                                 "maximum", options);
    const std::string model = "bench";
    const auto load_started = Clock::now();
    const long long counted = backend.count_prompt_tokens_with_context(model, prompt, arguments.context);
    const double load_s = seconds_between(load_started, Clock::now());

    summaries::GenerationOptions generation{{"max_tokens", arguments.max_tokens},
                                            {"context_tokens", arguments.context},
                                            {"temperature", 0.2},
                                            {"top_p", 0.9},
                                            {"top_k", 40},
                                            {"repeat_penalty", 1.15},
                                            {"seed", 0}};
    std::optional<Clock::time_point> first_chunk;
    const auto started = Clock::now();
    const summaries::SummaryGenerationResult result = backend.generate(
        model, prompt,
        [&](const summaries::SummaryProgress& progress) {
            // The answer's chunks report characters without a total; a long prompt's evaluation
            // reports its tokens with one.
            if (!first_chunk && progress.stage == "генерация" && !progress.total_units &&
                progress.completed_units > 0)
                first_chunk = Clock::now();
        },
        generation);
    const auto ended = Clock::now();
    SideRun side;
    if (const auto pid = backend.worker_pid()) side.peak_rss_mb = peak_rss_of(*pid).value_or(0.0);
    backend.close();
    if (!first_chunk) throw std::runtime_error("the built-in model sent no answer");
    side.prompt_tokens = result.prompt_tokens.value_or(0);
    side.generated_tokens = result.generated_tokens.value_or(0);
    if (side.prompt_tokens != counted)
        throw std::runtime_error("the count and the generation disagree on the prompt");
    side.first_token_s = seconds_between(started, *first_chunk);
    side.tokens_per_s = static_cast<double>(side.generated_tokens - 1) / seconds_between(*first_chunk, ended);
    side.prompt_tokens_per_s = static_cast<double>(side.prompt_tokens) / side.first_token_s;
    side.load_s = load_s;
    return side;
}

// Runs one program, measured by this program started again, so the peak memory is its own.
int run_measured(const std::vector<std::string>& command) {
    tindrel::core::SpawnOptions spawn;
    spawn.argv = command;
    tindrel::core::RunOptions run;
    run.capture_stdout = false;
    run.capture_stderr = true;
    spawn.stdout_mode = tindrel::core::StreamMode::null;
    const tindrel::core::RunResult result = tindrel::core::run_process(spawn, run);
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::cout << json{{"status", result.status.returncode()},
                      {"peak_rss_mb", static_cast<double>(usage.ru_maxrss) / 1024.0},
                      {"stderr", result.stderr_text}}
                     .dump(-1, ' ', false, json::error_handler_t::replace)
              << '\n';
    return 0;
}

fs::path this_program() {
    return fs::read_symlink("/proc/self/exe");
}

// "... prompt eval time = 123.45 ms / 456 tokens ..." and "... eval time = ... ms / N runs ...".
std::pair<double, long long> timing(const std::string& report, const std::string& what) {
    const std::regex line("\\b" + what + " time =\\s+([0-9.]+) ms /\\s+([0-9]+) (tokens|runs)");
    std::smatch match;
    std::string::const_iterator from = report.begin();
    std::optional<std::pair<double, long long>> last;
    while (std::regex_search(from, report.end(), match, line)) {
        const std::size_t at = static_cast<std::size_t>(match.position(0) + (from - report.begin()));
        // "eval time" also ends "prompt eval time": take the one not preceded by "prompt ".
        if (what == "eval" && at >= 7 && report.compare(at - 7, 7, "prompt ") == 0) {
            from = match.suffix().first;
            continue;
        }
        last = {std::stod(match[1].str()), std::stoll(match[2].str())};
        from = match.suffix().first;
    }
    if (!last) throw std::runtime_error("llama-completion printed no " + what + " time");
    return *last;
}

// "... sampling time =      12.34 ms": all the time spent choosing tokens (the logits gathered and
// the sampler chain run), which the eval times above leave out.
double plain_time(const std::string& report, const std::string& what) {
    const std::regex line("\\b" + what + " time =\\s+([0-9.]+) ms");
    std::smatch match;
    if (!std::regex_search(report, match, line))
        throw std::runtime_error("llama-completion printed no " + what + " time");
    return std::stod(match[1].str());
}

// The prompt goes on the command line: a prompt file loses its last line break on the way in.
SideRun run_cli(const Arguments& arguments, const std::string& rendered) {
    const std::vector<std::string> command{this_program().string(),
                                           "--measure",
                                           arguments.llama_completion,
                                           "-m",
                                           arguments.model,
                                           "-p",
                                           rendered,
                                           "--no-escape",
                                           "-no-cnv",
                                           "--no-warmup",
                                           "-n",
                                           std::to_string(arguments.max_tokens),
                                           "-c",
                                           std::to_string(arguments.context),
                                           "-t",
                                           std::to_string(arguments.threads),
                                           "-tb",
                                           std::to_string(arguments.threads),
                                           "-b",
                                           std::to_string(BATCH),
                                           "-ub",
                                           std::to_string(BATCH),
                                           "--seed",
                                           "0",
                                           "--temp",
                                           "0.2",
                                           "--top-p",
                                           "0.9",
                                           "--top-k",
                                           "40",
                                           "--min-p",
                                           "0",
                                           "--repeat-penalty",
                                           "1.15",
                                           "--repeat-last-n",
                                           "64",
                                           "--ignore-eos"};
    tindrel::core::SpawnOptions spawn;
    spawn.argv = command;
    tindrel::core::RunOptions run;
    run.capture_stderr = false;
    const tindrel::core::RunResult measured = tindrel::core::run_process(spawn, run);
    if (!measured.status.success()) throw std::runtime_error("the measuring process failed");
    const json report = json::parse(measured.stdout_text);
    const std::string log = report.at("stderr").get<std::string>();
    if (report.at("status").get<int>() != 0) throw std::runtime_error("llama-completion failed:\n" + log);
    const auto [prompt_ms, prompt_tokens] = timing(log, "prompt eval");
    const auto [eval_ms, runs] = timing(log, "eval");
    // The built-in side's clock runs through each token's choice as well as its evaluation, so
    // each token here takes its share of the sampling time too: one choice follows the prompt,
    // one follows each evaluated token.
    const double sample_ms = plain_time(log, "sampling") / static_cast<double>(runs + 1);
    SideRun side;
    side.prompt_tokens = prompt_tokens;
    side.generated_tokens = runs + 1;  // the first token comes from the prompt's evaluation
    side.first_token_s = (prompt_ms + sample_ms) / 1000.0;
    side.prompt_tokens_per_s = static_cast<double>(prompt_tokens) / side.first_token_s;
    const double generation_ms = eval_ms + sample_ms * static_cast<double>(runs);
    side.tokens_per_s = static_cast<double>(runs) / (generation_ms / 1000.0);
    side.peak_rss_mb = report.at("peak_rss_mb").get<double>();
    return side;
}

json side_line(int run, const char* name, const SideRun& side) {
    return json{{"run", run},
                {"side", name},
                {"tokens_per_s", rounded(side.tokens_per_s, 2)},
                {"prompt_tokens_per_s", rounded(side.prompt_tokens_per_s, 1)},
                {"first_token_s", rounded(side.first_token_s, 3)},
                {"peak_rss_mb", rounded(side.peak_rss_mb, 1)},
                {"prompt_tokens", side.prompt_tokens},
                {"generated_tokens", side.generated_tokens}};
}

int run_benchmark(const Arguments& arguments) {
    tindrel::core::get_logger()->set_level(spdlog::level::warn);
    if (!tindrel::core::find_program(arguments.llama_completion,
                                     tindrel::core::process_environment().get("PATH").value_or(""))) {
        throw std::runtime_error(arguments.llama_completion + " was not found");
    }
    const std::string prompt = bench_prompt();
    // The text the model process feeds the model, for llama-completion to read as its prompt.
    std::string rendered;
    {
        tindrel::summaries::ModelLoadRequest request;
        request.model_path = arguments.model;
        request.n_ctx = arguments.context;
        request.threads = 1;
        rendered = tindrel::summaries::load_llama_model(request)->rendered_prompt(prompt);
    }
    // The best of each figure over the runs, each side on its own.
    struct Best {
        double tokens_per_s = 0.0;
        double prompt_tokens_per_s = 0.0;
        double first_token_s = std::numeric_limits<double>::infinity();
        double load_s = std::numeric_limits<double>::infinity();
        double peak_rss_mb = 0.0;
        long long prompt_tokens = 0;
        long long generated_tokens = 0;

        void take(const SideRun& side) {
            tokens_per_s = std::max(tokens_per_s, side.tokens_per_s);
            prompt_tokens_per_s = std::max(prompt_tokens_per_s, side.prompt_tokens_per_s);
            first_token_s = std::min(first_token_s, side.first_token_s);
            load_s = std::min(load_s, side.load_s);
            peak_rss_mb = std::max(peak_rss_mb, side.peak_rss_mb);
            prompt_tokens = side.prompt_tokens;
            generated_tokens = side.generated_tokens;
        }
    };
    Best best_worker;
    Best best_cli;
    // The sides alternate (and take turns at going first), so a change in the machine's load falls
    // on both alike.
    for (int run = 1; run <= arguments.runs; ++run) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (run % 2 == 1)) {
                const SideRun side = run_worker(arguments, prompt);
                std::cout << side_line(run, "worker", side).dump() << std::endl;
                best_worker.take(side);
            } else {
                const SideRun side = run_cli(arguments, rendered);
                std::cout << side_line(run, "llama-completion", side).dump() << std::endl;
                best_cli.take(side);
            }
        }
    }
    if (best_worker.prompt_tokens != best_cli.prompt_tokens) {
        throw std::runtime_error(
            "the prompt token counts differ: " + std::to_string(best_worker.prompt_tokens) + " against " +
            std::to_string(best_cli.prompt_tokens));
    }
    if (best_worker.generated_tokens != best_cli.generated_tokens) {
        throw std::runtime_error(
            "the generated token counts differ: " + std::to_string(best_worker.generated_tokens) +
            " against " + std::to_string(best_cli.generated_tokens) + " (was the model made with --no-eog?)");
    }
    std::cout << json{{"model", arguments.model},
                      {"threads", arguments.threads},
                      {"context", arguments.context},
                      {"runs", arguments.runs},
                      {"worker_tokens_per_s", rounded(best_worker.tokens_per_s, 2)},
                      {"cli_tokens_per_s", rounded(best_cli.tokens_per_s, 2)},
                      {"ratio", rounded(best_worker.tokens_per_s / best_cli.tokens_per_s, 3)},
                      {"worker_prompt_tokens_per_s", rounded(best_worker.prompt_tokens_per_s, 1)},
                      {"cli_prompt_tokens_per_s", rounded(best_cli.prompt_tokens_per_s, 1)},
                      {"prompt_ratio",
                       rounded(best_worker.prompt_tokens_per_s / best_cli.prompt_tokens_per_s, 3)},
                      {"first_token_s", rounded(best_worker.first_token_s, 3)},
                      {"cli_first_token_s", rounded(best_cli.first_token_s, 3)},
                      {"load_s", rounded(best_worker.load_s, 3)},
                      {"worker_peak_rss_mb", rounded(best_worker.peak_rss_mb, 1)},
                      {"cli_peak_rss_mb", rounded(best_cli.peak_rss_mb, 1)},
                      {"prompt_tokens", best_worker.prompt_tokens},
                      {"generated_tokens", best_worker.generated_tokens}}
                     .dump()
              << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tindrel::bench::bench_main("bench-llm", USAGE, [&]() -> int {
        const std::string_view mode = argc > 1 ? argv[1] : "";
        if (mode == "--measure") return run_measured(std::vector<std::string>(argv + 2, argv + argc));
        return run_benchmark(parse_arguments(argc, argv));
    });
}
