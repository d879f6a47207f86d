/*
 * Talks to an Ollama service over HTTP to probe it, list its models, download a model and generate
 * an answer, and falls back to the `ollama pull` command when a download over HTTP fails.
 * Downloads and answers share one streaming path that splits the body into lines, parses each
 * non-blank line as JSON and hands it to a callback. A close() from another thread sets the
 * cancelled state that the requests and loops poll, and stops a running command through
 * pull_process_, which is guarded by resources_. Generation checks the service and the token
 * budget before it sends a prompt.
 */
#include "summaries/ollama_service.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "core/http/http_client.h"
#include "core/lenient.h"
#include "core/logging.h"
#include "core/numbers.h"
#include "core/text.h"
#include "settings/summary_catalog.h"
#include "summaries/context_budget.h"
#include "summaries/internal/line_splitter.h"
#include "summaries/internal/streamed_json.h"
#include "summaries/output_checks.h"
#include "summaries/summary_errors.h"

namespace tindrel::summaries {

namespace {

using Clock = std::chrono::steady_clock;
namespace http = core::http;

// Bounds the version answer; the model list is allowed 16 times as much, 16 MB.
constexpr std::size_t MAX_SMALL_BODY_BYTES = 1024 * 1024;
// An answer is at most a few thousand tokens; a stream that never stops is refused here.
constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;
// One streamed line holds a piece of the answer or a pull's status: far less than this.
constexpr std::size_t MAX_LINE_BYTES = 16 * 1024 * 1024;
// The least time between two progress reports of one generation, so that a fast stream does not
// call the callback for each piece.
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{500};
// The longest single wait for the pull command's output or exit; between waits the loops look for
// a cancellation.
constexpr std::chrono::milliseconds PULL_READ_POLL{100};

std::string trimmed_base(std::string_view base_url) {
    std::string base(core::strip_blanks(base_url));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string unavailable_text() {
    return "Ollama не отвечает на " + std::string(OLLAMA_BASE_URL) +
           ". Установите Ollama и запустите сервис: " + std::string(OLLAMA_DOWNLOAD_URL);
}

// Converts seconds to milliseconds, rounding up so that a tiny positive value does not become
// zero: 0.0001 gives 1 ms, 2.5 gives 2500 ms. Zero, negative, NaN and infinite values all give 1
// ms, so infinity does not mean "no limit". The cap of 1.0e7 seconds keeps the conversion to an
// integer in range.
std::chrono::milliseconds seconds(double value) {
    if (!std::isfinite(value) || value <= 0) return std::chrono::milliseconds(1);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::min(value, 1.0e7) * 1000.0)));
}

http::HttpRequest service_request(const std::string& url, double timeout) {
    http::HttpRequest request;
    request.url = url;
    // A local service is reached directly: a proxy would receive the transcripts.
    request.proxy = http::is_loopback_url(url) ? http::ProxyMode::direct : http::ProxyMode::environment;
    // No total limit is set here, because a long download or answer may rightly run on; a caller
    // that needs one sets it, as ollama_service_available does.
    request.timeouts.connect = seconds(timeout);
    request.timeouts.read = seconds(timeout);
    return request;
}

// Reads a field leniently: missing or null gives nothing, a string is returned without quotes, and
// another value becomes its JSON text, so the number 5 gives "5". An empty string is still a
// value, which is why callers test for empty separately.
std::optional<std::string> text_field(const nlohmann::ordered_json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    return found->dump();
}

// Searches PATH anew on each call, so a program installed while this one runs can be found. An
// unset PATH is searched as an empty one.
std::optional<std::filesystem::path> ollama_program(const core::Environment& environment) {
    return core::find_program("ollama", environment.get("PATH").value_or(""));
}

}  // namespace

bool ollama_command_available(const core::Environment& environment) {
    return ollama_program(environment).has_value();
}

