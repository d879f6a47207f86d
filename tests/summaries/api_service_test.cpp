// The OpenAI-compatible backend against a loopback chat-completions service, over HTTP and over
// HTTPS with a certificate made for the test: what it sends, what it reads, and the texts of its
// failures.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <future>
#include <mutex>

#include "core/child_process.h"
#include "core/logging.h"
#include "summaries/api_service.h"
#include "summaries/context_budget.h"
#include "support/error_text.h"
#include "support/http_proxy.h"
#include "support/hub_environment.h"
#include "support/temp_dir.h"

namespace tindrel::summaries {
namespace {

using Json = nlohmann::ordered_json;
using tindrel::testing::error_text;

// One scripted answer. The defaults make a successful one: the text "Итог", finish reason "stop"
// and 5 completion tokens. The handler looks at silent first, then status, then endless, so a
// silent script ignores the rest and an endless one still sends its status but not its body.
struct ApiScript {
    int status = 200;
    std::string body =
        R"({"choices":[{"message":{"content":"Итог"},"finish_reason":"stop"}],"usage":{"completion_tokens":5}})";
    bool silent = false;  // the connection is taken and nothing ever comes
    bool endless = false;
    // Pause between the endless body's 64 KiB pieces; a loopback link without one passes 16 MB
    // before a Stop a tenth of a second later can arrive.
    std::chrono::milliseconds piece_pause{0};
};

// What the handler records of one request. The body is kept as ordered JSON, so the order in which
// the service wrote its keys survives and can be compared.
struct SeenCall {
    std::string authorization;
    std::string content_type;
    std::string user_agent;
    Json body;
};

// Serves POST /v1/chat/completions.
template <typename Server>
class FakeApi {
public:
    // The arguments go straight to the server's constructor: none for httplib::Server, the
    // certificate and key paths for httplib::SSLServer.
    template <typename... Args>
    explicit FakeApi(Args&&... args) : server_(std::forward<Args>(args)...) {
        // The route is registered before the listening thread starts, so no request can arrive
        // while it is absent.
        server_.Post(
            "/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
                ApiScript script;
                {
                    std::lock_guard lock(mutex_);
                    // The call is recorded before any answer is made, so a silent or endless
                    // answer still leaves its request in calls().
                    calls_.push_back({request.get_header_value("Authorization"),
                                      request.get_header_value("Content-Type"),
                                      request.get_header_value("User-Agent"), Json::parse(request.body)});
                    // The answer is made from a copy with the lock released. A silent or endless
                    // answer can last as long as the server, and set() and calls() need the mutex
                    // meanwhile.
                    script = script_;
                }
                // The handler holds its worker until the destructor sets stopping_. Without that
                // check the worker would never finish and the listening thread could not be
                // joined.
                if (script.silent) {
                    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return;
                }
                response.status = script.status;
                if (script.endless) {
                    // The provider is called again for as long as it returns true, and it never
                    // marks the body as done, so the body has no end. It runs after this handler
                    // has returned, which is why the pause is captured by value and not through
                    // the local script.
                    response.set_chunked_content_provider(
                        "application/json",
                        [this, pause = script.piece_pause](std::size_t, httplib::DataSink& sink) {
                            const std::string piece(65536, ' ');
                            if (pause.count() > 0) std::this_thread::sleep_for(pause);
                            // Two things end the stream: the server being destroyed, or a failed
                            // write once the client has hung up.
                            return !stopping_ && sink.write(piece.data(), piece.size());
                        });
                    return;
                }
                response.set_content(script.body, "application/json");
            });
        // Binding happens here and not in the thread, so port_ is set before anyone can ask for
        // base().
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread(core::logged_thread("fake-api", [this] { server_.listen_after_bind(); }));
        // The constructor returns only when the server is running, so a test can call it at once.
        server_.wait_until_ready();
    }
    // stopping_ is set before stop() so that handlers still looping can leave. The thread itself
    // is joined afterwards, when thread_ is destroyed.
    ~FakeApi() {
        stopping_ = true;
        server_.stop();
    }

