// What every summary backend promises through SummaryBackend, checked over all three by one
// parameterised suite (a list of backend factories, which the summary engine's own contract tests
// can join): an answer with its backend and model, a readiness report, a token count, the context
// check before any generation, and close() stopping every operation until reset_cancellation().
#include <gtest/gtest.h>

#include <httplib.h>

#include <functional>
#include <memory>

#include "core/logging.h"
#include "llm_test_support.h"
#include "summaries/api_service.h"
#include "summaries/builtin_service.h"
#include "summaries/ollama_service.h"
#include "summaries/summary_backend.h"
#include "support/error_text.h"
#include "support/hub_environment.h"

namespace tindrel::summaries {
namespace {

using tindrel::testing::error_text;

// One loopback peer that speaks both Ollama's API and the chat-completions API.
class ContractPeer {
public:
    ContractPeer() {
        server_.Get("/api/version", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"version":"1"})", "application/json");
        });
        server_.Get("/api/tags", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"models":[{"name":"qwen3:4b"}]})", "application/json");
        });
        server_.Post("/api/generate", [this](const httplib::Request&, httplib::Response& r) {
            ++requests_;
            r.set_content(
                "{\"response\":\"Ответ\",\"done\":false}\n{\"done\":true,\"done_reason\":\"stop\",\"eval_"
                "count\":2}\n",
                "application/x-ndjson");
        });
        server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& r) {
            ++requests_;
            r.set_content(
                R"({"choices":[{"message":{"content":"Ответ"},"finish_reason":"stop"}],"usage":{"completion_tokens":2}})",
                "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread(core::logged_thread("contract-peer", [this] { server_.listen_after_bind(); }));
        server_.wait_until_ready();
    }
    ~ContractPeer() { server_.stop(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::jthread thread_;
};

struct BackendUnderTest {
    std::shared_ptr<ContractPeer> peer;  // null for the built-in model
    std::unique_ptr<SummaryBackend> backend;
    std::string model;
    std::string id;
};

struct BackendFactory {
    std::string name;
    std::function<BackendUnderTest()> make;
};

core::MapEnvironment& no_programs() {
    static core::MapEnvironment environment({{"PATH", "/nonexistent"}});
    return environment;
}

const std::vector<BackendFactory>& backend_factories() {
    static const std::vector<BackendFactory> factories{
        {"Builtin",
         [] {
             BackendUnderTest under_test;
             under_test.backend = std::make_unique<BuiltinGgufSummaryService>(
                 "cpu", std::nullopt, std::nullopt, testing::test_gguf_model().string(), "auto", "maximum",
                 testing::test_model_options());
             under_test.model = "qwen3:4b-instruct-2507-q4_K_M";
             under_test.id = "builtin_gguf";
             return under_test;
         }},
        {"Ollama",
         [] {
             BackendUnderTest under_test;
             under_test.peer = std::make_shared<ContractPeer>();
             OllamaServiceOptions options;
             options.environment = &no_programs();
             under_test.backend = std::make_unique<OllamaService>(under_test.peer->url(), 10.0, options);
             under_test.model = "qwen3:4b-instruct-2507-q4_K_M";
             under_test.id = "ollama";
             return under_test;
         }},
        {"Api",
         [] {
             BackendUnderTest under_test;
             under_test.peer = std::make_shared<ContractPeer>();
             settings::SummaryApiProfile profile;
             profile.provider = "custom";
             profile.base_url = under_test.peer->url() + "/v1";
             profile.model = "model";
             profile.api_key = "key";
             under_test.backend = std::make_unique<OpenAICompatibleSummaryService>(profile);
             under_test.model = "custom:model";
             under_test.id = "api";
             return under_test;
         }},
    };
    return factories;
}

class SummaryBackendContract : public ::testing::TestWithParam<BackendFactory> {
protected:
    void SetUp() override { under_test_ = GetParam().make(); }
    SummaryBackend& backend() { return *under_test_.backend; }
    const std::string& model() const { return under_test_.model; }

    tindrel::testing::HubEnvironment no_proxies_;
    BackendUnderTest under_test_;
};

GenerationOptions small(int max_tokens = 4) {
    return GenerationOptions{{"max_tokens", max_tokens}, {"context_tokens", 8192}};
}

TEST_P(SummaryBackendContract, EnsuresTheModelAndAnswersWithItsOwnName) {
    std::vector<SummaryProgress> reports;
    backend().ensure_model(model(), [&](const SummaryProgress& p) { reports.push_back(p); });
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().percent, 100);
    const SummaryGenerationResult result = backend().generate(model(), "Обсудили релиз.", {}, small());
    EXPECT_EQ(result.backend, under_test_.id);
    EXPECT_TRUE(result.model.has_value() && !result.model->empty());
    EXPECT_EQ(result.stage, std::nullopt) << "the engine fills the stage";
    EXPECT_TRUE(result.prompt_tokens.has_value() && *result.prompt_tokens > 0);
    EXPECT_GT(backend().count_prompt_tokens(model(), "Обсудили релиз."), 0);
}

TEST_P(SummaryBackendContract, RefusesAPromptThatDoesNotFitBeforeGenerating) {
    const int before = under_test_.peer ? under_test_.peer->requests() : 0;
    const std::string error =
        error_text([&] { backend().generate(model(), std::string(9000, 'x'), {}, small()); });
    EXPECT_TRUE(error.starts_with("Промпт саммери не помещается в контекст: ")) << error;
    if (under_test_.peer) {
        EXPECT_EQ(under_test_.peer->requests(), before);
    }
}

TEST_P(SummaryBackendContract, CloseStopsEveryOperationUntilTheCancellationIsReset) {
    backend().generate(model(), "Привет", {}, small());
    backend().close();
    EXPECT_TRUE(backend().cancelled());
    EXPECT_EQ(error_text([&] { backend().generate(model(), "Привет", {}, small()); }),
              "Саммери остановлено.");
    EXPECT_EQ(error_text([&] { backend().ensure_model(model(), {}); }), "Саммери остановлено.");
    EXPECT_EQ(error_text([&] { backend().count_prompt_tokens(model(), "Привет"); }), "Саммери остановлено.");
    backend().close();
    backend().reset_cancellation();
    EXPECT_FALSE(backend().cancelled());
    EXPECT_FALSE(backend().generate(model(), "Привет", {}, small()).backend->empty());
}

INSTANTIATE_TEST_SUITE_P(AllBackends, SummaryBackendContract, ::testing::ValuesIn(backend_factories()),
                         [](const ::testing::TestParamInfo<BackendFactory>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace tindrel::summaries