// A yes-or-no probe: a failure of whatever kind means false, and so does a status outside 200 to
// 299. The total timeout keeps a service that answers very slowly from holding up the caller.
bool ollama_service_available(std::string_view base_url, double timeout) {
    try {
        http::HttpRequest request = service_request(trimmed_base(base_url) + "/api/version", timeout);
        request.timeouts.total = seconds(timeout);
        const http::HttpClient client;
        const http::HttpResponse response = client.fetch(request, MAX_SMALL_BODY_BYTES);
        return response.status >= 200 && response.status < 300;
    } catch (...) {
        return false;
    }
}

// The cheap PATH search comes first, so the network is asked only when the command is absent. True
// therefore does not prove that the service is running; check_available() establishes that.
bool ollama_is_available(const core::Environment& environment) {
    return ollama_command_available(environment) || ollama_service_available();
}

// For "cpu" asks for zero layers on the GPU. Other modes give an empty object rather than null,
// leaving the choice to the service and letting callers add keys.
GenerationOptions ollama_options_for_device(std::string_view device_mode) {
    if (device_mode == "cpu") return GenerationOptions{{"num_gpu", 0}};
    return GenerationOptions::object();
}

std::string summary_model_ollama_tag(std::string_view model_name) {
    return settings::summary_model_by_name(model_name).ollama_name;
}

OllamaService::OllamaService(std::string base_url, double timeout, OllamaServiceOptions options)
    : base_url_(trimmed_base(base_url)),
      timeout_(timeout),
      options_(options),
      http_(std::make_unique<http::HttpClient>()) {}

// Closing here stops a pull command that is still running, so it does not outlive the service
// object unnoticed.
OllamaService::~OllamaService() {
    close();
}

const core::Environment& OllamaService::environment() const {
    return options_.environment != nullptr ? *options_.environment : core::process_environment();
}

void OllamaService::throw_stopped() const {
    throw SummaryCancelledError();
}

bool OllamaService::offers(SummaryBackendOperation operation) const {
    return operation == SummaryBackendOperation::cancel_download;
}

// Goes through close(), so it cancels the whole service object and not just the download.
void OllamaService::cancel_download() {
    close();
}

// Marks the backend cancelled before looking at the pull slot, while command_pull fills the slot
// before it checks for cancellation. Whichever thread comes first, one of them sees the other:
// either the process is found here, or command_pull notices the cancellation itself. Reversing
// either order would let a new process slip through.
void OllamaService::close() {
    SummaryBackend::close();
    std::shared_ptr<core::ChildProcess> process;
    {
        std::lock_guard lock(resources_);
        // The copy keeps the process object alive if command_pull returns meanwhile, and lets the
        // stop below run without holding the lock.
        process = pull_process_;
    }
    // The streamed answer being read ends at its next cancellation poll (a tenth of a second).
    if (process && process->running()) {
        core::stop_in_background(process, std::chrono::milliseconds(0), options_.pull_stop_grace);
    }
}

// Returns the service's version or throws. A connection failure and a status of 400 or more both
// give the same advice to install and start Ollama; a reply without a usable version still counts
// as available and gives "unknown".
std::string OllamaService::check_available() {
    http::HttpRequest request = service_request(base_url_ + "/api/version", timeout_);
    request.check_cancelled = [this] { throw_if_cancelled(); };
    http::HttpResponse response;
    try {
        response = http_->fetch(request, MAX_SMALL_BODY_BYTES);
    } catch (const http::HttpError&) {
        // A cancelled request can also end as an HTTP error, so this test comes first; otherwise
        // the user's own stop would be reported as a service that does not answer.
        if (cancelled()) throw_stopped();
        throw std::runtime_error(unavailable_text());
    }
    if (response.status >= 400) throw std::runtime_error(unavailable_text());
    const nlohmann::ordered_json body = internal::parse_json_object_text(response.body);
    const std::optional<std::string> version = body.is_object() ? text_field(body, "version") : std::nullopt;
    return version && !version->empty() ? *version : std::string("unknown");
}

