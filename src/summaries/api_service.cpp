/*
 * Sends a summary prompt to a chat completions service over HTTP and turns the answer into text, a
 * finish reason and a token count. Both generate and test_connection first run ensure_model, which
 * checks the key and the address without using the network, and then request, which makes the one
 * HTTP call. That order matters: request attaches the key without checking the address itself, so
 * a new caller must run ensure_model first. Transport, status and parsing failures become runtime
 * errors with a text for the user, while cancelling raises its own error type.
 */
#include "summaries/api_service.h"

#include <algorithm>
#include <cmath>

#include "core/http/http_client.h"
#include "core/lenient.h"
#include "core/text.h"
#include "summaries/context_budget.h"
#include "summaries/internal/streamed_json.h"
#include "summaries/output_checks.h"
#include "summaries/summary_constants.h"
#include "summaries/summary_errors.h"

namespace tindrel::summaries {

namespace {

namespace http = core::http;

// Bodies are read in pieces of this size, the cancelled flag tested before each.
constexpr std::size_t READ_PIECE_BYTES = 65536;
// A chat answer is a few kilobytes; a service that sends without end is refused at this size.
constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

// Rounds up, so a positive value does not become 0: 2.5 gives 2500 ms and 0.0002 gives 1 ms. Zero,
// negative and non-finite values also give 1 ms. The cap of 1.0e7 seconds keeps the product far
// inside the range of long long.
std::chrono::milliseconds seconds(double value) {
    if (!std::isfinite(value) || value <= 0) return std::chrono::milliseconds(1);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::min(value, 1.0e7) * 1000.0)));
}

std::string unavailable(const std::string& reason) {
    return "API недоступен: " + reason;
}

// The option's value as the caller gave it when it is present (a 0 is a value), else the default.
nlohmann::ordered_json option_value(const GenerationOptions& options, const char* key, double fallback) {
    if (!options.is_object()) return fallback;
    const auto found = options.find(key);
    // An explicit null counts as absent and takes the default.
    if (found == options.end() || found->is_null()) return fallback;
    return *found;
}

// Only the first provider is sent the schema itself. The three others are asked just for some JSON
// object, so their answers may still differ from the schema. For any other provider the null tells
// request to leave the field out.
nlohmann::ordered_json response_format(const std::string& provider, const nlohmann::ordered_json& schema) {
    if (provider == "openai") {
        return {{"type", "json_schema"},
                {"json_schema", {{"name", "grounded_summary_facts"}, {"strict", true}, {"schema", schema}}}};
    }
    if (provider == "deepseek" || provider == "xai" || provider == "openrouter")
        return {{"type", "json_object"}};
    return nullptr;
}

