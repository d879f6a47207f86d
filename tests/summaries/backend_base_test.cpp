// What every backend inherits: the cancelled flag that close() sets from any thread, the
// conservative count as the default token count, the optional operations it does not offer, and
// the functions that choose a backend.
#include "summaries/summary_backend.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/errors.h"
#include "summaries/context_budget.h"
#include "summaries/summary_errors.h"
#include "support/error_text.h"

namespace tindrel::summaries {
namespace {

using tindrel::testing::error_text;

// The smallest backend: generate() waits on the cancelled flag when the prompt says "wait".
class WaitingBackend : public SummaryBackend {
public:
    // Does nothing but look at the flag, so the tests see the base class's cancellation and
    // nothing else.
    void ensure_model(const std::string&, const SummaryProgressCallback&) override { throw_if_cancelled(); }
    SummaryGenerationResult generate(const std::string&, const std::string& prompt,
                                     const SummaryProgressCallback&, const GenerationOptions&) override {
        // Checked before the prompt is read, so a closed backend neither answers nor signals that
        // it is waiting.
        throw_if_cancelled();
        if (prompt == "wait") {
            // Signals first and waits second, so the other thread knows this branch was reached. A
            // promise can be set once, so an object can take the "wait" prompt only once.
            waiting.set_value();
            // A close() that lands between the signal and this wait is not lost, because the flag
            // stays set until it is reset. The wait only returns; the check after it turns the
            // cancellation into the error.
            cancelled_flag().wait();
            throw_if_cancelled();
        }
        return {.text = "ok"};
    }
    std::promise<void> waiting;
};

TEST(SummaryBackendBase, CloseStopsEveryOperationUntilTheCancellationIsReset) {
    WaitingBackend backend;
    EXPECT_EQ(backend.generate("m", "p", {}, {}).text, "ok");
    backend.close();
    EXPECT_TRUE(backend.cancelled());
    // The first two operations check the flag in WaitingBackend itself. The token count is not
    // overridden, so its check comes from the base class.
    for (const auto& operation : std::initializer_list<std::function<void()>>{
             [&] { backend.generate("m", "p", {}, {}); },
             [&] { backend.ensure_model("m", {}); },
             [&] { backend.count_prompt_tokens("m", "p"); },
         }) {
        EXPECT_EQ(error_text(operation), "Саммери остановлено.");
        try {
            // Run a second time to see the exception's type, as error_text() gives only its text.
            // An exception of another type would escape and fail the test.
            operation();
        } catch (const core::CancelledError& error) {
            EXPECT_TRUE(core::is_cancelled_error(error));
        }
    }
    backend.close();  // a second close changes nothing
    // One reset undoes two closes: the cancellation is a flag and not a count.
    backend.reset_cancellation();
    EXPECT_FALSE(backend.cancelled());
    EXPECT_EQ(backend.generate("m", "p", {}, {}).text, "ok");
}

TEST(SummaryBackendBase, CloseFromAnotherThreadEndsAWaitingGeneration) {
    WaitingBackend backend;
    auto waiting = backend.waiting.get_future();
    auto job = std::async(std::launch::async,
                          [&] { return error_text([&] { backend.generate("m", "wait", {}, {}); }); });
    // Without this wait close() could come before the job starts, and the first check in
    // generate() would give the same text with the waiting never tried.
    waiting.wait();
    backend.close();
    EXPECT_EQ(job.get(), "Саммери остановлено.");
}

TEST(SummaryBackendBase, CountsConservativelyAndOffersNoOptionalOperation) {
    WaitingBackend backend;
    // Even an empty prompt counts 688 tokens, so part of the count does not depend on the prompt's
    // own text.
    EXPECT_EQ(backend.count_prompt_tokens("m", ""), 688);
    EXPECT_EQ(backend.count_prompt_tokens("m", "abc"), conservative_summary_prompt_tokens("abc"));
    for (const auto operation :
         {SummaryBackendOperation::count_prompt_tokens_with_context,
          SummaryBackendOperation::summary_model_spec, SummaryBackendOperation::cancel_download}) {
        EXPECT_FALSE(backend.offers(operation));
    }
    // The operations that must return a value throw when they are not offered, so callers ask
    // offers() first. cancel_download() has nothing to return and may be called on any backend.
    EXPECT_THROW(backend.count_prompt_tokens_with_context("m", "p", 8192), std::logic_error);
    EXPECT_THROW(backend.summary_model_spec(std::nullopt), std::logic_error);
    EXPECT_NO_THROW(backend.cancel_download());
}

TEST(SummaryErrors, OutOfMemoryIsARuntimeErrorWithItsOwnText) {
    const SummaryOutOfMemoryError error("Недостаточно памяти для модели.");
    // Seen through the base class the text is intact, so a handler for std::runtime_error reports
    // it. It must not pass for a Stop, which callers tell apart with is_cancelled_error().
    const std::runtime_error& general = error;
    EXPECT_STREQ(general.what(), "Недостаточно памяти для модели.");
    EXPECT_FALSE(core::is_cancelled_error(error));
}

TEST(ResolveSummaryBackend, TrimsLowerCasesAndFallsBackToTheBuiltInModel) {
    // No value, an empty one, "auto" and "gguf" all lead to the built-in model. "  AUTO " shows
    // both steps: trimmed and lower-cased it is "auto", which gives "builtin_gguf".
    const struct {
        std::optional<std::string_view> value;
        std::string expected;
    } cases[] = {
        {std::nullopt, "builtin_gguf"},   {"", "builtin_gguf"},  {"  AUTO ", "builtin_gguf"},
        {"gguf", "builtin_gguf"},         {"Ollama ", "ollama"}, {"api", "api"},
        {"BUILTIN_GGUF", "builtin_gguf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_summary_backend(c.value), c.expected) << c.value.value_or("(none)");
}

TEST(SummaryModelIsSelected, OnlyRealNamesCount) {
    EXPECT_FALSE(summary_model_is_selected("auto"));
    EXPECT_FALSE(summary_model_is_selected("none"));
    EXPECT_FALSE(summary_model_is_selected(""));
    EXPECT_TRUE(summary_model_is_selected("qwen3:8b-q4_K_M"));
    // Compared exactly, unlike the backend names above: "auto" means no choice, while "Auto"
    // counts as a model's name.
    EXPECT_TRUE(summary_model_is_selected("Auto"));
}

TEST(SummaryApiModelSpec, IsNamedByProviderAndModelWithoutMemoryFigures) {
    settings::SummaryApiProfile profile;
    profile.provider = "deepseek";
    profile.model = "deepseek-chat";
    // Too small on purpose: the spec below must show 8000, not 100.
    profile.context_budget_chars = 100;
    const settings::SummaryModelSpec spec = summary_api_model_spec(profile);
    // The name uses the provider's id and the label its display name, so "deepseek" here becomes
    // "DeepSeek" there.
    EXPECT_EQ(spec.name, "deepseek:deepseek-chat");
    EXPECT_EQ(spec.label, "API · DeepSeek · deepseek-chat");
    EXPECT_EQ(spec.parameters, "API");
    EXPECT_EQ(spec.estimated_memory_mb, 0);
    EXPECT_EQ(spec.recommended_vram_mb, 0);
    EXPECT_EQ(spec.input_budget_chars, 8000);  // the normalised budget
    EXPECT_TRUE(spec.ollama_name.empty());
    EXPECT_TRUE(spec.gguf_repos.empty());
}

}  // namespace
}  // namespace tindrel::summaries