    std::string base(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + "/v1";
    }
    // Applies to requests that arrive later; one already being answered keeps its own copy of the
    // earlier script.
    void set(const ApiScript& script) {
        std::lock_guard lock(mutex_);
        script_ = script;
    }
    std::vector<SeenCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Server server_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    ApiScript script_;
    std::vector<SeenCall> calls_;
    // Declared last, so destroyed first: the join happens while the server, the mutex and the
    // recorded calls still exist for the running handlers.
    std::jthread thread_;
};

settings::SummaryApiProfile profile(const std::string& provider, const std::string& base,
                                    const std::string& key = "sk-test") {
    settings::SummaryApiProfile profile;
    profile.provider = provider;
    profile.base_url = base + "/";
    profile.model = "test-model";
    profile.api_key = key;
    return profile;
}

Json schema() {
    return Json::parse(R"({"type":"object","properties":{"facts":{"type":"array"}},"required":["facts"]})");
}

TEST(ApiService, SendsTheBodyInItsOrderWithTheProvidersResponseFormat) {
    tindrel::testing::HubEnvironment no_proxies;
    FakeApi<httplib::Server> api;
    const struct {
        const char* provider;
        Json format;
    } cases[] = {
        {"openai",
         Json{{"type", "json_schema"},
              {"json_schema", {{"name", "grounded_summary_facts"}, {"strict", true}, {"schema", schema()}}}}},
        {"openrouter", Json{{"type", "json_object"}}},
        {"deepseek", Json{{"type", "json_object"}}},
        {"custom", nullptr},
    };
    // Each case has its own service but shares the server, whose list of calls grows; back() is
    // therefore the call of the current case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        OpenAICompatibleSummaryService service(profile(c.provider, api.base()));
        // The model name passed here has no effect: the body and the result both carry the
        // profile's "test-model".
        const SummaryGenerationResult result = service.generate(
            "ignored", "Фрагмент", {},
            GenerationOptions{{"temperature", 0}, {"response_schema", schema()}, {"top_k", 3}});
        EXPECT_EQ(result.text, "Итог");
        EXPECT_EQ(result.finish_reason, "stop");
        EXPECT_EQ(result.generated_tokens, 5);
        // The scripted usage has no prompt count, so the result carries the conservative estimate
        // for the user's text.
        EXPECT_EQ(result.prompt_tokens, conservative_summary_prompt_tokens("Фрагмент"));
        EXPECT_EQ(result.backend, "api");
        EXPECT_EQ(result.model, std::string(c.provider) + ":test-model");
        const SeenCall call = api.calls().back();
        EXPECT_EQ(call.authorization, "Bearer sk-test");
        EXPECT_EQ(call.content_type, "application/json");
        EXPECT_EQ(call.user_agent, "tindrel");
        // Keys are inserted in the order the service must send them, and dump() keeps that order,
        // so a reordered body fails even when its values are equal. top_p and max_tokens are not
        // among the options given above: 0.9 and 640 are what the service sends in their absence.
        Json expected{
            {"model", "test-model"},
            {"messages", Json::array({{{"role", "system"}, {"content", std::string(SUMMARY_SYSTEM_PROMPT)}},
                                      {{"role", "user"}, {"content", "Фрагмент"}}})},
            {"temperature", 0},
            {"top_p", 0.9},
            {"max_tokens", 640}};
        // For "custom" the key must be absent altogether, not sent as null. For the others it
        // comes last.
        if (!c.format.is_null()) expected["response_format"] = c.format;
        EXPECT_EQ(call.body.dump(), expected.dump()) << "a temperature of 0 is a value; top_k is not sent";
    }
}