// Throws when the service is unavailable, but a failure to read the list itself gives an empty
// set. An empty result can thus mean "no models" or "list unreadable", and ensure_model then goes
// on to pull.
std::set<std::string> OllamaService::list_models() {
    check_available();
    std::set<std::string> names;
    try {
        http::HttpRequest request = service_request(base_url_ + "/api/tags", timeout_);
        request.check_cancelled = [this] { throw_if_cancelled(); };
        const http::HttpResponse response = http_->fetch(request, 16 * MAX_SMALL_BODY_BYTES);
        if (response.status >= 400) return names;
        // Malformed JSON throws here and ends in the warning below, before a name has been added.
        const nlohmann::ordered_json body = nlohmann::ordered_json::parse(response.body);
        const auto models = body.is_object() ? body.find("models") : body.end();
        if (!body.is_object() || models == body.end() || !models->is_array()) return names;
        for (const auto& model : *models) {
            if (!model.is_object()) continue;
            const auto name = model.find("name");
            if (name != model.end() && name->is_string()) names.insert(name->get<std::string>());
        }
    } catch (const SummaryCancelledError&) {
        // Has to precede the general handler, which would turn a cancellation into an empty list
        // and let the caller carry on.
        throw;
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::warn, std::string("Ollama model list unavailable: ") + error.what());
    }
    return names;
}

// Compares the whole tag exactly: a listed "x:latest" does not satisfy the tag "x".
bool OllamaService::has_model(const std::string& model_name) {
    return list_models().contains(summary_model_ollama_tag(model_name));
}

void OllamaService::ensure_model(const std::string& model_name, const SummaryProgressCallback& progress) {
    throw_if_cancelled();
    const settings::SummaryModelSpec& spec = settings::summary_model_by_name(model_name);
    // Uses the catalog's own name from here on, not the spelling the caller passed.
    if (has_model(spec.name)) {
        if (progress) {
            progress(SummaryProgress{.stage = "модель готова",
                                     .completed_units = 1,
                                     .total_units = 1,
                                     .percent = 100,
                                     .label = spec.label,
                                     .detail = "Модель уже есть локально в Ollama"});
        }
        return;
    }
    pull_model(spec.ollama_name, progress);
}

// Tries the HTTP download first and the command second, unless prefer_cli skips HTTP altogether. A
// cancellation does not lead to the second attempt.
void OllamaService::pull_model(const std::string& model_name, const SummaryProgressCallback& progress,
                               bool prefer_cli) {
    throw_if_cancelled();
    if (prefer_cli) {
        pull_model_cli(model_name, progress);
        return;
    }
    try {
        rest_pull(model_name, progress);
    } catch (const SummaryCancelledError&) {
        throw;
    } catch (const std::exception& error) {
        // A failure caused by cancelling must not start the command as a fallback.
        if (cancelled()) throw_stopped();
        // Without the command there is nothing to fall back on, so the original HTTP error is
        // passed on unchanged.
        if (!ollama_command_available(environment())) throw;
        core::log_quietly(spdlog::level::warn,
                          std::string("Ollama REST pull failed, trying CLI pull: ") + error.what());
        command_pull(model_name, progress, error.what());
    }
}

void OllamaService::pull_model_cli(const std::string& model_name, const SummaryProgressCallback& progress) {
    if (!ollama_command_available(environment())) {
        throw std::runtime_error("Команда `ollama` не найдена. Установите Ollama: " +
                                 std::string(OLLAMA_DOWNLOAD_URL));
    }
    command_pull(model_name, progress, "CLI выбран пользователем");
}

