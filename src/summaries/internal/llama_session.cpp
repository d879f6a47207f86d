// The model process's llama.cpp runtime: the one place of the program that includes llama.h.
//
// Prompts are tokenised so that special tokens come only from the program's own scaffold: the
// model's chat format is rendered (by llama.cpp's built-in formats, never a template engine) with
// marker texts in place of the two messages, the scaffold's control tokens are found, and every
// stretch of text between them (scaffold text and message text alike) is tokenised with special
// tokens left unparsed. That is exactly the tokenisation of the whole rendered text with special
// tokens parsed, except that a "<|im_end|>" written inside a transcript stays text.

#include <ggml-backend.h>
#include <llama.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "core/llama_guard.h"
#include "core/logging.h"
#include "core/text.h"
#include "summaries/context_budget.h"
#include "summaries/model_session.h"
#include "summaries/summary_constants.h"

namespace tindrel::summaries {

namespace {

constexpr std::string_view SYSTEM_MARKER = "@@TINDREL-SYSTEM-PROMPT@@";
constexpr std::string_view USER_MARKER = "@@TINDREL-USER-PROMPT@@";
constexpr std::size_t KEPT_ERROR_LINES = 6;
constexpr int PENALTY_LAST_N = 64;

// llama.cpp reports a failed load only by a null handle and its log: the last warning and error
// lines are kept for the message (and for telling a lack of memory from other failures).
struct LlamaLog {
    // Guards the other fields; keep_line() expects its caller to hold it.
    std::mutex mutex;
    std::deque<std::string> recent;
    // Text since the last line end, as llama.cpp may log one line in several calls.
    std::string partial;
    int partial_level = GGML_LOG_LEVEL_INFO;
};

// One log for the whole process, built at first use, because the llama.cpp callback is global and
// not tied to a session.
LlamaLog& llama_log() {
    static LlamaLog log;
    return log;
}

// Each line that is not blank reaches the program's log, but only warnings and errors are kept for
// failure messages; the oldest goes when a seventh arrives.
void keep_line(LlamaLog& log, int level, std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;
    const auto logger = core::get_logger();
    if (level == GGML_LOG_LEVEL_ERROR)
        logger->error("llama.cpp: {}", line);
    else if (level == GGML_LOG_LEVEL_WARN)
        logger->warn("llama.cpp: {}", line);
    else
        logger->debug("llama.cpp: {}", line);
    if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) {
        log.recent.push_back(std::move(line));
        while (log.recent.size() > KEPT_ERROR_LINES) log.recent.pop_front();
    }
}

void on_llama_log(ggml_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    try {
        LlamaLog& log = llama_log();
        std::lock_guard lock(log.mutex);
        // A continuation has no severity of its own and keeps that of the text it continues.
        if (level != GGML_LOG_LEVEL_CONT) log.partial_level = level;
        log.partial += text;
        std::size_t newline;
        // "load" followed by "ed\n" is kept as the one line "loaded"; what comes after the last
        // line end waits in partial.
        while ((newline = log.partial.find('\n')) != std::string::npos) {
            keep_line(log, log.partial_level, log.partial.substr(0, newline));
            log.partial.erase(0, newline + 1);
        }
    } catch (...) {
        // A log line is never worth a failure inside llama.cpp.
    }
}

// Called before an operation that may fail, so that the message made afterwards does not quote
// lines of an earlier one.
void forget_recent_errors() {
    LlamaLog& log = llama_log();
    std::lock_guard lock(log.mutex);
    log.recent.clear();
}

std::string recent_errors() {
    LlamaLog& log = llama_log();
    std::lock_guard lock(log.mutex);
    // A last message without a line end would otherwise be missing from the reason.
    if (!log.partial.empty()) {
        keep_line(log, log.partial_level, log.partial);
        log.partial.clear();
    }
    std::string text;
    for (const auto& line : log.recent) text += (text.empty() ? "" : "; ") + line;
    return text;
}

// The three deleters let unique_ptr release llama.cpp handles, also when the session's constructor
// throws halfway.
struct ModelFree {
    void operator()(llama_model* model) const { llama_model_free(model); }
};
struct ContextFree {
    void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerFree {
    void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

int default_threads() {
    // hardware_concurrency() may return 0, which the clamp turns into 1 thread; 12 gives 6, and 64
    // is held at 16.
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(hardware / 2), 1, 16);
}

// One loaded model with one context. prepare() turns a prompt into tokens without touching the
// context, and generate() clears the context before it evaluates them, so answers do not build on
// each other. Both use the context or vocabulary handles that the constructor sets up.
class LlamaSession : public ModelSession {
public:
    // At least 1: with a batch of 0 the slices in generate() would be empty and its prompt loop
    // would never end.
    explicit LlamaSession(const ModelLoadRequest& request) : batch_(std::max(1, request.batch)) {
        // Only the file name goes into error messages, not the whole path.
        const std::string file = std::filesystem::path(request.model_path).filename().string();
        forget_recent_errors();
        llama_model_params model_params = llama_model_default_params();
        model_params.n_gpu_layers = request.n_gpu_layers;
        if (request.device_mode == "cuda") {
            // The whole model on the one chosen device.
            model_params.main_gpu = request.device_index.value_or(0);
            model_params.split_mode = LLAMA_SPLIT_MODE_NONE;
        }
        model_.reset(llama_model_load_from_file(request.model_path.c_str(), model_params));
        if (!model_) throw ModelLoadError(load_failure(file));
        vocab_ = llama_model_get_vocab(model_.get());

        llama_context_params context_params = llama_context_default_params();
        context_params.n_ctx = static_cast<std::uint32_t>(request.n_ctx);
        context_params.n_batch = static_cast<std::uint32_t>(batch_);
        // The same as n_batch, so a slice handed to llama_decode() is computed in one go and not
        // divided again.
        context_params.n_ubatch = static_cast<std::uint32_t>(batch_);
        context_params.n_seq_max = 1;
        const int threads = request.threads > 0 ? request.threads : default_threads();
        context_params.n_threads = threads;
        context_params.n_threads_batch = threads;
        context_.reset(llama_init_from_model(model_.get(), context_params));
        if (!context_) throw ModelLoadError(load_failure(file));

        // A null name asks for the model's default template. A blank or absent one leaves
        // template_ unset, which leads to raw prompting.
        const char* chat_template = llama_model_chat_template(model_.get(), nullptr);
        if (chat_template != nullptr && !core::strip_blanks(chat_template).empty()) template_ = chat_template;
    }

