/*
 * Serves one loaded language model to a parent process that sends JSON commands and receives JSON
 * events. serve_model prepares the runtime, loads the model, with a second try on the CPU where
 * allowed, and hands the session to a ModelServer, which answers one command at a time. During an
 * answer the session's hooks keep reading the same channel, so a stop takes effect at once and
 * other commands queue up. Generated pieces run through the AnswerStream into the ChunkPacer and
 * from there to the parent. A lack of memory ends the service, while another failed command is
 * reported and the loop goes on.
 */
#include "summaries/model_worker.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "core/errors.h"
#include "core/lenient.h"
#include "core/llama_guard.h"
#include "core/logging.h"
#include "core/text.h"
#include "settings/summary_catalog.h"
#include "summaries/context_budget.h"
#include "summaries/internal/answer_stream.h"
#include "summaries/internal/chunk_pacer.h"
#include "summaries/internal/schema_grammar.h"
#include "summaries/model_worker_protocol.h"

namespace tindrel::summaries {

namespace {

using core::worker::JobContext;
using core::worker::Message;
using Clock = std::chrono::steady_clock;

// Searched for in case-folded text, so an entry must be in lower case to match.
constexpr std::array<std::string_view, 9> OUT_OF_MEMORY_MARKERS{"out of memory",
                                                                "memoryerror",
                                                                "cannot allocate memory",
                                                                "failed to allocate",
                                                                "bad_alloc",
                                                                "cuda_error_out_of_memory",
                                                                "cublas_status_alloc_failed",
                                                                "not enough memory",
                                                                "нехватка памяти"};
// A long prompt tells the parent it is alive at most this often (the parent stops a process that
// is silent for its response time-out).
constexpr std::chrono::seconds PROMPT_PROGRESS_INTERVAL{5};
// The longest single wait for a command; when it runs out, next_command simply waits again.
constexpr std::chrono::milliseconds COMMAND_WAIT{1000};
// An answer's text goes to the parent at most this often (its first chunk at once).
constexpr std::chrono::milliseconds CHUNK_INTERVAL{100};

// A missing key and a null both give the fallback, and a value of another type is rendered as
// JSON, so 12 becomes "12". The replace handler matters: by default dump throws on malformed
// UTF-8.
std::string text_of(const Message& message, const char* key, std::string fallback = {}) {
    const auto found = message.find(key);
    if (found == message.end() || found->is_null()) return fallback;
    if (found->is_string()) return found->get<std::string>();
    return found->dump(-1, ' ', false, Message::error_handler_t::replace);
}

// Passed back just as it came, of whatever JSON type, or null when absent, so that the parent can
// match a reply to its command.
Message id_of(const Message& command) {
    const auto found = command.find("id");
    return found == command.end() ? Message() : *found;
}

// A number written as a string, such as "0.5", is not converted and gives the fallback.
double number_of(const Message& command, const char* key, double fallback) {
    const auto found = command.find(key);
    if (found == command.end() || !found->is_number()) return fallback;
    return found->get<double>();
}

long long whole_of(const Message& command, const char* key, long long fallback) {
    const auto found = command.find(key);
    if (found == command.end()) return fallback;
    return core::int_or_none(*found).value_or(fallback);
}

// No key or a null means the default stop texts, but an empty array is a choice of its own and
// gives none. A single bare value counts as a list of one.
std::vector<std::string> stop_texts_of(const Message& command) {
    const auto found = command.find("stop");
    std::vector<std::string> stops;
    if (found == command.end() || found->is_null()) {
        for (const auto stop : SUMMARY_DEFAULT_STOP_TEXTS) stops.emplace_back(stop);
        return stops;
    }
    const auto as_text = [](const Message& value) {
        return value.is_string() ? value.get<std::string>()
                                 : value.dump(-1, ' ', false, Message::error_handler_t::replace);
    };
    if (found->is_array()) {
        for (const auto& item : *found) stops.push_back(as_text(item));
    } else {
        stops.push_back(as_text(*found));
    }
    return stops;
}

// The command loop of one loaded model.
class ModelServer {
public:
    // Both are held by reference and must outlive the server; serve_model keeps the session in a
    // local pointer while serve() runs.
    ModelServer(JobContext& context, ModelSession& session) : context_(context), session_(session) {}