// A string comes back without quotes and null as an empty text; anything else becomes its JSON
// text, so the number 42 gives "42". Invalid UTF-8 is replaced, because dump would otherwise throw
// on it.
std::string text_of(const nlohmann::ordered_json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Builds the message from the status and adds the most specific detail the body offers: the
// error's message, then its type, then an error that is not an object, then the whole body. A
// status of 429 with {"error": {"message": "quota"}} gives the text about limits followed by ":
// quota".
std::string _summary_api_http_error_message(long status, const std::optional<std::string>& body) {
    std::optional<std::string> detail;
    if (body) {
        try {
            const std::string text = core::repair_utf8(*body);
            const nlohmann::ordered_json parsed = internal::parse_json_object_text(text);
            if (parsed.is_object() && parsed.contains("error")) {
                const nlohmann::ordered_json& error = parsed["error"];
                if (error.is_object()) {
                    // An empty or null message is passed over in favour of the type. If both are
                    // empty, detail stays unset and the whole body is used below.
                    const auto message = error.find("message");
                    const auto type = error.find("type");
                    if (message != error.end() && !text_of(*message).empty())
                        detail = text_of(*message);
                    else if (type != error.end() && !text_of(*type).empty())
                        detail = text_of(*type);
                } else if (!text_of(error).empty()) {
                    detail = text_of(error);
                }
            }
            // Reached only when the body was parsed, so an HTML error page is not copied into the
            // message.
            if (!detail) {
                const std::string whole(core::strip_blanks(text));
                if (!whole.empty()) detail = whole;
            }
        } catch (const std::exception&) {
            detail.reset();  // not JSON: no detail
        }
    }
    const std::string suffix = detail ? ": " + *detail : std::string();
    if (status == 401 || status == 403) return "ключ API неверный или нет доступа к модели" + suffix;
    if (status == 429) return "лимит API, баланс или частота запросов исчерпаны" + suffix;
    if (status >= 500 && status <= 599)
        return "API временно недоступен (" + std::to_string(status) + ")" + suffix;
    // Takes the statuses not handled above: 404 ends here, with its number as the only explanation
    // besides the detail.
    return "API вернул ошибку HTTP " + std::to_string(status) + suffix;
}

OpenAICompatibleSummaryService::OpenAICompatibleSummaryService(settings::SummaryApiProfile profile,
                                                               double timeout)
    : profile_(profile.normalized()), timeout_(timeout), http_(std::make_unique<http::HttpClient>()) {}

// Defined here because deleting the HttpClient through unique_ptr needs its complete type, which
// this source includes.
OpenAICompatibleSummaryService::~OpenAICompatibleSummaryService() = default;

bool OpenAICompatibleSummaryService::offers(SummaryBackendOperation operation) const {
    return operation == SummaryBackendOperation::summary_model_spec;
}

// The name is ignored: the profile given at construction fixes the model.
settings::SummaryModelSpec OpenAICompatibleSummaryService::summary_model_spec(
    const std::optional<std::string>& /*model_name*/) {
    return summary_api_model_spec(profile_);
}

// Makes no request, so passing means only that a key is present and may be sent to this address. A
// wrong key shows up later, as a 401 or 403 from request.
void OpenAICompatibleSummaryService::ensure_model(const std::string& /*model_name*/,
                                                  const SummaryProgressCallback& progress) {
    throw_if_cancelled();
    if (profile_.api_key.empty()) {
        throw std::runtime_error("Укажите API key для " +
                                 settings::summary_api_provider_by_id(profile_.provider).label +
                                 " в настройках.");
    }
    const std::string url = profile_.base_url + "/chat/completions";
    // Must test the same address that request builds, or the key could go to one that was not
    // checked.
    if (!http::may_send_token(url)) {
        throw std::runtime_error(
            "API key передаётся только по HTTPS (или по HTTP на этот компьютер); адрес " + profile_.base_url +
            " для него не подходит. Укажите адрес https:// в настройках.");
    }
    if (progress) {
        progress(SummaryProgress{.stage = "API готов",
                                 .completed_units = 1,
                                 .total_units = 1,
                                 .percent = 100,
                                 .label = profile_.display_label(),
                                 .detail = "ключ найден"});
    }
}

std::string OpenAICompatibleSummaryService::test_connection() {
    ensure_model(profile_.storage_model_name(), {});
    // Asks for at most 16 tokens without a schema, which keeps the test short while using the same
    // path as a real summary.
    const Answer answer = request("Ответь одним словом: ok", 16, 0.0, 1.0, nullptr);
    const std::string text(core::strip_blanks(answer.text));
    // Request throws on failure, so an answer left empty after stripping still proves the
    // connection works.
    return text.empty() ? std::string("ok") : text;
}

SummaryGenerationResult OpenAICompatibleSummaryService::generate(const std::string& /*model_name*/,
                                                                 const std::string& prompt,
                                                                 const SummaryProgressCallback& progress,
                                                                 const GenerationOptions& options) {
    throw_if_cancelled();
    // The empty callback keeps the "ready" progress out, so the first report of a generation is
    // the request below.
    ensure_model(profile_.storage_model_name(), {});
    if (progress) {
        progress(SummaryProgress{.stage = "API запрос",
                                 .completed_units = 0,
                                 .total_units = 1,
                                 .label = profile_.display_label(),
                                 .detail = profile_.model});
    }
    const SummaryContextPolicy policy = _summary_context_policy_from_options(options);
    const int max_tokens = _summary_max_tokens(options, policy.extract.max_output_tokens);
    const long long prompt_tokens = conservative_summary_prompt_tokens(prompt);
    // Comes before the request, so a prompt refused for its length is not sent.
    _validate_summary_context(prompt_tokens, max_tokens, policy.context_tokens, policy.safety_tokens);

    // Stays null unless the options hold an object; request then adds no response_format.
    nlohmann::ordered_json schema = nullptr;
    if (options.is_object()) {
        const auto found = options.find("response_schema");
        if (found != options.end() && found->is_object()) schema = *found;
    }
    // Both options travel as JSON values, so a caller's 0 is sent as 0 and not replaced by 0.2 or
    // 0.9.
    const Answer answer = request(prompt, max_tokens, option_value(options, "temperature", 0.2),
                                  option_value(options, "top_p", 0.9), schema);
    if (progress) {
        progress(SummaryProgress{.stage = "API ответ",
                                 .completed_units = 1,
                                 .total_units = 1,
                                 .percent = 100,
                                 .label = profile_.display_label(),
                                 .detail = answer.finish_reason});
    }
    SummaryGenerationResult result;
    result.text = answer.text;
    result.finish_reason = answer.finish_reason;
    result.generated_tokens = answer.generated_tokens;
    // This is the local estimate made before sending, not the service's own count, whereas
    // generated_tokens comes from the answer and may be unset.
    result.prompt_tokens = prompt_tokens;
    result.backend = std::string(SUMMARY_BACKEND_API);
    result.model = profile_.storage_model_name();
    return result;
}

OpenAICompatibleSummaryService::Answer OpenAICompatibleSummaryService::request(
    const std::string& prompt, int max_tokens, const nlohmann::ordered_json& temperature,
    const nlohmann::ordered_json& top_p, const nlohmann::ordered_json& schema) {
    nlohmann::ordered_json body{
        {"model", profile_.model},
        {"messages",
         nlohmann::ordered_json::array({{{"role", "system"}, {"content", std::string(SUMMARY_SYSTEM_PROMPT)}},
                                        {{"role", "user"}, {"content", prompt}}})},
        {"temperature", temperature},
        {"top_p", top_p},
        {"max_tokens", max_tokens}};
    if (schema.is_object()) {
        const nlohmann::ordered_json format = response_format(profile_.provider, schema);
        // The field is left out altogether when there is no format, not sent as null.
        if (!format.is_null()) body["response_format"] = format;
    }

    http::HttpRequest request;
    request.method = "POST";
    request.url = profile_.base_url + "/chat/completions";
    // A service on this machine is reached directly: a proxy would receive the transcripts.
    request.proxy =
        http::is_loopback_url(request.url) ? http::ProxyMode::direct : http::ProxyMode::environment;
    request.headers = {{"Content-Type", "application/json"}};
    request.bearer_token = profile_.api_key;
    // Ill-formed UTF-8 in the prompt is replaced here; the default handler would throw and lose
    // the whole request.
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.timeouts.connect = seconds(timeout_);
    request.timeouts.read = seconds(timeout_);
    request.check_cancelled = [this] { throw_if_cancelled(); };

    std::string received;
    internal::ErrorBody error_body;
    try {
        // The head decides where the body goes: once error_body is active, the pieces below are
        // collected as an error's detail and not as an answer.
        http_->stream(
            request, [&](const http::HttpResponse& head) { return error_body.expect(head); },
            [&](std::string_view piece) {
                while (!piece.empty()) {
                    throw_if_cancelled();
                    // A piece of 200000 bytes is taken as three parts of 65536 and one of 3392, so
                    // cancelling takes effect between parts even when the client delivers much at
                    // once.
                    const std::size_t take = std::min(piece.size(), READ_PIECE_BYTES);
                    if (error_body.active()) {
                        error_body.add(piece.substr(0, take));
                    } else {
                        // Tested before appending, so received does not grow past the limit; a
                        // body of exactly 16777216 bytes is still accepted.
                        if (received.size() + take > MAX_BODY_BYTES)
                            throw std::runtime_error(unavailable("ответ сервиса больше 16 MB."));
                        received.append(piece.substr(0, take));
                    }
                    piece.remove_prefix(take);
                }
            });
    } catch (const internal::ErrorBody::Full&) {
        // An error's detail fits in the bound: the rest of a body that never ends is not read.
    } catch (const http::HttpError& error) {
        // Stopping a transfer can surface as a transport error, so the flag is tested first and
        // the user's own cancellation is not reported as an unavailable service.
        if (cancelled()) throw SummaryCancelledError();
        if (error.kind() == http::HttpErrorKind::timeout)
            throw std::runtime_error(unavailable("таймаут запроса."));
        throw std::runtime_error(unavailable(error.what()));
    }
    // Catches a cancellation that arrived after the last piece, before an answer or a service
    // error is reported.
    throw_if_cancelled();
    // Raised only after the stream has ended, because the detail comes from the body and not from
    // the head.
    if (error_body.active())
        throw std::runtime_error(_summary_api_http_error_message(error_body.status(), error_body.text()));

    nlohmann::ordered_json parsed;
    try {
        parsed = internal::parse_json_object_text(received);
    } catch (const std::exception& error) {
        throw std::runtime_error(unavailable(error.what()));
    }
    const auto choices = parsed.is_object() ? parsed.find("choices") : parsed.end();
    if (!parsed.is_object() || choices == parsed.end() || !choices->is_array() || choices->empty()) {
        throw std::runtime_error("API вернул ответ без choices.");
    }
    // Only the first choice is used; further ones are ignored.
    const nlohmann::ordered_json& choice = choices->front();
    if (!choice.is_object()) throw std::runtime_error("API вернул некорректный choice.");

    std::string text;
    const auto message = choice.find("message");
    if (message != choice.end() && message->is_object()) {
        const auto content = message->find("content");
        if (content != message->end()) text = text_of(*content);
    }
    // Falls back to the choice's plain text field when the message content is missing, null or
    // empty: {"message": {"content": null}, "text": "abc"} gives "abc".
    if (text.empty()) {
        const auto plain = choice.find("text");
        if (plain != choice.end()) text = text_of(*plain);
    }
    Answer answer;
    // Applied after the fallback, so it covers both sources. The result may be empty, which is not
    // treated as an error here.
    answer.text = _strip_thinking_blocks(text);
    const auto finish = choice.find("finish_reason");
    // A missing, null or empty reason counts as a normal end; any other value is passed on as the
    // service gave it.
    answer.finish_reason = finish != choice.end() && !text_of(*finish).empty() ? text_of(*finish) : "stop";
    const auto usage = parsed.find("usage");
    if (usage != parsed.end() && usage->is_object()) {
        const auto completion = usage->find("completion_tokens");
        const auto output = usage->find("output_tokens");
        // The first name is preferred, and the second is read only when it is absent or null, so a
        // completion_tokens of 0 is kept as a count.
        if (completion != usage->end() && !completion->is_null())
            answer.generated_tokens = core::int_or_none(*completion);
        else if (output != usage->end())
            answer.generated_tokens = core::int_or_none(*output);
    }
    return answer;
}

}  // namespace tindrel::summaries
