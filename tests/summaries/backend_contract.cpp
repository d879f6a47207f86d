// The backend contract, for every backend the suite instantiates it with.
#include "backend_contract.h"

#include <future>

#include "core/errors.h"
#include "summaries/context_budget.h"
#include "support/error_text.h"

namespace tindrel::summaries::testing {
namespace {

using tindrel::testing::error_text;

// Every stopped operation must give this same text, whichever backend it ran on.
constexpr std::string_view STOPPED = "Саммери остановлено.";

// Leaves ample room: with 320 tokens for the answer and 256 held back, 7616 of the 8192 remain for
// the prompt.
GenerationOptions fitting_options() {
    return {{"max_tokens", 320}, {"context_tokens", 8192}, {"safety_tokens", 256}};
}

TEST_P(SummaryBackendContract, AnswersAndCountsAPrompt) {
    const auto& c = GetParam();
    const auto backend = c.make_answering();
    // Resetting a backend that was never closed must do no harm.
    backend->reset_cancellation();
    backend->ensure_model(c.model_name, {});
    EXPECT_GE(backend->count_prompt_tokens(c.model_name, c.prompt), 0);
    const SummaryGenerationResult result = backend->generate(c.model_name, c.prompt, {}, fitting_options());
    EXPECT_FALSE(result.text.empty());
    EXPECT_TRUE(result.backend && !result.backend->empty());
    backend->close();
}

TEST_P(SummaryBackendContract, AfterCloseEveryOperationIsStoppedUntilTheCancellationIsReset) {
    const auto& c = GetParam();
    const auto backend = c.make_answering();
    backend->close();
    EXPECT_EQ(error_text([&] { backend->ensure_model(c.model_name, {}); }), STOPPED);
    EXPECT_EQ(error_text([&] { backend->count_prompt_tokens(c.model_name, c.prompt); }), STOPPED);
    EXPECT_EQ(error_text([&] { backend->generate(c.model_name, c.prompt, {}, fitting_options()); }), STOPPED);
    // The text alone could come from another kind of error, so the type is checked as well.
    // Returning normally is reported as a failure, and any other exception escapes and fails the
    // test.
    try {
        backend->generate(c.model_name, c.prompt, {}, fitting_options());
        ADD_FAILURE() << "a closed backend generated";
    } catch (const core::CancelledError&) {
    }
    backend->reset_cancellation();
    // The model is not ensured again after the reset; generate() must work without it.
    EXPECT_FALSE(backend->generate(c.model_name, c.prompt, {}, fitting_options()).text.empty());
    backend->close();
}

TEST_P(SummaryBackendContract, CloseFromAnotherThreadEndsAWaitingGeneration) {
    const auto& c = GetParam();
    const auto backend = c.make_blocking();
    auto generation = std::async(std::launch::async, [&] {
        return error_text([&] { backend->generate(c.model_name, c.prompt, {}, fitting_options()); });
    });
    // Closing only once the generation is blocked makes this a test of interrupting it. An earlier
    // close would be met by the check at the start.
    c.wait_until_blocked(*backend);
    backend->close();
    EXPECT_EQ(generation.get(), STOPPED);
}

TEST_P(SummaryBackendContract, APromptThatDoesNotFitIsRefusedBeforeGenerating) {
    const auto& c = GetParam();
    const auto backend = c.make_answering();
    const std::string huge(40000, 'x');
    const std::string text = error_text([&] {
        backend->generate(c.model_name, huge, {}, {{"max_tokens", 480}, {"context_tokens", 6144}});
    });
    // Searching backwards from position 0 can match only at the start, so this is a test of the
    // prefix; what follows it may differ between backends.
    EXPECT_EQ(text.rfind("Промпт саммери не помещается в контекст: ", 0), 0U) << text;
    backend->close();
}

}  // namespace
}  // namespace tindrel::summaries::testing