TEST(ApiService, ReadsTheAnswersFallbacks) {
    tindrel::testing::HubEnvironment no_proxies;
    FakeApi<httplib::Server> api;
    OpenAICompatibleSummaryService service(profile("custom", api.base()));
    ApiScript script;
    // One answer takes four fallbacks: empty content gives way to "text", the think block and
    // outer spaces are removed to leave "Текст", a missing finish reason becomes "stop", and
    // output_tokens given as the string "7" is read as the number 7.
    script.body =
        R"({"choices":[{"message":{"content":""},"text":"<think>x</think> Текст "}],"usage":{"output_tokens":"7"}})";
    api.set(script);
    const SummaryGenerationResult result = service.generate("m", "p", {}, {});
    EXPECT_EQ(result.text, "Текст");
    EXPECT_EQ(result.finish_reason, "stop");
    EXPECT_EQ(result.generated_tokens, 7);
    script.body = R"({"choices":[{"message":{"content":"ok"}}]})";
    api.set(script);
    // No usage in the answer means an unknown count, which is kept apart from zero.
    EXPECT_EQ(service.generate("m", "p", {}, {}).generated_tokens, std::nullopt);
    // A blank content still counts as a working connection: test_connection() returns "ok" though
    // the model said nothing.
    script.body = R"({"choices":[{"message":{"content":"  "}}]})";
    api.set(script);
    EXPECT_EQ(service.test_connection(), "ok");
    // The connection test sends its own small request, with 16 tokens at most and its own sampling
    // values, and not the 640 and 0.9 of an ordinary generation.
    const Json sent = api.calls().back().body;
    EXPECT_EQ(sent["max_tokens"], 16);
    EXPECT_EQ(sent["temperature"], 0.0);
    EXPECT_EQ(sent["top_p"], 1.0);
    EXPECT_EQ(sent["messages"][1]["content"], "Ответь одним словом: ok");
}

TEST(ApiService, FailuresGiveThePartsTexts) {
    tindrel::testing::HubEnvironment no_proxies;
    FakeApi<httplib::Server> api;
    OpenAICompatibleSummaryService service(profile("openai", api.base()));
    // The detail after the colon is taken from the error's message, else its type, else the error
    // when it is a plain string, else the JSON body itself, as with the quoted "no such route". An
    // HTML or empty body adds nothing, so a 400 without a body ends at the status. A 200 can fail
    // too, when choices is missing, empty or holds something other than an object.
    const struct {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {401, R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})",
         "ключ API неверный или нет доступа к модели: Incorrect API key"},
        {403, R"({"error":{"type":"forbidden"}})", "ключ API неверный или нет доступа к модели: forbidden"},
        {429, R"({"error":"slow down"})", "лимит API, баланс или частота запросов исчерпаны: slow down"},
        {503, "<html><body>Service Unavailable</body></html>", "API временно недоступен (503)"},
        {404, R"("no such route")", "API вернул ошибку HTTP 404: \"no such route\""},
        {400, "", "API вернул ошибку HTTP 400"},
        {200, R"({"choices":[]})", "API вернул ответ без choices."},
        {200, R"({"result":"x"})", "API вернул ответ без choices."},
        {200, R"({"choices":["x"]})", "API вернул некорректный choice."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ApiScript script;
        script.status = c.status;
        script.body = c.body;
        api.set(script);
        // The same service makes every call, so a failure must leave it able to send the next one.
        EXPECT_EQ(error_text([&] { service.generate("m", "p", {}, {}); }), c.error);
    }
    // A success status with a body that is not JSON counts as an unavailable API. Only the start
    // of the text is compared here.
    ApiScript html;
    html.body = "<html>";
    api.set(html);
    EXPECT_TRUE(error_text([&] { service.generate("m", "p", {}, {}); }).starts_with("API недоступен: "));
}