    // Serves commands until "stop", the end of the channel or a lack of memory.
    void serve() {
        while (true) {
            std::optional<Message> command = next_command();
            if (!command) return;
            const std::string type = text_of(*command, "type");
            if (type == model_command::STOP) return;
            // A command of another type, or without one, is passed over without a reply.
            if (type != model_command::GENERATE && type != model_command::COUNT_TOKENS) continue;
            try {
                if (type == model_command::COUNT_TOKENS)
                    count(*command);
                else
                    generate(*command);
            } catch (const core::CancelledError&) {
                return;  // told to stop in the middle of an answer
            } catch (...) {
                // The pointer keeps the exception's type for the memory test, which checks types
                // before it searches the text.
                const std::exception_ptr error = std::current_exception();
                const std::string message = core::classify_current_exception().message;
                // This ends the loop, so the session is not used again after a lack of memory.
                // Other errors are answered with the command's id, and the next command is served.
                if (_is_summary_out_of_memory_error(error)) {
                    context_.emit(Message{{"type", model_event::OOM},
                                          {"id", id_of(*command)},
                                          {"stage", "generation"},
                                          {"message", message}});
                    return;
                }
                context_.emit(
                    Message{{"type", model_event::ERROR}, {"id", id_of(*command)}, {"message", message}});
            }
            // should_abort has already taken the "stop" off the channel. If the answer then ended
            // in some way other than CancelledError, the loop would wait for a command that had
            // been consumed.
            if (stop_requested_) return;
        }
    }

private:
    // The next command: one set aside during an answer first, else one from the parent; absent
    // once the parent has ended the channel or said that no more will come.
    std::optional<Message> next_command() {
        // These came in before anything still in the channel, so serving them first keeps the
        // order of arrival.
        if (!pending_.empty()) {
            Message command = std::move(pending_.front());
            pending_.pop_front();
            return command;
        }
        while (true) {
            JobContext::Input input;
            try {
                input = context_.next_input(COMMAND_WAIT);
            } catch (const core::CancelledError&) {
                return std::nullopt;
            }
            if (input.status == JobContext::InputStatus::ended) return std::nullopt;
            // An expired wait, or a value that is not an object, goes round the loop again.
            if (input.status == JobContext::InputStatus::received && input.value.is_object())
                return input.value;
        }
    }

    // Between tokens: the channel's end abandons the answer, and so does a "stop" the parent sent
    // meanwhile; other commands wait for their turn.
    bool should_abort() {
        if (context_.cancelled()) return true;
        // Reads without waiting until the channel has nothing more to give, so a "stop" behind
        // several other commands is found in the same call.
        while (true) {
            JobContext::Input input;
            try {
                input = context_.next_input(std::chrono::milliseconds(0));
            } catch (const core::CancelledError&) {
                return true;
            }
            // The end of the input also lands here and does not abandon the answer: what was asked
            // for is still finished.
            if (input.status != JobContext::InputStatus::received) return false;
            if (input.value.is_object() && text_of(input.value, "type") == model_command::STOP) {
                stop_requested_ = true;
                return true;
            }
            // Values that are not objects are queued too; serve() finds no type in them and moves
            // on.
            pending_.push_back(std::move(input.value));
        }
    }

    // Goes through the same prepare() as generate, so the count agrees with the prompt_tokens an
    // answer to this prompt reports.
    void count(const Message& command) {
        const PreparedPrompt prompt = session_.prepare(text_of(command, "prompt"));
        context_.emit(Message{{"type", model_event::TOKEN_COUNT},
                              {"id", id_of(command)},
                              {"prompt_tokens", prompt.tokens.size()}});
    }