    // Read back from the context, since llama.cpp may settle on another size than the one
    // requested; a request of 0 takes the model's own.
    int context_size() const override { return static_cast<int>(llama_n_ctx(context_.get())); }

    PreparedPrompt prepare(std::string_view prompt) override {
        PreparedPrompt prepared;
        // The scaffold is worked out anew for each prompt; chat_template records which of the two
        // ways was taken.
        if (const auto pieces = scaffold()) {
            prepared.tokens = chat_tokens(*pieces, prompt);
            prepared.chat_template = true;
        } else {
            // Raw prompts too are tokenised with special tokens unparsed, so the only control
            // token they get is the one add_bos() may put in front.
            prepared.tokens = tokenize(_raw_instruction_prompt(prompt), false);
            add_bos(prepared.tokens);
        }
        return prepared;
    }

    // Shows the prompt as text, with the messages put where the markers stood. generate() works
    // from the tokens of prepare(), and tokenising this text with special tokens parsed could
    // differ from them.
    std::string rendered_prompt(std::string_view prompt) override {
        const auto pieces = scaffold();
        if (!pieces) return _raw_instruction_prompt(prompt);
        const std::string_view system = SUMMARY_SYSTEM_PROMPT;
        const bool system_first = pieces->system_first;
        return pieces->parts[0] + std::string(system_first ? system : prompt) + pieces->parts[1] +
               std::string(system_first ? prompt : system) + pieces->parts[2];
    }

