// What every summary backend promises through SummaryBackend, over all three real backends: the
// summary engine's contract (backend_contract.h) instantiated for each, and what the backends add
// to it (an answer with its backend and model, a readiness report, the context check before any
// request reaches the peer, every operation stopped after close until reset_cancellation).
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "backend_contract.h"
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

using testing::SummaryBackendContract;

using tindrel::testing::error_text;

// One loopback peer that speaks both Ollama's API and the chat-completions API. A holding peer
// answers a generation with a head and then nothing, until it is gone.
class ContractPeer {
public:
    explicit ContractPeer(bool holding = false) : holding_(holding) {
        // This and the list of models answer at once even on a holding peer, so only a generation
        // blocks there.
        server_.Get("/api/version", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"version":"1"})", "application/json");
        });
        // Lists only "qwen3:4b", while the tests ask Ollama for a longer name; ensuring the model
        // must still succeed with this list.
        server_.Get("/api/tags", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"models":[{"name":"qwen3:4b"}]})", "application/json");
        });
        server_.Post("/api/generate", [this](const httplib::Request&, httplib::Response& r) {
            // Only generations are counted, here and in the chat route. Requests for the version
            // or the models leave requests() alone, so an unchanged count means that no prompt was
            // sent.
            ++requests_;
            if (holding_) return hold(r, "application/x-ndjson");
            // Two lines of JSON, as Ollama streams them: the first carries the text, the second
            // ends the answer with its reason and token count.
            r.set_content(
                "{\"response\":\"Ответ\",\"done\":false}\n{\"done\":true,\"done_reason\":\"stop\",\"eval_"
                "count\":2}\n",
                "application/x-ndjson");
        });
        server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& r) {
            ++requests_;
            if (holding_) return hold(r, "application/json");
            r.set_content(
                R"({"choices":[{"message":{"content":"Ответ"},"finish_reason":"stop"}],"usage":{"completion_tokens":2}})",
                "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread(core::logged_thread("contract-peer", [this] { server_.listen_after_bind(); }));
        server_.wait_until_ready();
    }
    // The flag goes first so that a held answer can end; otherwise its provider would go on
    // returning true and the server's thread could not be joined.
    ~ContractPeer() {
        stopping_ = true;
        server_.stop();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    // held_ leaves zero only when the body's provider first runs, so a return from here means a
    // generation has reached the peer and is being held.
    void wait_until_holding() const {
        while (held_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

private:
    // Writes nothing to the sink and asks to be called again, so the client waits for a body that
    // does not come. The short sleep keeps the loop from spinning and bounds how late it notices
    // stopping_.
    void hold(httplib::Response& response, const char* type) {
        response.set_chunked_content_provider(type, [this](std::size_t, httplib::DataSink&) {
            // Counts turns of this loop and not requests, so only zero or not zero has a meaning.
            ++held_;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return !stopping_.load();
        });
    }

    // Set before the server's thread starts and constant from then on, so the handlers read it
    // without a lock.
    const bool holding_;
    httplib::Server server_;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<int> held_{0};
    std::atomic<bool> stopping_{false};
    // Last among the members, so it is joined before the state its handlers use is destroyed.
    std::jthread thread_;
};

struct BackendUnderTest {
    // Declared before the backend and so destroyed after it: the backend never outlives the server
    // it talks to.
    std::shared_ptr<ContractPeer> peer;  // null for the built-in model
    std::unique_ptr<SummaryBackend> backend;
    std::string model;
    // The backend name expected in each result.
    std::string id;
};

struct BackendFactory {
    std::string name;
    // A backend that answers at once, or one whose answers take long (a holding peer, a slow model).
    std::function<BackendUnderTest(bool slow)> make;
    // The same name as in BackendUnderTest, repeated so that the contract's cases can give it
    // without making a backend.
    std::string model;
};

// A PATH that leads nowhere keeps the Ollama service from finding programs installed on the
// machine. The object is static because the service's options carry its address.
core::MapEnvironment& no_programs() {
    static core::MapEnvironment environment({{"PATH", "/nonexistent"}});
    return environment;
}

// About 7 ms a token on one thread and no end token: an answer of 320 tokens runs for seconds.
const std::vector<std::string> SLOW_MODEL{"--width", "512", "--layers", "8", "--heads", "8", "--no-eog"};
// Without end tokens, every answer has text.
const std::vector<std::string> QUICK_MODEL{"--no-eog"};

const std::vector<BackendFactory>& backend_factories() {
    // Building the list starts nothing. The lambdas read SLOW_MODEL and QUICK_MODEL only when a
    // test calls them, after the namespace's constants have been initialised.
    static const std::vector<BackendFactory> factories{
        {"Builtin",
         [](bool slow) {
             BackendUnderTest under_test;
             // There is no peer to hold an answer back here, so slowness comes from a larger model
             // file.
             under_test.backend = std::make_unique<BuiltinGgufSummaryService>(
                 "cpu", std::nullopt, std::nullopt,
                 testing::test_gguf_model(slow ? SLOW_MODEL : QUICK_MODEL).string(), "auto", "maximum",
                 testing::test_model_options());
             under_test.model = "qwen3:4b-instruct-2507-q4_K_M";
             under_test.id = "builtin_gguf";
             return under_test;
         },
         "qwen3:4b-instruct-2507-q4_K_M"},
        {"Ollama",
         [](bool slow) {
             BackendUnderTest under_test;
             // The peer comes first because the backend needs its address, and the port is known
             // only once the peer is bound.
             under_test.peer = std::make_shared<ContractPeer>(slow);
             OllamaServiceOptions options;
             options.environment = &no_programs();
             under_test.backend = std::make_unique<OllamaService>(under_test.peer->url(), 10.0, options);
             under_test.model = "qwen3:4b-instruct-2507-q4_K_M";
             under_test.id = "ollama";
             return under_test;
         },
         "qwen3:4b-instruct-2507-q4_K_M"},
        {"Api",
         [](bool slow) {
             BackendUnderTest under_test;
             under_test.peer = std::make_shared<ContractPeer>(slow);
             settings::SummaryApiProfile profile;
             profile.provider = "custom";
             // The chat route lies under /v1, which the peer's url() leaves out.
             profile.base_url = under_test.peer->url() + "/v1";
             profile.model = "model";
             profile.api_key = "key";
             under_test.backend = std::make_unique<OpenAICompatibleSummaryService>(profile);
             under_test.model = "custom:model";
             under_test.id = "api";
             return under_test;
         },
         "custom:model"},
    };
    return factories;
}

// The engine's contract over each backend. The backend handed out shares the life of its peer; a
// generation waits once the holding peer has its request, or once the slow model's process runs.
struct ContractBackends {
    // The pointer returned points at the backend but owns the whole BackendUnderTest, so the last
    // copy to go destroys the backend and then its peer. A pointer that owned only the backend
    // would let the peer go while it was still in use.
    static std::shared_ptr<SummaryBackend> share(BackendUnderTest under_test) {
        const auto held = std::make_shared<BackendUnderTest>(std::move(under_test));
        std::lock_guard lock(mutex());
        // The map holds weak pointers, so it does not keep a peer alive. Entries stay after a
        // test; a later backend at the same address simply replaces the old one.
        peers()[held->backend.get()] = held->peer;
        return {held, held->backend.get()};
    }
    static void wait_until_blocked(SummaryBackend& backend) {
        std::shared_ptr<ContractPeer> peer;
        {
            std::lock_guard lock(mutex());
            // Gives null for the built-in model, whose entry was stored without a peer. The lock
            // covers only this lookup and is released before the waiting starts.
            peer = peers()[&backend].lock();
        }
        if (peer) return peer->wait_until_holding();
        // Without a peer the backend has to be the built-in one; a reference cast throws for any
        // other kind instead of letting the wait go wrong quietly.
        auto& builtin = dynamic_cast<BuiltinGgufSummaryService&>(backend);
        while (!builtin.worker_pid()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::map<const SummaryBackend*, std::weak_ptr<ContractPeer>>& peers() {
        static std::map<const SummaryBackend*, std::weak_ptr<ContractPeer>> instance;
        return instance;
    }
};

std::vector<testing::BackendContractCase> contract_cases() {
    std::vector<testing::BackendContractCase> cases;
    for (const BackendFactory& factory : backend_factories()) {
        // Each case copies the factory's function, so servers and models are made when a test asks
        // for them and not while the tests are being registered.
        cases.push_back({
            .name = factory.name,
            .make_answering = [make = factory.make] { return ContractBackends::share(make(false)); },
            .make_blocking = [make = factory.make] { return ContractBackends::share(make(true)); },
            .wait_until_blocked = ContractBackends::wait_until_blocked,
            .model_name = factory.model,
            .prompt = "Извлеки факты: обсудили релиз.",
        });
    }
    return cases;
}

// The case names end up in the test names, where GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(AllBackends, SummaryBackendContract, ::testing::ValuesIn(contract_cases()),
                         [](const auto& info) { return info.param.name; });

// What the backends add to the contract, each over a peer or model that answers at once.
class SummaryBackendPromises : public ::testing::TestWithParam<BackendFactory> {
protected:
    // Each test gets a fresh backend and peer, so a close or a request in one cannot show in
    // another.
    void SetUp() override { under_test_ = GetParam().make(false); }
    SummaryBackend& backend() { return *under_test_.backend; }
    const std::string& model() const { return under_test_.model; }

    // Constructed before SetUp() makes the backend and destroyed after it, so it is in force for
    // the backend's whole life.
    tindrel::testing::HubEnvironment no_proxies_;
    BackendUnderTest under_test_;
};

// Four tokens are enough for some text and keep the quick model short, since without an end token
// it would run on to whatever limit it is given.
GenerationOptions small(int max_tokens = 4) {
    return GenerationOptions{{"max_tokens", max_tokens}, {"context_tokens", 8192}};
}

TEST_P(SummaryBackendPromises, EnsuresTheModelAndAnswersWithItsOwnName) {
    std::vector<SummaryProgress> reports;
    // The reports on the way differ between backends, so only two things are required: at least
    // one report, and the last at 100 percent.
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

TEST_P(SummaryBackendPromises, RefusesAPromptThatDoesNotFitBeforeGenerating) {
    // The built-in model has no peer to ask, so for it only the error's text is checked.
    const int before = under_test_.peer ? under_test_.peer->requests() : 0;
    const std::string error =
        error_text([&] { backend().generate(model(), std::string(9000, 'x'), {}, small()); });
    EXPECT_TRUE(error.starts_with("Промпт саммери не помещается в контекст: ")) << error;
    if (under_test_.peer) {
        // An equal count shows that the backend refused the prompt by itself, before it reached
        // the peer.
        EXPECT_EQ(under_test_.peer->requests(), before);
    }
}

TEST_P(SummaryBackendPromises, CloseStopsEveryOperationUntilTheCancellationIsReset) {
    // Closing after a finished generation covers a backend that has already been at work; the
    // contract's own test closes one that has done nothing yet.
    backend().generate(model(), "Привет", {}, small());
    backend().close();
    EXPECT_TRUE(backend().cancelled());
    EXPECT_EQ(error_text([&] { backend().generate(model(), "Привет", {}, small()); }),
              "Саммери остановлено.");
    EXPECT_EQ(error_text([&] { backend().ensure_model(model(), {}); }), "Саммери остановлено.");
    EXPECT_EQ(error_text([&] { backend().count_prompt_tokens(model(), "Привет"); }), "Саммери остановлено.");
    // A second close before the single reset: the backend must still come back to work.
    backend().close();
    backend().reset_cancellation();
    EXPECT_FALSE(backend().cancelled());
    EXPECT_FALSE(backend().generate(model(), "Привет", {}, small()).backend->empty());
}

INSTANTIATE_TEST_SUITE_P(AllBackends, SummaryBackendPromises, ::testing::ValuesIn(backend_factories()),
                         [](const ::testing::TestParamInfo<BackendFactory>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace tindrel::summaries