    // Tokens, context and output limit are settled before any decoding. An exception from these
    // checks reaches serve(), which reports it before a chunk of this answer has been sent.
    void generate(const Message& command) {
        const std::string text = text_of(command, "prompt");
        const PreparedPrompt prompt = session_.prepare(text);
        const auto context_value = command.find("context_tokens");
        const SummaryContextPolicy policy =
            summary_context_policy(context_value == command.end() || context_value->is_null()
                                       ? nlohmann::json(session_.context_size())
                                       : nlohmann::json(*context_value));
        // The session's context was fixed when the model was loaded, so a command cannot change
        // it. The comparison uses the normalised value, and a command without one takes the
        // session's own size.
        if (policy.context_tokens != session_.context_size()) {
            throw std::runtime_error("LLM worker запущен с другим размером контекста.");
        }
        const int max_tokens = _summary_max_tokens(command, policy.extract.max_output_tokens);
        const long long prompt_tokens = static_cast<long long>(prompt.tokens.size());
        _validate_summary_context(prompt_tokens, max_tokens, policy.context_tokens, policy.safety_tokens);

        SamplingRequest sampling;
        sampling.max_tokens = max_tokens;
        sampling.temperature = number_of(command, "temperature", 0.2);
        sampling.top_p = number_of(command, "top_p", 0.9);
        sampling.repeat_penalty = number_of(command, "repeat_penalty", 1.15);
        // Clamped while still a long long, so that the cast to int cannot change the value.
        sampling.top_k =
            static_cast<int>(std::clamp<long long>(whole_of(command, "top_k", 40), 0, 1'000'000));
        // The cast works modulo 2^32, so a seed of -1 becomes 4294967295.
        sampling.seed = static_cast<std::uint32_t>(whole_of(command, "seed", 0));
        const auto schema = command.find("response_schema");
        // Without a schema object the grammar stays absent and the answer is unconstrained.
        if (schema != command.end() && schema->is_object())
            sampling.grammar = internal::json_schema_to_gbnf(*schema);

        const Message id = id_of(command);
        // Declared before `answer`, whose callback feeds it, and before the hooks, which use both.
        // They capture these locals by reference, so the session must not keep the hooks after
        // generate() returns.
        internal::ChunkPacer chunks(CHUNK_INTERVAL, [&](const std::string& chunk) {
            context_.emit(Message{{"type", model_event::CHUNK}, {"id", id}, {"text", chunk}});
        });
        internal::AnswerStream answer(stop_texts_of(command),
                                      [&](const std::string& chunk) { chunks.add(chunk); });
        auto last_progress = Clock::now();
        GenerationHooks hooks;
        hooks.prompt_progress = [&](std::size_t done, std::size_t total) {
            // The clock starts just before generation, so a prompt decoded within five seconds
            // sends no progress, and reaching the total is not reported either.
            if (done >= total || Clock::now() - last_progress < PROMPT_PROGRESS_INTERVAL) return;
            last_progress = Clock::now();
            context_.emit(Message{{"type", model_event::PROGRESS},
                                  {"stage", "генерация"},
                                  {"detail", "обработка промпта"},
                                  {"completed", done},
                                  {"total", total}});
        };
        hooks.on_piece = [&](std::string_view piece) { return answer.add(piece); };
        hooks.should_abort = [&] { return should_abort(); };
        const GenerationEnd end = session_.generate(prompt, sampling, hooks);
        // The order matters: finish() may still hand text to the pacer, flush() then sends what
        // waits there, and the closing event comes last, so that the parent has the whole text
        // when it arrives.
        answer.finish();
        chunks.flush();
        context_.emit(Message{{"type", model_event::DONE},
                              {"id", id},
                              {"finish_reason", end.finish_reason},
                              {"generated_tokens", end.generated_tokens},
                              {"prompt_tokens", prompt_tokens}});
    }