    GenerationEnd generate(const PreparedPrompt& prompt, const SamplingRequest& sampling,
                           const GenerationHooks& hooks) override {
        // An unset hook counts as "go on".
        const auto aborted = [&] { return hooks.should_abort && hooks.should_abort(); };
        // Without this the tokens of the previous answer would stay in the context, take up its
        // room and influence the new one.
        llama_memory_clear(llama_get_memory(context_.get()), true);
        const std::size_t total = prompt.tokens.size();
        if (total == 0) throw std::runtime_error("пустой промпт");
        // The whole answer is reserved in advance, so generation cannot run out of context midway:
        // 7500 prompt tokens and 1000 for the answer are refused at a size of 8192. The sum is
        // made in long long so that it cannot overflow an int.
        if (static_cast<long long>(total) + sampling.max_tokens > context_size()) {
            throw std::runtime_error(std::string("Промпт не помещается в контекст модели"));
        }
        // A copy, because llama_batch_get_one() wants a pointer to tokens that are not const.
        std::vector<llama_token> tokens(prompt.tokens.begin(), prompt.tokens.end());
        // A prompt longer than the batch goes in slices: one larger call crashed the process.
        for (std::size_t done = 0; done < total;) {
            if (aborted()) throw core::CancelledError();
            // With a batch of 512, a prompt of 1200 tokens goes as 512, 512 and 176. Cancelling is
            // checked before each slice, so it waits for one slice at most.
            const std::size_t slice = std::min<std::size_t>(static_cast<std::size_t>(batch_), total - done);
            decode(tokens.data() + done, slice);
            done += slice;
            if (hooks.prompt_progress) hooks.prompt_progress(done, total);
        }

        // New for each call, so the repeat penalty sees the tokens of this answer only; the
        // prompt's tokens are never accepted into the chain.
        const SamplerPtr chain = sampler_chain(sampling);
        SamplerPtr grammar;
        if (sampling.grammar) {
            forget_recent_errors();
            // "root" is the rule where the grammar starts. A grammar that does not parse gives
            // null, and the reason is found only in the log, which is why that was cleared just
            // before.
            grammar.reset(llama_sampler_init_grammar(vocab_, sampling.grammar->c_str(), "root"));
            if (!grammar)
                throw std::runtime_error("схема ответа не стала грамматикой llama.cpp: " + recent_errors());
        }
        const int n_vocab = llama_vocab_n_tokens(vocab_);
        // One entry for each vocabulary token, allocated once and refilled for each choice.
        std::vector<llama_token_data> candidates(static_cast<std::size_t>(n_vocab));

        // "length" stands unless an end token or the piece hook stops the loop first.
        GenerationEnd end{.finish_reason = "length", .generated_tokens = 0};
        while (end.generated_tokens < sampling.max_tokens) {
            if (aborted()) throw core::CancelledError();
            llama_token token = sample(chain.get(), grammar.get(), candidates);
            // Checked before the token is accepted or counted, so the end token is neither in the
            // count nor sent to the hook.
            if (llama_vocab_is_eog(vocab_, token)) {
                end.finish_reason = "stop";
                break;
            }
            // Accepting moves the samplers' state on: the penalties remember the token and the
            // grammar advances past it. The grammar is not part of the chain and has to be told
            // separately.
            llama_sampler_accept(chain.get(), token);
            if (grammar) llama_sampler_accept(grammar.get(), token);
            ++end.generated_tokens;
            // A false result ends the answer as a normal stop; the token that caused it is already
            // counted.
            if (hooks.on_piece && !hooks.on_piece(piece_of(token))) {
                end.finish_reason = "stop";
                break;
            }
            // The last token need not be evaluated, as nothing will be chosen from its logits.
            if (end.generated_tokens >= sampling.max_tokens) break;
            decode(&token, 1);
        }
        return end;
    }

private:
    struct Scaffold {
        std::string parts[3];  // before, between and after the two messages
        bool system_first = true;
    };