void OllamaService::rest_pull(const std::string& tag, const SummaryProgressCallback& progress) {
    // Asks for the version first, under the ordinary timeout, so that a stopped service is
    // reported with installation advice before the much more patient stream request starts.
    check_available();
    // A stream may stay silent while the service works, so the configured timeout is raised to the
    // floor when it is shorter: 5 seconds with a floor of 600 gives 600.
    http::HttpRequest request =
        service_request(base_url_ + "/api/pull", std::max(timeout_, options_.stream_timeout_floor));
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    // Invalid UTF-8 is replaced instead of making dump() throw, which is the library's default.
    request.body = nlohmann::ordered_json{{"name", tag}, {"stream", true}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.check_cancelled = [this] { throw_if_cancelled(); };

    stream_json_lines(request, "Не удалось скачать модель Ollama: ", [&](const nlohmann::ordered_json& item) {
        if (!progress || !item.is_object()) return;
        // The item is const, and operator[] on a const object requires the key to exist, hence the
        // contains() checks.
        const auto completed =
            item.contains("completed") ? core::int_or_none(item["completed"]) : std::nullopt;
        const auto total = item.contains("total") ? core::int_or_none(item["total"]) : std::nullopt;
        std::optional<long long> percent;
        // A status line without sizes, or with a total of 0, has no percentage; this also avoids
        // dividing by zero. 50 of 200 gives 25, and 210 of 200 gives 105, which is clamped to 100.
        if (completed && total && *total != 0) {
            const double share = static_cast<double>(*completed) / static_cast<double>(*total) * 100.0;
            if (const auto rounded = core::try_round_half_even(share))
                percent = std::clamp(*rounded, 0LL, 100LL);
        }
        progress(SummaryProgress{.stage = "скачивание модели",
                                 .completed_units = completed.value_or(0),
                                 .total_units = total,
                                 .percent = percent,
                                 .label = tag,
                                 .detail = text_field(item, "status").value_or("")});
    });
}

// The response head decides where the body goes: an error answer is collected in error_body, other
// answers are split into lines for on_item. Failures leave as std::runtime_error and a stop as a
// cancellation. Exceptions from on_item that no handler here matches pass through, and generate()
// depends on that to end a stream early.
void OllamaService::stream_json_lines(const http::HttpRequest& request, const std::string& failure,
                                      const std::function<void(const nlohmann::ordered_json&)>& on_item) {
    internal::LineSplitter lines(false, MAX_LINE_BYTES);
    const auto on_line = [&](std::string_view raw) {
        throw_if_cancelled();
        const std::string_view line = core::strip_blanks(raw);
        if (line.empty()) return;
        const nlohmann::ordered_json item = internal::parse_json_line(line);
        // The service can report a failure inside a stream that began successfully, so each line
        // is checked before on_item sees it.
        if (const auto error = internal::stream_error(item)) throw std::runtime_error(*error);
        on_item(item);
    };
    internal::ErrorBody error_body;
    try {
        http_->stream(
            request, [&](const http::HttpResponse& head) { return error_body.expect(head); },
            [&](std::string_view piece) {
                if (error_body.active())
                    error_body.add(piece);
                else
                    lines.feed(piece, on_line);
            });
        // Checked before finish(), which hands over a last line that had no line break; an error
        // answer has no such lines to deliver.
        if (error_body.active()) throw std::runtime_error(error_body.message(failure));
        lines.finish(on_line);
    } catch (const internal::ErrorBody::Full&) {
        // An error's words fit in the bound: the rest of a body that never ends is not read.
        throw std::runtime_error(error_body.message(failure));
    } catch (const std::length_error&) {
        // A line that never ends holds no answer a summary could use.
        throw std::runtime_error(failure + "строка потока длиннее " + std::to_string(MAX_LINE_BYTES / (1024 * 1024)) +
                                 " MB.");
    } catch (const http::HttpError& error) {
        if (cancelled()) throw_stopped();
        throw std::runtime_error(failure + error.what());
    }
}

// Runs `ollama pull` and follows its output line by line until it exits. fallback_reason is the
// earlier HTTP failure, kept so that the final message can name both causes.
void OllamaService::command_pull(const std::string& name, const SummaryProgressCallback& progress,
                                 const std::string& fallback_reason) {
    throw_if_cancelled();
    if (progress) {
        progress(SummaryProgress{.stage = "скачивание модели",
                                 .completed_units = 0,
                                 .label = name,
                                 .detail = "REST недоступен, пробую `ollama pull`"});
    }
    // Looked up again although the callers have checked: the program may have gone since, and its
    // full path is needed for the spawn.
    const auto program = ollama_program(environment());
    if (!program) {
        throw std::runtime_error("Команда `ollama` не найдена. Установите Ollama: " +
                                 std::string(OLLAMA_DOWNLOAD_URL));
    }
    core::SpawnOptions spawn;
    spawn.argv = {"ollama", "pull", name};
    spawn.executable = *program;
    spawn.stdout_mode = core::StreamMode::pipe;
    // Merging the two streams leaves one pipe to read, so the child cannot block on an unread
    // stderr, and its error text can become last_line.
    spawn.stderr_mode = core::StreamMode::same_as_stdout;
    // Gives the child the same PATH that was used to find the program.
    if (options_.environment != nullptr) {
        if (const auto path = options_.environment->get("PATH")) spawn.set_environment["PATH"] = *path;
    }
    auto process = std::make_shared<core::ChildProcess>(spawn);
    {
        std::lock_guard lock(resources_);
        pull_process_ = process;
    }
    // Whatever ends this call, the slot is cleared and a process still running is stopped.
    struct Unregister {
        OllamaService& service;
        std::shared_ptr<core::ChildProcess> process;
        ~Unregister() {
            {
                std::lock_guard lock(service.resources_);
                // Clears the slot only if it still holds this process, so a pull registered later
                // stays reachable for close().
                if (service.pull_process_ == process) service.pull_process_.reset();
            }
            if (process->running()) {
                core::stop_in_background(process, std::chrono::milliseconds(0),
                                         service.options_.pull_stop_grace);
            }
        }
    } unregister{*this, process};
    // Catches a close() that ran before the process was in the slot and so could not stop it.
    if (cancelled()) {
        close();
        throw_stopped();
    }

    std::string last_line;
    internal::LineSplitter lines(true);
    const auto on_line = [&](std::string_view raw) {
        throw_if_cancelled();
        const std::string_view line = core::strip_blanks(raw);
        if (line.empty()) return;
        last_line = std::string(line);
        if (progress) {
            progress(SummaryProgress{
                .stage = "скачивание модели", .completed_units = 0, .label = name, .detail = last_line});
        }
    };
    const int fd = process->stdout_pipe().get();
    char buffer[8192];
    while (true) {
        throw_if_cancelled();
        // revents need not be examined: a closed pipe also wakes poll(), and the read then returns
        // 0 and ends the loop.
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(PULL_READ_POLL.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), on_line);
    }
    // Delivers a last line without a line break, which may be the very error the message below
    // quotes.
    lines.finish(on_line);
    // The pipe can close before the process has exited, so the status is awaited in short steps
    // that still notice a cancellation.
    std::optional<core::ExitStatus> status;
    while (!(status = process->wait_for(PULL_READ_POLL))) throw_if_cancelled();
    // A process stopped by close() ends unsuccessfully; checking here first reports a cancellation
    // instead of a failed download.
    throw_if_cancelled();
    if (!status->success()) {
        std::string message = "Не удалось скачать модель Ollama через REST или `ollama pull`";
        if (!last_line.empty()) message += ": " + last_line;
        message += ". REST ошибка: " + fallback_reason;
        throw std::runtime_error(message);
    }
}

