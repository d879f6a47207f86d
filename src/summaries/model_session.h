#pragma once

// The model process's view of a loaded language model: the exact token sequence of a prompt (the
// same one for counting and generating), and one streamed answer. The llama.cpp implementation is
// the only code that includes llama.h; tests of the model process put their own loader in its
// place to reach the GPU-failure branches.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tindrel::summaries {

struct ModelLoadRequest {
    std::string model_path;
    int n_ctx = 8192;
    int n_gpu_layers = 0;             // 0: none on the GPU, -1: all layers
    std::string device_mode = "cpu";  // "cpu", "cuda" or "metal"
    std::optional<int> device_index;  // the one CUDA device of "cuda" (split mode none)
    int threads = 0;                  // 0: the model process's own choice
    int batch = 512;                  // the most prompt tokens decoded in one call
};

// The model could not be loaded: llama.cpp's reason (its last error lines) and the file.
class ModelLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PreparedPrompt {
    std::vector<std::int32_t> tokens;
    bool chat_template = false;  // the model's chat format wraps it; else the raw instruction text
};

struct SamplingRequest {
    int max_tokens = 640;
    double temperature = 0.2;
    double top_p = 0.9;
    double repeat_penalty = 1.15;
    int top_k = 40;
    std::uint32_t seed = 0;
    std::optional<std::string> grammar;  // GBNF whose root rule is "root"
};

struct GenerationHooks {
    // Prompt tokens decoded so far and in all, between the slices of a long prompt.
    std::function<void(std::size_t done, std::size_t total)> prompt_progress;
    // Each generated piece of bytes (a token's text, which may split a character); false ends the
    // answer as stopped (a stop text was seen).
    std::function<bool(std::string_view piece)> on_piece;
    // Asked between tokens: true abandons the answer (CancelledError).
    std::function<bool()> should_abort;
};

struct GenerationEnd {
    std::string finish_reason;  // "stop" (an end token or a stop text) or "length" (the limit)
    int generated_tokens = 0;
};

class ModelSession {
public:
    virtual ~ModelSession() = default;
    virtual int context_size() const = 0;
    // The tokens the model is fed for this prompt: the chat format's scaffold (its special tokens
    // parsed) around the system prompt and the prompt (parsed as plain text), or the raw
    // instruction text (no special tokens parsed) without a usable chat format.
    virtual PreparedPrompt prepare(std::string_view prompt) = 0;
    // The text `prepare` stands for, with the chat format applied: what a plain completion of the
    // same model would be given (for comparisons).
    virtual std::string rendered_prompt(std::string_view prompt) = 0;
    virtual GenerationEnd generate(const PreparedPrompt& prompt, const SamplingRequest& sampling,
                                   const GenerationHooks& hooks) = 0;
};

using ModelLoader = std::function<std::unique_ptr<ModelSession>(const ModelLoadRequest& request)>;

// Once per process, before any model: llama.cpp's and ggml's messages into the program log (the
// last error lines kept for load failures), then ggml's backends loaded.
void start_llama_runtime();
// Loads the model with llama.cpp; ModelLoadError naming the file and llama.cpp's reason.
std::unique_ptr<ModelSession> load_llama_model(const ModelLoadRequest& request);

}  // namespace tindrel::summaries