    // The chat format around the two messages, or absent (raw prompting) without a format llama.cpp
    // knows or when a marker is missing or repeated.
    std::optional<Scaffold> scaffold() {
        if (!template_) return std::nullopt;
        const std::string system(SYSTEM_MARKER);
        const std::string user(USER_MARKER);
        const llama_chat_message messages[] = {{"system", system.c_str()}, {"user", user.c_str()}};
        std::vector<char> buffer(4096);
        // The result is the length needed, which may exceed the buffer; the call is then repeated
        // with a buffer of that size. The "true" asks for the opening of the assistant's turn at
        // the end.
        int written = llama_chat_apply_template(template_->c_str(), messages, 2, true, buffer.data(),
                                                static_cast<int>(buffer.size()));
        if (written > static_cast<int>(buffer.size())) {
            buffer.resize(static_cast<std::size_t>(written));
            written = llama_chat_apply_template(template_->c_str(), messages, 2, true, buffer.data(),
                                                static_cast<int>(buffer.size()));
        }
        if (written < 0) {
            warn_once(
                "the model's chat template is not one llama.cpp knows; it is prompted with the plain "
                "instruction text");
            return std::nullopt;
        }
        const std::string rendered(buffer.data(), static_cast<std::size_t>(written));
        // The position of a marker that occurs exactly once. Without that, the place of a message
        // in the format would be unclear.
        const auto once = [&](const std::string& marker) -> std::optional<std::size_t> {
            const std::size_t at = rendered.find(marker);
            if (at == std::string::npos || rendered.find(marker, at + 1) != std::string::npos)
                return std::nullopt;
            return at;
        };
        const auto system_at = once(system);
        const auto user_at = once(user);
        if (!system_at || !user_at) {
            warn_once(
                "the model's chat format does not show both messages once; it is prompted with the plain "
                "instruction text");
            return std::nullopt;
        }
        Scaffold pieces;
        // Some formats may put the user text first, so the order is measured and not assumed.
        pieces.system_first = *system_at < *user_at;
        const std::size_t first = std::min(*system_at, *user_at);
        const std::size_t second = std::max(*system_at, *user_at);
        const std::size_t first_size = pieces.system_first ? system.size() : user.size();
        const std::size_t second_size = pieces.system_first ? user.size() : system.size();
        pieces.parts[0] = rendered.substr(0, first);
        // For a rendering A, first marker, B, second marker, C, the parts are A, B and C; the
        // length here is the gap between the end of the first marker and the start of the second.
        pieces.parts[1] = rendered.substr(first + first_size, second - first - first_size);
        pieces.parts[2] = rendered.substr(second + second_size);
        return pieces;
    }

    // The token sequence of scaffold and messages: control tokens only where the scaffold has them.
    std::vector<llama_token> chat_tokens(const Scaffold& pieces, std::string_view prompt) {
        const std::string_view system = SUMMARY_SYSTEM_PROMPT;
        const std::string_view contents[2] = {pieces.system_first ? system : prompt,
                                              pieces.system_first ? prompt : system};
        std::vector<llama_token> tokens;
        std::string stretch;  // text since the last control token
        // Scaffold text and message text that touch are tokenised together, since tokens may merge
        // across the seam. For "<|im_start|>system\n", "Hi" and "<|im_end|>", the stretch between
        // the two control tokens is "system\nHi".
        const auto flush = [&] {
            if (!stretch.empty()) {
                const std::vector<llama_token> more = tokenize(stretch, false);
                tokens.insert(tokens.end(), more.begin(), more.end());
            }
            stretch.clear();
        };
        for (int part = 0; part < 3; ++part) {
            const std::string& scaffold_text = pieces.parts[part];
            std::size_t cursor = 0;
            // This pass serves only to find the control tokens in order. Ordinary tokens are
            // skipped, and their text is taken from the string again later.
            for (const llama_token token : tokenize(scaffold_text, true)) {
                const auto attributes = llama_vocab_get_attr(vocab_, token);
                if ((attributes & LLAMA_TOKEN_ATTR_CONTROL) == 0) continue;
                // Rendered with special set, because a control token otherwise comes out as empty
                // text.
                const std::string text = piece_of(token, true);
                // Searching from the cursor matches repeated control tokens one after the other. A
                // token whose text is not found is passed over, and the scaffold text there stays
                // in the stretch.
                const std::size_t at = text.empty() ? std::string::npos : scaffold_text.find(text, cursor);
                if (at == std::string::npos) continue;
                stretch += scaffold_text.substr(cursor, at - cursor);
                // Such a token swallows the white space before it, which has to go before the
                // stretch is tokenised. That can include the end of a message.
                if (attributes & LLAMA_TOKEN_ATTR_LSTRIP) {
                    while (!stretch.empty() && std::isspace(static_cast<unsigned char>(stretch.back())))
                        stretch.pop_back();
                }
                flush();
                tokens.push_back(token);
                cursor = at + text.size();
                if (attributes & LLAMA_TOKEN_ATTR_RSTRIP) {
                    while (cursor < scaffold_text.size() &&
                           std::isspace(static_cast<unsigned char>(scaffold_text[cursor])))
                        ++cursor;
                }
            }
            // The rest of the part is not flushed here: it runs on into the message and then into
            // the next part, up to the next control token.
            stretch += scaffold_text.substr(cursor);
            if (part < 2) stretch += contents[part];
        }
        flush();
        add_bos(tokens);
        return tokens;
    }