// Checks the service and the token budget, sends the prompt as a streamed request and gathers the
// pieces into one answer. The prompt size in the result is the local estimate made here, not a
// count from the service.
SummaryGenerationResult OllamaService::generate(const std::string& model_name, const std::string& prompt,
                                                const SummaryProgressCallback& progress,
                                                const GenerationOptions& options) {
    throw_if_cancelled();
    check_available();
    const std::string tag = summary_model_ollama_tag(model_name);
    const SummaryContextPolicy policy = _summary_context_policy_from_options(options);
    const int max_tokens = _summary_max_tokens(options, policy.extract.max_output_tokens);
    const long long prompt_tokens = conservative_summary_prompt_tokens(prompt);
    // Runs before anything is sent, so a prompt that does not fit the context is caught here and
    // not left to the service to cut.
    _validate_summary_context(prompt_tokens, max_tokens, policy.context_tokens, policy.safety_tokens);

    // Null or otherwise non-object options become an empty object, because erase() by key throws
    // on other JSON types.
    GenerationOptions passed = options.is_object() ? options : GenerationOptions::object();
    for (const char* key : {"response_schema", "max_tokens", "context_tokens", "safety_tokens"})
        passed.erase(key);
    // Set after the caller's options are copied, so these override a num_predict or num_ctx
    // already among them and match the numbers just checked.
    passed["num_predict"] = max_tokens;
    passed["num_ctx"] = policy.context_tokens;
    nlohmann::ordered_json body{{"model", tag},
                                {"prompt", prompt},
                                {"system", std::string(SUMMARY_SYSTEM_PROMPT)},
                                {"stream", true},
                                {"options", passed}};
    if (options.is_object()) {
        const auto schema = options.find("response_schema");
        // Only an object is passed on as the answer's format; without one the model writes free
        // text.
        if (schema != options.end() && schema->is_object()) body["format"] = *schema;
    }

    http::HttpRequest request =
        service_request(base_url_ + "/api/generate", std::max(timeout_, options_.stream_timeout_floor));
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.check_cancelled = [this] { throw_if_cancelled(); };

    std::string answer;
    std::optional<std::string> finish_reason;
    std::optional<long long> generated_tokens;
    // Tells a finished answer from a stream that merely ended: in the second case the text is
    // still returned, but without a finish reason or a generated token count.
    bool done = false;
    auto last_report = Clock::now();
    // Not derived from std::exception, so it passes the handlers of stream_json_lines and stops
    // the reading from inside the callback.
    struct EndOfAnswer {};
    const auto on_item = [&](const nlohmann::ordered_json& item) {
        if (!item.is_object()) return;
        // Appended before the "done" test, so text carried by the last line is kept.
        answer += text_field(item, "response").value_or("");
        if (answer.size() > MAX_ANSWER_BYTES) {
            throw std::runtime_error("Не удалось получить ответ Ollama: ответ длиннее 4 MB.");
        }
        if (progress && Clock::now() - last_report >= PROGRESS_INTERVAL) {
            last_report = Clock::now();
            // Counts characters, not bytes: "да" is 2 units although it takes 4 bytes. The length
            // of the answer is unknown, so no total or percentage is given.
            progress(
                SummaryProgress{.stage = "генерация",
                                .completed_units = static_cast<long long>(core::code_point_count(answer)),
                                .label = tag,
                                .detail = "LLM отвечает потоком"});
        }
        const auto done_flag = item.find("done");
        // Only the JSON value true ends the answer; the string "true" or the number 1 does not.
        if (done_flag != item.end() && done_flag->is_boolean() && done_flag->get<bool>()) {
            finish_reason = text_field(item, "done_reason");
            // An empty reason is treated like a missing one, first in favour of the other field
            // name and then of "stop".
            if (!finish_reason || finish_reason->empty()) finish_reason = text_field(item, "finish_reason");
            if (!finish_reason || finish_reason->empty()) finish_reason = "stop";
            generated_tokens =
                item.contains("eval_count") ? core::int_or_none(item["eval_count"]) : std::nullopt;
            done = true;
            throw EndOfAnswer{};
        }
    };
    try {
        stream_json_lines(request, "Не удалось получить ответ Ollama: ", on_item);
    } catch (const EndOfAnswer&) {
        // The line with "done" ends the answer; whatever follows is not read.
    }
    SummaryGenerationResult result;
    // Done on the whole answer, since a thinking block can be spread over many streamed pieces.
    result.text = _strip_thinking_blocks(answer);
    if (done) {
        result.finish_reason = finish_reason;
        result.generated_tokens = generated_tokens;
    }
    result.prompt_tokens = prompt_tokens;
    result.backend = std::string(SUMMARY_BACKEND_OLLAMA);
    result.model = tag;
    return result;
}

}  // namespace tindrel::summaries
