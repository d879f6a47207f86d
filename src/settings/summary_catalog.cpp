/*
 * Holds the table of local summary models and looks entries up by name. The table is built once,
 * on first use, and then shared as constant data, so the references handed out stay valid for the
 * rest of the run. A lookup always yields an entry, falling back to the default model and then to
 * the first in the table. A model's name is its identity: it is what the lookup compares, and
 * slug() derives a folder-friendly form from it.
 */
#include "settings/summary_catalog.h"

#include "settings/summary_constants.h"

namespace tindrel::settings {

namespace {

// Sets the fields that the table entries have in common. The others keep their declared defaults,
// such as the revision "main" and the file patterns, unless build_catalogue changes them
// afterwards.
SummaryModelSpec model(std::string name, std::string label, std::string parameters, int complexity,
                       int memory_mb, int vram_mb, int budget_chars, std::vector<std::string> repos,
                       std::string ollama_name = {}) {
    SummaryModelSpec spec;
    // Must come before name is moved from on the next line. Without a separate ollama_name the
    // catalogue name serves for both.
    spec.ollama_name = ollama_name.empty() ? name : std::move(ollama_name);
    spec.name = std::move(name);
    spec.label = std::move(label);
    spec.parameters = std::move(parameters);
    spec.complexity = complexity;
    spec.estimated_memory_mb = memory_mb;
    spec.recommended_vram_mb = vram_mb;
    spec.input_budget_chars = budget_chars;
    spec.gguf_repos = std::move(repos);
    return spec;
}

// Entries go in by rising complexity, 1 to 9, and the first one doubles as the last resort of
// summary_model_by_name. A new model belongs at its place in that order, with the later numbers
// shifted.
std::vector<SummaryModelSpec> build_catalogue() {
    std::vector<SummaryModelSpec> specs;
    specs.push_back(model("phi4-mini:3.8b-q4_K_M", "Phi-4-mini", "3.8B", 1, 3000, 6000, 28000,
                          {"tensorblock/Phi-4-mini-instruct-GGUF", "unsloth/Phi-4-mini-instruct-GGUF"}));

    // Kept in a variable because it needs fields that model() doesn't take. Its Ollama name
    // "qwen3:4b" also differs from the catalogue name.
    SummaryModelSpec qwen3_4b = model("qwen3:4b-instruct-2507-q4_K_M", "Qwen3 4B", "4B", 2, 3300, 6000, 32000,
                                      {"Qwen/Qwen3-4B-GGUF"}, "qwen3:4b");
    // The file name belongs to the first repository in the list, so reordering or replacing the
    // repositories means changing this too.
    qwen3_4b.manual_download_filename = "Qwen3-4B-Q4_K_M.gguf";
    qwen3_4b.gguf_revision = "a9a60d009fa7ff9606305047c2bf77ac25dbec49";
    // The expected size and SHA-256 of this pinned file are not known to this build (they
    // cannot be learnt without fetching the file), so both stay absent and no download is
    // refused for them; fill them in once the exact file's figures are recorded.
    specs.push_back(std::move(qwen3_4b));

    SummaryModelSpec gemma3_4b =
        model("gemma3:4b-it-q4_K_M", "Gemma 3 4B IT", "4B", 3, 3400, 6000, 30000,
              {"unsloth/gemma-3-4b-it-GGUF", "lmstudio-community/gemma-3-4b-it-GGUF"});
    // This name doesn't match the default patterns, which look for "q4_k_m", so the file is chosen
    // only through this field.
    gemma3_4b.manual_download_filename = "gemma-3-4b-it-IQ4_NL.gguf";
    gemma3_4b.gguf_revision = "5a3566e716d80f709ed7b79817eaf7733d2a1fce";
    // Size and SHA-256 absent for the same reason as above.
    specs.push_back(std::move(gemma3_4b));

    specs.push_back(
        model("mistral:7b-instruct-v0.3-q4_K_M", "Mistral 7B Instruct", "7B", 4, 5000, 8000, 24000,
              {"bartowski/Mistral-7B-Instruct-v0.3-GGUF", "MaziyarPanahi/Mistral-7B-Instruct-v0.3-GGUF",
               "LiteLLMs/Mistral-7B-Instruct-v0.3-GGUF"}));
    specs.push_back(model(
        "llama3.1:8b-instruct-q4_K_M", "Llama 3.1 8B Instruct", "8B", 5, 5600, 8000, 28000,
        {"bartowski/Meta-Llama-3.1-8B-Instruct-GGUF", "lmstudio-community/Meta-Llama-3.1-8B-Instruct-GGUF"}));
    specs.push_back(model("qwen3:8b-q4_K_M", "Qwen3 8B", "8B", 6, 5800, 8000, 32000,
                          {"Qwen/Qwen3-8B-GGUF", "unsloth/Qwen3-8B-GGUF", "Antigma/Qwen3-8B-GGUF"}));
    specs.push_back(model(
        "yandex/YandexGPT-5-Lite-8B-instruct-GGUF:Q4_K_M", "YandexGPT-5 Lite", "8B", 7, 6200, 8000, 26000,
        {"yandex/YandexGPT-5-Lite-8B-instruct-GGUF", "bartowski/yandex_YandexGPT-5-Lite-8B-instruct-GGUF",
         "mradermacher/YandexGPT-5-Lite-8B-instruct-GGUF"}));
    specs.push_back(model("gemma3:12b-it-q4_K_M", "Gemma 3 12B IT", "12B", 8, 8500, 16000, 34000,
                          {"unsloth/gemma-3-12b-it-GGUF", "lmstudio-community/gemma-3-12b-it-GGUF",
                           "bartowski/google_gemma-3-12b-it-GGUF"}));
    specs.push_back(model("qwen3:14b-q4_K_M", "Qwen3 14B", "14B", 9, 9800, 16000, 40000,
                          {"Qwen/Qwen3-14B-GGUF", "lmstudio-community/Qwen3-14B-GGUF"}));
    return specs;
}

// Spelled out as ASCII ranges so that the result doesn't depend on the locale. Bytes of non-ASCII
// characters fall outside them and are replaced.
bool slug_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

}  // namespace

std::string SummaryModelSpec::combo_label() const {
    return label + "    " + parameters;
}

// For example "qwen3:4b-instruct-2507-q4_K_M" becomes "qwen3_4b-instruct-2507-q4_K_M". Names that
// differ only in replaced characters, such as "a:b" and "a/b", give the same slug, so catalogue
// names have to differ in more than that.
std::string SummaryModelSpec::slug() const {
    std::string out;
    bool in_run = false;
    for (char c : name) {
        if (slug_char(c)) {
            out.push_back(c);
            // Underscores already in the name are ordinary characters and end a run, so "a_:b"
            // gives "a__b" with both kept.
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    const auto first = out.find_first_not_of('_');
    // Reached when the name is empty or has nothing but underscores and replaced characters. Past
    // this point find_last_not_of is sure to find a character.
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

const std::vector<SummaryModelSpec>& summary_model_specs() {
    static const std::vector<SummaryModelSpec> specs = build_catalogue();
    return specs;
}

// The name is neither trimmed nor lower-cased here, so callers do that first where it matters. A
// name outside the table, or none, gives the default entry rather than an error; compare the
// returned name to tell the cases apart.
const SummaryModelSpec& summary_model_by_name(std::optional<std::string_view> name) {
    const auto& specs = summary_model_specs();
    if (name) {
        for (const auto& spec : specs) {
            if (spec.name == *name) return spec;
        }
    }
    for (const auto& spec : specs) {
        if (spec.name == DEFAULT_SUMMARY_MODEL) return spec;
    }
    // Covers a default name that no entry carries, and relies on the table not being empty.
    return specs.front();
}

}  // namespace tindrel::settings