    void add_bos(std::vector<llama_token>& tokens) const {
        const llama_token bos = llama_vocab_bos(vocab_);
        // Some models want no start token or have none.
        if (!llama_vocab_get_add_bos(vocab_) || bos == LLAMA_TOKEN_NULL) return;
        // A chat format may write the start token itself, and a second one would change the
        // prompt.
        if (tokens.empty() || tokens.front() != bos) tokens.insert(tokens.begin(), bos);
    }

    std::vector<llama_token> tokenize(const std::string& text, bool parse_special) const {
        // A token usually covers at least one byte, so this size nearly always does on the first
        // call. The first "false" in the call keeps llama.cpp from adding start or end tokens;
        // add_bos() does that once for the whole sequence.
        std::vector<llama_token> tokens(text.size() + 8);
        int count = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                   static_cast<int32_t>(tokens.size()), false, parse_special);
        if (count < 0) {
            // A negative count is the number of tokens needed, so -900 means a second call with
            // room for 900. INT32_MIN reports an overflow instead, and negating it would overflow
            // too.
            if (count == INT32_MIN) throw std::runtime_error("промпт слишком длинный для токенизации");
            tokens.resize(static_cast<std::size_t>(-count));
            count = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                   static_cast<int32_t>(tokens.size()), false, parse_special);
        }
        if (count < 0) throw std::runtime_error("llama.cpp не смог токенизировать промпт");
        tokens.resize(static_cast<std::size_t>(count));
        return tokens;
    }

    // The bytes of one token, which may be only part of a UTF-8 character. Control tokens give
    // empty text unless special is set.
    std::string piece_of(llama_token token, bool special = false) const {
        char small[64];
        int length = llama_token_to_piece(vocab_, token, small, sizeof small, 0, special);
        if (length >= 0) return std::string(small, static_cast<std::size_t>(length));
        // A negative length is the size needed: -80 leads to a second call with 80 bytes.
        std::string large(static_cast<std::size_t>(-length), '\0');
        length =
            llama_token_to_piece(vocab_, token, large.data(), static_cast<int32_t>(large.size()), 0, special);
        return length >= 0 ? large.substr(0, static_cast<std::size_t>(length)) : std::string();
    }

    // Appends the tokens to the context. llama_batch_get_one() leaves the positions to the
    // context, which counts on from the tokens already there, so slices have to come in order.
    // Logits are kept for the last token, and sample() reads those.
    void decode(llama_token* tokens, std::size_t count) {
        forget_recent_errors();
        const int result =
            llama_decode(context_.get(), llama_batch_get_one(tokens, static_cast<int32_t>(count)));
        if (result == 0) return;
        const std::string reason = recent_errors();
        throw std::runtime_error("llama.cpp не смог обработать токены (код " + std::to_string(result) + ")" +
                                 (reason.empty() ? "" : ": " + reason));
    }