    JobContext& context_;
    ModelSession& session_;
    // Filled by should_abort during an answer and emptied by next_command between answers.
    std::deque<Message> pending_;
    bool stop_requested_ = false;
};

// A record that is not an object or names no model file is refused. Other fields have defaults,
// and the whole numbers are clamped before they are narrowed to int. The batch size is not read
// and keeps the struct's default.
ModelLoadRequest load_request(const Message& record) {
    if (!record.is_object())
        throw std::invalid_argument("the model process's start-up record is not an object");
    ModelLoadRequest request;
    request.model_path = text_of(record, "model_path");
    if (request.model_path.empty()) throw std::invalid_argument("the start-up record names no model file");
    const auto n_ctx = record.find("n_ctx");
    // Normalised like the context of a later command, since generate() compares that one with the
    // session's size.
    request.n_ctx = settings::normalize_summary_context_tokens(n_ctx == record.end() || n_ctx->is_null()
                                                                   ? nlohmann::json(SUMMARY_CONTEXT_TOKENS)
                                                                   : nlohmann::json(*n_ctx));
    // The lower bound is -1 because that value asks for all layers; -5 becomes -1 as well.
    request.n_gpu_layers =
        static_cast<int>(std::clamp<long long>(whole_of(record, "n_gpu_layers", 0), -1, 100000));
    request.device_mode = text_of(record, "device_mode", "cpu");
    const auto index = record.find("device_index");
    if (index != record.end() && !index->is_null()) {
        // An index that cannot be read leaves the device unset, whereas a negative one becomes 0.
        if (const auto value = core::int_or_none(*index))
            request.device_index = static_cast<int>(std::clamp<long long>(*value, 0, 1024));
    }
    request.threads = static_cast<int>(std::clamp<long long>(whole_of(record, "n_threads", 0), 0, 1024));
    return request;
}

// The id is null because a start-up failure belongs to no command; the stage tells the parent when
// it happened.
void emit_startup_failure(JobContext& context, const std::exception_ptr& error) {
    std::string message;
    try {
        // Rethrown because classify_current_exception works on the exception being handled.
        std::rethrow_exception(error);
    } catch (...) {
        message = core::classify_current_exception().message;
    }
    const bool oom = _is_summary_out_of_memory_error(error);
    context.emit(Message{{"type", oom ? model_event::OOM : model_event::ERROR},
                         {"id", nullptr},
                         {"stage", MODEL_STARTUP_STAGE},
                         {"message", message}});
}

// Each return gives the same empty object: the parent learns of success or failure from the events
// and not from the result.
core::worker::Parcel serve_model(const Message& record, JobContext& context, const ModelLoader& loader) {
    // Comes first, so that the preference is in place before the model takes its memory.
    _prefer_summary_worker_as_oom_victim();
    std::unique_ptr<ModelSession> session;
    try {
        // Inside the try, so that a failure while preparing the runtime is reported as a start-up
        // failure, like a bad record or a failed load.
        core::install_llama_diskcache_guard();
        start_llama_runtime();
        ModelLoadRequest request = load_request(record);
        context.emit(Message{{"type", model_event::PROGRESS},
                             {"stage", "загрузка модели"},
                             {"detail", std::filesystem::path(request.model_path).filename().string()}});
        const auto fallback = record.find("allow_cpu_fallback");
        // Permission must be a JSON true; a missing key, a 1 or the string "true" all count as no.
        const bool allow_cpu_fallback =
            fallback != record.end() && fallback->is_boolean() && fallback->get<bool>();
        try {
            session = loader(request);
        } catch (const std::exception& error) {
            // Tested before the fallback: a GPU load that ran out of memory is reported and ends
            // the job, without a second try on the CPU.
            if (_is_summary_out_of_memory_error(error)) {
                context.emit(Message{{"type", model_event::OOM},
                                     {"id", nullptr},
                                     {"stage", "model_load"},
                                     {"message", error.what()}});
                return Message::object();
            }
            // Rethrown to the outer handler, which reports it. With no layers on the GPU a second
            // try would only repeat the same CPU load.
            if (request.n_gpu_layers == 0 || !allow_cpu_fallback) throw;
            context.emit(Message{{"type", model_event::PROGRESS},
                                 {"stage", "fallback CPU"},
                                 {"detail", std::string("CUDA не загрузилась: ") + error.what()}});
            // All three change together, so that nothing in the request still points to the GPU.
            // If this load fails too, the outer handler reports it.
            request.n_gpu_layers = 0;
            request.device_mode = "cpu";
            request.device_index.reset();
            session = loader(request);
        }
        context.emit(Message{{"type", model_event::PROGRESS},
                             {"stage", "модель готова"},
                             {"percent", 100},
                             {"detail", "Встроенная LLM загружена"}});
    } catch (...) {
        emit_startup_failure(context, std::current_exception());
        return Message::object();
    }
    // Outside the try, because serve() reports the failures of its commands itself, and they must
    // not be labelled as start-up failures.
    ModelServer(context, *session).serve();
    return Message::object();
}

}  // namespace

void register_model_worker_jobs(core::worker::JobRegistry& registry) {
    registry.add(MODEL_WORKER_JOB, model_worker_job(load_llama_model));
}

core::worker::JobFunction model_worker_job(ModelLoader loader) {
    // The loader is moved into the closure, so the job owns it and stays valid after this function
    // returns.
    return [loader = std::move(loader)](const Message& args, JobContext& context) -> core::worker::Parcel {
        return serve_model(args, context, loader);
    };
}

// Folding comes first, so "Failed to allocate buffer" matches the marker "failed to allocate".
bool _is_summary_out_of_memory_error(std::string_view text) {
    const std::string folded = core::case_fold(text);
    for (const auto marker : OUT_OF_MEMORY_MARKERS) {
        if (folded.find(marker) != std::string::npos) return true;
    }
    return false;
}

// Types and codes are tested before the text, since the wording of what() depends on the library
// and the system's language.
bool _is_summary_out_of_memory_error(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return true;
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code code = system->code();
        // Compared as a portable condition, so it holds for the generic category's code and for
        // system codes that map to it.
        if (code == std::errc::not_enough_memory) return true;
#ifdef _WIN32
        // The number alone is not enough: the same value can mean something else in another
        // category.
        if (code.category() == std::system_category()) {
            for (const int windows_code : SUMMARY_OUT_OF_MEMORY_WINDOWS_CODES) {
                if (code.value() == windows_code) return true;
            }
        }
#endif
    }
    return _is_summary_out_of_memory_error(std::string_view(error.what()));
}

// The type behind the pointer can be reached by rethrowing it. A null pointer counts as no, and so
// does an object not derived from std::exception, which has no text to search.
bool _is_summary_out_of_memory_error(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return _is_summary_out_of_memory_error(e);
    } catch (...) {
        return false;
    }
}

// On Linux a higher score makes the kernel more likely to end this process, instead of another
// such as the parent, when memory runs out. The scale runs from -1000 to 1000.
void _prefer_summary_worker_as_oom_victim() {
    try {
        const std::filesystem::path score("/proc/self/oom_score_adj");
        std::error_code error;
        // Systems without this file leave here, and a failed check counts as absent.
        if (!std::filesystem::exists(score, error)) return;
        std::ofstream out(score);
        out << "500";
    } catch (...) {
        // Only a preference; the process serves without it.
    }
}

}  // namespace tindrel::summaries