TEST(ApiService, AMissingKeyOrAPlainHttpAddressElsewhereIsRefusedBeforeSending) {
    tindrel::testing::HubEnvironment no_proxies;
    FakeApi<httplib::Server> api;
    // A key of two spaces counts as missing, so the key must be trimmed before it is checked.
    OpenAICompatibleSummaryService keyless(profile("deepseek", api.base(), "  "));
    EXPECT_EQ(error_text([&] { keyless.ensure_model("m", {}); }),
              "Укажите API key для DeepSeek в настройках.");
    EXPECT_EQ(error_text([&] { keyless.generate("m", "p", {}, {}); }),
              "Укажите API key для DeepSeek в настройках.");
    // The key never goes over plain HTTP to another machine.
    OpenAICompatibleSummaryService remote(profile("custom", "http://api.example.invalid/v1"));
    // Names under .invalid never resolve, so this address can reach no real host. The expected
    // prefix tells the refusal from a failed lookup, which would read as an unavailable API.
    const std::string refused = error_text([&] { remote.generate("m", "p", {}, {}); });
    EXPECT_TRUE(refused.starts_with("API key передаётся только по HTTPS")) << refused;
    EXPECT_TRUE(api.calls().empty());

    // With a key present the check makes exactly one report, already complete at 1 of 1. The label
    // shows the provider's display name, "Grok / xAI", while the model spec below is named by its
    // id, "xai".
    std::vector<SummaryProgress> reports;
    OpenAICompatibleSummaryService ready(profile("xai", api.base()));
    ready.ensure_model("m", [&](const SummaryProgress& p) { reports.push_back(p); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (SummaryProgress{.stage = "API готов",
                                           .completed_units = 1,
                                           .total_units = 1,
                                           .percent = 100,
                                           .label = "API · Grok / xAI · test-model",
                                           .detail = "ключ найден"}));
    EXPECT_TRUE(ready.offers(SummaryBackendOperation::summary_model_spec));
    const settings::SummaryModelSpec spec = ready.summary_model_spec(std::nullopt);
    EXPECT_EQ(spec.name, "xai:test-model");
    EXPECT_EQ(spec.estimated_memory_mb, 0);
}

TEST(ApiService, NoConnectionSilenceAndAnEndlessBodyEachEndInTime) {
    tindrel::testing::HubEnvironment no_proxies;
    // Only the port number is kept; the rest of the returned pair is a temporary that goes at the
    // end of this statement.
    const int closed = tindrel::testing::bind_loopback_port().second;
    OpenAICompatibleSummaryService unreachable(
        profile("custom", "http://127.0.0.1:" + std::to_string(closed) + "/v1"), 2.0);
    const std::string refused = error_text([&] { unreachable.generate("m", "p", {}, {}); });
    EXPECT_TRUE(refused.starts_with("API недоступен: ")) << refused;
    // A refused connection must keep its own reason and not be reported as the timeout, although
    // both share the prefix.
    EXPECT_NE(refused, "API недоступен: таймаут запроса.");

    FakeApi<httplib::Server> api;
    ApiScript silent;
    silent.silent = true;
    api.set(silent);
    // The limit of one second keeps the wait short. The silent handler stays in its worker after
    // the client gives up, and the later calls are served by other workers.
    OpenAICompatibleSummaryService quick(profile("custom", api.base()), 1.0);
    EXPECT_EQ(error_text([&] { quick.generate("m", "p", {}, {}); }), "API недоступен: таймаут запроса.");

    // With no pause the pieces come as fast as the loopback passes them, and 256 pieces of 64 KiB
    // already make 16 MiB, so the size limit ends this call and not the clock.
    ApiScript endless;
    endless.endless = true;
    api.set(endless);
    OpenAICompatibleSummaryService service(profile("custom", api.base()));
    EXPECT_EQ(error_text([&] { service.generate("m", "p", {}, {}); }),
              "API недоступен: ответ сервиса больше 16 MB.");
    // An error's body that never ends: read up to a bound, the status then says what failed.
    ApiScript failing = endless;
    failing.status = 503;
    api.set(failing);
    EXPECT_EQ(error_text([&] { service.generate("m", "p", {}, {}); }), "API временно недоступен (503)");

    // Stop while the body streams: the call ends within a fraction of a second.
    ApiScript streaming = endless;
    // At 20 ms a piece, the tenth of a second before close() lets through about five pieces, some
    // 320 KiB. Reaching 16 MB would take about five seconds, so the size error cannot come before
    // the Stop.
    streaming.piece_pause = std::chrono::milliseconds(20);
    api.set(streaming);
    auto generated = std::async(std::launch::async,
                                [&] { return error_text([&] { service.generate("m", "p", {}, {}); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This comes last in the test because a closed service stays cancelled until it is reset.
    service.close();
    EXPECT_EQ(generated.get(), "Саммери остановлено.");
}

// A service on this machine is reached directly whatever proxy the environment names: the proxy
// would read the transcripts and the key.
TEST(ApiService, AServiceOnThisMachineIsReachedWithoutTheConfiguredProxy) {
    FakeApi<httplib::Server> api;
    tindrel::testing::LoopbackProxy proxy;
    tindrel::testing::HubEnvironment environment;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) environment.set(name, proxy.url());
    const std::string port = api.base().substr(api.base().rfind(':') + 1);
    for (const std::string& base : {api.base(), "http://localhost:" + port}) {
        SCOPED_TRACE(base);
        // Created after the proxy variables are set, so they are in force both when the service is
        // built and when it sends.
        OpenAICompatibleSummaryService service(profile("custom", base));
        EXPECT_EQ(service.generate("m", "p", {}, {}).text, "Итог");
    }
    // Both counts are needed: two calls at the server show that the requests arrived, and none at
    // the proxy shows that they went directly.
    EXPECT_EQ(api.calls().size(), 2u);
    EXPECT_EQ(proxy.request_count(), 0u);
}

// A TLS server's certificate and key, made for 127.0.0.1.
class TestCertificate {
public:
    // The certificate signs itself, so one file can serve both as the server's certificate and as
    // the root a client trusts. The address is also given as a subjectAltName because clients
    // match an IP address there. The key has no passphrase, so the server can load it unattended.
    TestCertificate() {
        core::SpawnOptions make;
        make.argv = {"openssl",  "req",
                     "-x509",    "-newkey",
                     "rsa:2048", "-nodes",
                     "-keyout",  key().string(),
                     "-out",     certificate().string(),
                     "-days",    "2",
                     "-subj",    "/CN=127.0.0.1",
                     "-addext",  "subjectAltName=IP:127.0.0.1"};
        make.stderr_mode = core::StreamMode::null;
        // Stopping here makes a failed openssl run show as itself and not as a TLS failure later
        // in the test.
        if (!core::run_process(make).status.success())
            throw std::runtime_error("openssl could not make a certificate");
    }
    std::filesystem::path certificate() const { return folder_ / "cert.pem"; }
    std::filesystem::path key() const { return folder_ / "key.pem"; }

private:
    tindrel::testing::TempDir folder_;
};

TEST(ApiService, OverHttpsWithTrustedRootsAndATlsFailureAsAConnectionFailure) {
    tindrel::testing::HubEnvironment environment;
    const TestCertificate certificate;
    // The paths are temporaries that live until the end of this statement, long enough for the
    // constructor to load the files.
    FakeApi<httplib::SSLServer> api(certificate.certificate().c_str(), certificate.key().c_str());
    OpenAICompatibleSummaryService service(profile("openai", api.base("https")));
    // The certificate is not yet among the trusted roots, so the handshake fails before any
    // request is sent.
    const std::string untrusted = error_text([&] { service.generate("m", "p", {}, {}); });
    EXPECT_TRUE(untrusted.starts_with("API недоступен: ")) << untrusted;
    EXPECT_NE(untrusted, "API недоступен: таймаут запроса.");

    // The variable is set after the service was built and after its first call failed, yet the
    // next call succeeds. The service must therefore pick up the roots for each call and not keep
    // those from its construction.
    environment.set("SSL_CERT_FILE", certificate.certificate().string());
    EXPECT_EQ(service.generate("m", "p", {}, {}).text, "Итог");
    EXPECT_EQ(api.calls().back().authorization, "Bearer sk-test");
}

}  // namespace
}  // namespace tindrel::summaries