    // The order matters: penalties act on the whole vocabulary, top-k and top-p then cut it down,
    // the temperature reshapes what is left, and the seeded draw comes last because it is the step
    // that selects a token. The chain owns the samplers added to it and frees them with itself.
    SamplerPtr sampler_chain(const SamplingRequest& sampling) const {
        llama_sampler_chain_params params = llama_sampler_chain_default_params();
        params.no_perf = true;
        SamplerPtr chain(llama_sampler_chain_init(params));
        llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(
                                                 llama_vocab_n_tokens(vocab_), PENALTY_LAST_N,
                                                 static_cast<float>(sampling.repeat_penalty), 0.0f, 0.0f));
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(sampling.top_k));
        // The 1 is the least number of candidates to keep, so top-p cannot empty the list.
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(static_cast<float>(sampling.top_p), 1));
        llama_sampler_chain_add(chain.get(),
                                llama_sampler_init_temp(static_cast<float>(sampling.temperature)));
        llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(sampling.seed));
        return chain;
    }

    void fill(std::vector<llama_token_data>& candidates, llama_token_data_array& array) const {
        // Index -1 means the last token with logits, so a decode() must have come before.
        const float* logits = llama_get_logits_ith(context_.get(), -1);
        for (std::size_t id = 0; id < candidates.size(); ++id) {
            candidates[id] = llama_token_data{static_cast<llama_token>(id), logits[id], 0.0f};
        }
        // A selected value of -1 means nothing is chosen yet, and false says that the candidates
        // are not sorted.
        array = llama_token_data_array{candidates.data(), candidates.size(), -1, false};
    }

    // The chain's choice; with a grammar, the choice is checked against it first and, when the
    // grammar refuses it, the grammar narrows the candidates and the chain chooses again (the
    // grammar over the whole vocabulary only when needed).
    llama_token sample(llama_sampler* chain, llama_sampler* grammar,
                       std::vector<llama_token_data>& candidates) const {
        llama_token_data_array array;
        fill(candidates, array);
        llama_sampler_apply(chain, &array);
        if (array.selected < 0) throw std::runtime_error("llama.cpp chose no token");
        const llama_token chosen = array.data[array.selected].id;
        if (grammar == nullptr) return chosen;
        // The logit can be any finite number: the grammar marks a refused token by setting it to
        // minus infinity, which is what the test below looks for.
        llama_token_data single{chosen, 1.0f, 0.0f};
        llama_token_data_array one{&single, 1, -1, false};
        llama_sampler_apply(grammar, &one);
        if (!std::isinf(single.logit)) return chosen;
        // Filled again because the chain has changed the logits and may have reordered or
        // shortened the list. Now the grammar goes first, so the chain draws from allowed tokens.
        fill(candidates, array);
        llama_sampler_apply(grammar, &array);
        llama_sampler_apply(chain, &array);
        if (array.selected < 0) throw std::runtime_error("llama.cpp chose no token");
        return array.data[array.selected].id;
    }

    std::string load_failure(const std::string& file) const {
        const std::string reason = recent_errors();
        return "llama.cpp не загрузил модель " + file + ": " +
               (reason.empty() ? "причина не названа" : reason);
    }

    void warn_once(const char* text) {
        // scaffold() runs for each prompt and would repeat its warning each time. Both of its
        // warnings share this flag, so a session logs only the first.
        if (warned_) return;
        warned_ = true;
        core::get_logger()->warn("{}", text);
    }

    int batch_;
    // Declared before the context, so it is destroyed after it; the context uses the model until
    // it is freed.
    std::unique_ptr<llama_model, ModelFree> model_;
    std::unique_ptr<llama_context, ContextFree> context_;
    // Borrowed from the model and valid as long as model_ is; it is never freed here.
    const llama_vocab* vocab_ = nullptr;
    std::optional<std::string> template_;
    bool warned_ = false;
};

}  // namespace

// Runs its steps once per process, however many models are loaded. The log callback is set before
// the backends load, so their messages are caught as well. If a step throws, call_once lets the
// next call try again.
void start_llama_runtime() {
    static std::once_flag started;
    std::call_once(started, [] {
        core::install_llama_diskcache_guard();
        llama_log_set(&on_llama_log, nullptr);
        ggml_backend_load_all();
        llama_backend_init();
    });
}

std::unique_ptr<ModelSession> load_llama_model(const ModelLoadRequest& request) {
    // Needed before the session is built: without the log callback a failed load could not name
    // its reason.
    start_llama_runtime();
    return std::make_unique<LlamaSession>(request);
}

}  // namespace tindrel::summaries
