// The model process's side of the protocol, spoken to directly: the start-up events, answers to
// commands in order, failed commands that leave the model loaded, and the end on "stop".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/worker/worker_process.h"
#include "llm_test_support.h"
#include "summaries/context_budget.h"
#include "summaries/model_worker.h"
#include "summaries/model_worker_protocol.h"

namespace tindrel::summaries {
namespace {

using core::worker::Message;

// Each test gets its own worker process and one submitted model job. Commands go in as input to
// that job through send, and replies come back through events_, which the constructor hands to the
// worker before starting it. Nothing waits for the model to load, so a test may send straight
// away.
class ModelProcessProtocol : public ::testing::Test {
protected:
    ModelProcessProtocol() {
        core::worker::WorkerOptions options;
        options.kind = MODEL_WORKER_KIND;
        // The link is resolved in this process, so the worker is started from the test binary
        // itself. Passed on unresolved, the same path would mean whichever process opens it.
        options.executable = std::filesystem::read_symlink("/proc/self/exe");
        options.events = events_;
        worker_ = std::make_unique<core::worker::WorkerProcess>(options);
        // The tests depend on the 8192 here: a generate command naming another context size is
        // refused, and the overlong prompt is measured against it.
        const Message record{{"model_path", testing::test_gguf_model().string()},
                             {"n_ctx", 8192},
                             {"device_mode", "cpu"},
                             {"device_index", nullptr},
                             {"n_gpu_layers", 0},
                             {"allow_cpu_fallback", false},
                             {"n_threads", 1}};
        job_ = worker_->submit(MODEL_WORKER_JOB, record);
    }

    // Throws after 60 seconds without an event, so a hung process fails the test instead of
    // blocking it. next_answer starts that wait afresh for each event it skips.
    Message next_event() {
        const auto event = events_->pop_for(std::chrono::seconds(60));
        if (!event) throw std::runtime_error("no event from the model process");
        return event->event;
    }
    // The next event that is not progress.
    Message next_answer() {
        while (true) {
            Message event = next_event();
            if (event["type"] != model_event::PROGRESS) return event;
        }
    }
    // ASSERT_TRUE returns from this helper alone; the calling test carries on after a failed send.
    void send(Message command) { ASSERT_TRUE(worker_->send_input(job_.id, std::move(command))); }

    std::shared_ptr<core::worker::WorkerEventQueue> events_ =
        std::make_shared<core::worker::WorkerEventQueue>();
    std::unique_ptr<core::worker::WorkerProcess> worker_;
    core::worker::SubmittedJob job_;
};

TEST_F(ModelProcessProtocol, AnswersInOrderAndSurvivesFailedCommands) {
    send({{"type", "count_tokens"}, {"id", "a"}, {"prompt", "Привет"}});
    // The count sent at once is answered after the start-up's progress.
    Message loading = next_event();
    EXPECT_EQ(loading["stage"], "загрузка модели");
    EXPECT_EQ(loading["detail"], testing::test_gguf_model().filename().string());
    EXPECT_FALSE(loading.contains("id"));
    Message ready = next_event();
    EXPECT_EQ(ready, (Message{{"type", "progress"},
                              {"stage", "модель готова"},
                              {"percent", 100},
                              {"detail", "Встроенная LLM загружена"}}));
    Message count = next_event();
    EXPECT_EQ(count["type"], model_event::TOKEN_COUNT);
    EXPECT_EQ(count["id"], "a");
    const long long tokens = count["prompt_tokens"].get<long long>();

    // The unknown command gets no answer of its own: the next event that is not progress must
    // already belong to "b".
    send({{"type", "nonsense"}, {"id", "x"}});
    send({{"type", "generate"},
          {"id", "b"},
          {"prompt", "Привет"},
          {"max_tokens", 4},
          {"context_tokens", 32768}});
    Message mismatch = next_answer();
    EXPECT_EQ(mismatch, (Message{{"type", "error"},
                                 {"id", "b"},
                                 {"message", "LLM worker запущен с другим размером контекста."}}));

    // One token over the context: prompt + output + safety = 8192 + 1.
    const SummaryContextPolicy policy = summary_context_policy(8192);
    // With the 640 and 256 named in the expected text below, this is 8192 - 256 - 640 + 1 = 7297.
    const long long target =
        policy.context_tokens - policy.safety_tokens - policy.extract.max_output_tokens + 1;
    const auto count_of = [&](const std::string& text) {
        send({{"type", "count_tokens"}, {"id", "n"}, {"prompt", text}});
        return next_answer()["prompt_tokens"].get<long long>();
    };
    std::string long_prompt(static_cast<std::size_t>(target), 'x');
    // Corrects the length by the measured difference. If 7297 characters counted as 7300 tokens,
    // the new length would be 7297 + 7297 - 7300 = 7294. This holds if one 'x' more or less moves
    // the count by one, which the next assertion checks.
    long_prompt.resize(
        static_cast<std::size_t>(static_cast<long long>(long_prompt.size()) + target - count_of(long_prompt)),
        'x');
    ASSERT_EQ(count_of(long_prompt), target);
    // The 5000 asked for is cut to the policy's output limit, so the refusal names 640.
    send({{"type", "generate"},
          {"id", "c"},
          {"prompt", long_prompt},
          {"max_tokens", 5000},
          {"context_tokens", 8192}});
    EXPECT_EQ(next_answer(),
              (Message{{"type", "error"},
                       {"id", "c"},
                       {"message", "Промпт саммери не помещается в контекст: " + std::to_string(target) +
                                       " + 640 + 256 > 8192 токенов."}}));
    const std::string prompt = "Привет";

    send({{"type", "generate"},
          {"id", "d"},
          {"prompt", prompt},
          {"max_tokens", 3},
          {"seed", 1},
          {"stop", "never"}});
    std::string text;
    // Reads chunks until "done"; an event of another type or id ends the test.
    while (true) {
        Message event = next_answer();
        ASSERT_EQ(event["id"], "d");
        if (event["type"] == model_event::CHUNK) {
            EXPECT_FALSE(event["text"].get<std::string>().empty());
            text += event["text"].get<std::string>();
            continue;
        }
        ASSERT_EQ(event["type"], model_event::DONE);
        EXPECT_EQ(event["prompt_tokens"], tokens);
        EXPECT_LE(event["generated_tokens"].get<int>(), 3);
        break;
    }

    // The job and the process end separately: "stop" settles the job's result, then request_stop
    // precedes the wait for the process to exit.
    send({{"type", "stop"}});
    EXPECT_EQ(job_.result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    worker_->request_stop();
    EXPECT_TRUE(worker_->process().wait_for(std::chrono::seconds(30)).has_value());
}

}  // namespace
}  // namespace tindrel::summaries
