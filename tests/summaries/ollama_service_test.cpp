// The Ollama backend against a loopback Ollama service that records what it is sent and answers
// with JSON lines, errors, streams without end or silence; and `ollama pull` through fake programs
// on a search path of the test's own.
#include <gtest/gtest.h>

#include <httplib.h>

#include <sys/socket.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/environment.h"
#include "core/logging.h"
#include "summaries/context_budget.h"
#include "summaries/ollama_service.h"
#include "summaries/summary_errors.h"
#include "support/error_text.h"
#include "support/files.h"
#include "support/http_proxy.h"
#include "support/hub_environment.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace tindrel::summaries {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tindrel::testing::error_text;
using tindrel::testing::TempDir;

// The service's default tag list does not hold this model's tag, so ensure_model has to pull it.
constexpr const char* QWEN3_4B = "qwen3:4b-instruct-2507-q4_K_M";

// What the fake service answers; changed by the tests between calls.
struct OllamaScript {
    int version_status = 200;
    std::string version_body = R"({"version":"0.9.1"})";
    std::string tags_body = R"({"models":[{"name":"phi4-mini:3.8b-q4_K_M"}]})";
    // Each entry is sent with a newline added, so an empty string becomes a blank line in the
    // stream.
    std::vector<std::string> pull_lines;
    int pull_status = 200;
    std::vector<std::string> generate_lines;
    int generate_status = 200;
    // Sent for a status of 400 or more, unless generate_endless is set; then the error's body is
    // the endless stream.
    std::string generate_error_body;
    bool generate_endless = false;  // "response" lines until the client goes
    bool generate_silent = false;   // the head, then nothing
    bool generate_endless_line = false;  // one "response" line that never ends
};

// An HTTP server on its own thread that plays Ollama. Its handlers run beside the test, so the
// script and the recorded bodies are shared under mutex_: a handler works from a copy of the
// script, and a test replaces the whole script with set. Bodies are recorded for the two POST
// routes alone, so version and tag requests do not show up in bodies().
class FakeOllama {
public:
    FakeOllama() {
        server_.Get("/api/version", [this](const httplib::Request&, httplib::Response& response) {
            // One copy serves the whole reply, so status and body come from the same script even
            // if a test calls set meanwhile.
            const OllamaScript script = current();
            response.status = script.version_status;
            response.set_content(script.version_body, "application/json");
        });
        server_.Get("/api/tags", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(current().tags_body, "application/json");
        });
        server_.Post("/api/pull", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            const OllamaScript script = current();
            response.status = script.pull_status;
            std::string body;
            for (const auto& line : script.pull_lines) body += line + "\n";
            response.set_content(body, "application/x-ndjson");
        });
        server_.Post("/api/generate", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            const OllamaScript script = current();
            response.status = script.generate_status;
            // An error status combined with generate_endless falls through to the streaming branch
            // below and keeps its status.
            if (script.generate_status >= 400 && !script.generate_endless) {
                response.set_content(script.generate_error_body, "application/json");
                return;
            }
            if (script.generate_endless || script.generate_silent || script.generate_endless_line) {
                const bool silent = script.generate_silent;
                const bool one_line = script.generate_endless_line;
                // httplib calls the provider again and again until it returns false or the client
                // has gone. The flags are captured by value because script is gone by the time the
                // provider runs.
                response.set_chunked_content_provider(
                    "application/x-ndjson", [this, silent, one_line](std::size_t offset, httplib::DataSink& sink) {
                        if (stopping_) return false;
                        // Returning true without writing keeps the response open with no data. The
                        // sleep avoids a busy loop and lets the provider notice stopping_ within
                        // about 50 ms.
                        if (silent) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            return !stopping_.load();
                        }
                        if (one_line) {
                            // The offset counts the bytes already written, so the opening of the
                            // object goes out once, at 0. Later calls add 65536 letters each, and
                            // neither the closing quote nor a newline ever comes.
                            const std::string piece = offset == 0 ? std::string(R"({"response":")") : std::string(65536, 'a');
                            return sink.write(piece.data(), piece.size());
                        }
                        const std::string line = R"({"response":"бла ","done":false})"
                                                 "\n";
                        return sink.write(line.data(), line.size());
                    });
                return;
            }
            std::string body;
            for (const auto& line : script.generate_lines) body += line + "\n";
            response.set_content(body, "application/x-ndjson");
        });
        // Binding happens before the thread starts, so port_ is known and fixed by the time anyone
        // asks for url().
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread(core::logged_thread("fake-ollama", [this] { server_.listen_after_bind(); }));
        // Without this wait, a test's first request could arrive before the server is listening.
        server_.wait_until_ready();
    }
    ~FakeOllama() {
        // The flag is set before stop so that providers still streaming return false and let their
        // handlers finish.
        stopping_ = true;
        server_.stop();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    void set(const OllamaScript& script) {
        std::lock_guard lock(mutex_);
        script_ = script;
    }
    // Returns a copy, since a handler may append while the test is looking at the list.
    std::vector<Json> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    OllamaScript current() const {
        std::lock_guard lock(mutex_);
        return script_;
    }
    void record(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        bodies_.push_back(Json::parse(request.body));
    }

    httplib::Server server_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    OllamaScript script_;
    std::vector<Json> bodies_;
    // Declared last so that it is destroyed first: the thread is joined while the server, the
    // mutex and the script it uses still exist.
    std::jthread thread_;
};

// A search path holding one `ollama` program made of the script.
class FakeOllamaProgram {
public:
    explicit FakeOllamaProgram(const std::string& script) {
        const fs::path program = folder_ / "ollama";
        tindrel::testing::write_file(program, "#!/bin/sh\n" + script + "\n");
        // The owner's execute permission is needed for the script to be run as a command.
        fs::permissions(program, fs::perms::owner_all);
        // The test's folder comes first, so this program wins over an installed `ollama`. The
        // system folders stay on the path for tools the scripts call, such as touch and sleep.
        environment_.set("PATH", folder_.path().string() + ":/usr/bin:/bin");
    }
    core::Environment& environment() { return environment_; }
    fs::path marker(const std::string& name) const { return folder_ / name; }

private:
    TempDir folder_;
    core::MapEnvironment environment_;
};

// The options hold a pointer to the environment, so the environment has to outlive any service
// built from them. The tests therefore create the program before the service.
OllamaServiceOptions with_environment(core::Environment& environment) {
    OllamaServiceOptions options;
    options.environment = &environment;
    return options;
}

core::MapEnvironment& no_programs() {
    // Static, so pointers to it stay valid for services in any test. The one folder on its path
    // does not exist, so no `ollama` can be found there.
    static core::MapEnvironment environment({{"PATH", "/nonexistent"}});
    return environment;
}

TEST(OllamaProbes, TheServiceProbeHoldsItsTimeEvenAgainstSilence) {
    FakeOllama ollama;
    // A base address with a trailing slash has to work as well as one without.
    EXPECT_TRUE(ollama_service_available(ollama.url() + "/"));
    OllamaScript failing;
    failing.version_status = 500;
    ollama.set(failing);
    EXPECT_FALSE(ollama_service_available(ollama.url()));

    // A port that accepts and never answers: false in about the probe's time, not the read limit's.
    const auto [socket, port] = tindrel::testing::bind_loopback_port();
    // Once the socket listens, the kernel completes connections into the backlog although nobody
    // calls accept. The probe therefore connects and then waits for a reply that does not come.
    ASSERT_EQ(::listen(socket.get(), 4), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ollama_service_available("http://127.0.0.1:" + std::to_string(port), 0.35));
    // The bound is far above the 0.35 seconds asked for, which leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // The temporary pair lives until the probe has returned, so the port stays bound to a socket
    // that does not listen and the connection is refused.
    EXPECT_FALSE(ollama_service_available("http://127.0.0.1:" +
                                          std::to_string(tindrel::testing::bind_loopback_port().second)));
}

TEST(OllamaProbes, TheCommandDeviceOptionsAndTags) {
    FakeOllamaProgram program("exit 0");
    EXPECT_TRUE(ollama_command_available(program.environment()));
    EXPECT_FALSE(ollama_command_available(no_programs()));
    EXPECT_TRUE(ollama_is_available(program.environment()));
    EXPECT_EQ(ollama_options_for_device("cpu"), (GenerationOptions{{"num_gpu", 0}}));
    // For these modes no option is set at all, which leaves the choice of GPU layers to Ollama.
    for (const char* mode : {"auto", "cuda", "metal"})
        EXPECT_EQ(ollama_options_for_device(mode), GenerationOptions::object());
    EXPECT_EQ(summary_model_ollama_tag(QWEN3_4B), "qwen3:4b");
    // An unknown model name gives the default tag instead of an error.
    EXPECT_EQ(summary_model_ollama_tag("unknown"), "qwen3:4b");
}

TEST(OllamaService, AMissingTagIsPulledWithRoundedProgress) {
    FakeOllama ollama;
    OllamaScript script;
    // Five lines give four reports, because the blank one is skipped. The "3" sent as a string
    // must be read as a number too.
    script.pull_lines = {R"({"status":"pulling manifest"})", "",
                         R"({"status":"downloading","completed":1,"total":8})",
                         R"({"status":"downloading","completed":"3","total":8})", R"({"status":"success"})"};
    ollama.set(script);
    OllamaService service(ollama.url(), 10.0, with_environment(no_programs()));
    std::vector<SummaryProgress> reports;
    service.ensure_model(QWEN3_4B, [&](const SummaryProgress& p) { reports.push_back(p); });
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(
        reports[0],
        (SummaryProgress{.stage = "скачивание модели", .label = "qwen3:4b", .detail = "pulling manifest"}));
    EXPECT_EQ(reports[1].completed_units, 1);
    EXPECT_EQ(reports[1].total_units, 8);
    // The two values together pin the rounding: 1/8 is 12.5 and 3/8 is 37.5. Rounding halves up
    // would give 13 and 38, cutting them off 12 and 37; halves to even give 12 and 38.
    EXPECT_EQ(reports[1].percent, 12) << "12.5 rounds to even";
    EXPECT_EQ(reports[2].percent, 38) << "37.5 rounds to even";
    EXPECT_EQ(ollama.bodies().front(), (Json{{"name", "qwen3:4b"}, {"stream", true}}));

    // Present: one report and no pull.
    std::vector<SummaryProgress> ready;
    service.ensure_model("phi4-mini:3.8b-q4_K_M", [&](const SummaryProgress& p) { ready.push_back(p); });
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0], (SummaryProgress{.stage = "модель готова",
                                         .completed_units = 1,
                                         .total_units = 1,
                                         .percent = 100,
                                         .label = "Phi-4-mini",
                                         .detail = "Модель уже есть локально в Ollama"}));
    // Still the one body from the first model's pull.
    EXPECT_EQ(ollama.bodies().size(), 1u);
    EXPECT_EQ(service.check_available(), "0.9.1");
}

TEST(OllamaService, AServiceThatDoesNotAnswerIsNamedAndTheCommandIsNotTried) {
    // $0 is the program's own path, so running it would leave "ollama.ran" beside it, the file
    // that marker names.
    FakeOllamaProgram program("touch \"$0.ran\"; exit 1");
    OllamaService service("http://127.0.0.1:" + std::to_string(tindrel::testing::bind_loopback_port().second),
                          10.0, with_environment(program.environment()));
    // An empty progress callback is allowed.
    const std::string error = error_text([&] { service.ensure_model(QWEN3_4B, {}); });
    EXPECT_TRUE(error.starts_with(
        "Ollama не отвечает на http://localhost:11434. Установите Ollama и запустите сервис: "))
        << error;
    EXPECT_FALSE(fs::exists(program.marker("ollama.ran")));
}

TEST(OllamaService, AFailedRestPullFallsBackToTheCommandAndNamesBothFailures) {
    FakeOllama ollama;
    OllamaScript script;
    // The failure arrives inside a stream whose status is 200, so it can be seen only by reading
    // the lines.
    script.pull_lines = {R"({"status":"pulling"})",
                         R"({"error":"pull model manifest: file does not exist"})"};
    ollama.set(script);
    // The command is run as `ollama pull <tag>`, which makes $2 the tag. The carriage returns
    // imitate a progress display that rewrites its line: each step must become a detail of its
    // own, and the final "\r\n" must not add an empty one. The line on stderr is both the last
    // detail and the command's failure in the error text.
    FakeOllamaProgram program(
        "echo \"pulling $2\"; printf 'step 1\\rstep 2\\r\\n'; echo 'Error: no space left' >&2; exit 1");
    OllamaService service(ollama.url(), 10.0, with_environment(program.environment()));
    std::vector<std::string> details;
    const std::string error = error_text([&] {
        service.ensure_model(QWEN3_4B,
                             [&](const SummaryProgress& p) { details.push_back(p.detail.value_or("")); });
    });
    EXPECT_EQ(error,
              "Не удалось скачать модель Ollama через REST или `ollama pull`: Error: no space left. REST "
              "ошибка: pull "
              "model manifest: file does not exist");
    EXPECT_EQ(details,
              (std::vector<std::string>{"pulling", "REST недоступен, пробую `ollama pull`",
                                        "pulling qwen3:4b", "step 1", "step 2", "Error: no space left"}));

    // Without the command the REST error itself is the answer.
    OllamaService alone(ollama.url(), 10.0, with_environment(no_programs()));
    EXPECT_EQ(error_text([&] { alone.ensure_model(QWEN3_4B, {}); }),
              "pull model manifest: file does not exist");
    // Asked for directly, the command's absence is an error of its own.
    EXPECT_TRUE(error_text([&] {
                    alone.pull_model_cli("qwen3:4b", {});
                }).starts_with("Команда `ollama` не найдена. Установите Ollama: "));
}

TEST(OllamaService, CloseEndsAPullCommandThatIgnoresTerminate) {
    // The shell ignores TERM, and the sleeps it starts inherit that, so a polite request ends
    // neither. "started" is printed after the trap is set, so seeing it proves that the trap is in
    // place.
    FakeOllamaProgram program("trap '' TERM; echo started; while true; do sleep 0.1; done");
    OllamaServiceOptions options = with_environment(program.environment());
    // The same length as the bound on close below, so a close that sat out the grace period would
    // fail the test.
    options.pull_stop_grace = std::chrono::milliseconds(500);
    // No service is needed at this address, because pull_model_cli goes straight to the command.
    OllamaService service("http://127.0.0.1:1", 10.0, options);
    std::promise<void> started;
    auto pulled = std::async(std::launch::async, [&] {
        return error_text([&] {
            service.pull_model_cli("qwen3:4b", [&, once = false](const SummaryProgress& p) mutable {
                // A promise can be set once; a second set_value would throw inside the callback.
                if (!once && p.detail == "started") {
                    once = true;
                    started.set_value();
                }
            });
        });
    });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto closing = std::chrono::steady_clock::now();
    service.close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(500))
        << "close never waits";
    // This is where the test waits for the pull to end. The text must be the one for a stop, not
    // one about how the command exited.
    EXPECT_EQ(pulled.get(), "Саммери остановлено.");
}

TEST(OllamaService, GenerationSendsTheOptionsAsOllamaNamesThem) {
    FakeOllama ollama;
    OllamaScript script;
    // The answer is put together from several lines, and the <think> part is taken out of the
    // result. The count comes as the string "12" and must be read as a number.
    script.generate_lines = {R"({"response":"<think>план</think>","done":false})",
                             R"({"response":"{\"facts\": []}","done":false})",
                             R"({"response":"","done":true,"eval_count":"12"})"};
    ollama.set(script);
    OllamaService service(ollama.url(), 10.0, with_environment(no_programs()));
    const Json schema = Json::parse(R"({"type":"object","properties":{"facts":{"type":"array"}}})");
    // Covers each way an option is treated: temperature and num_gpu keep their names, max_tokens
    // becomes num_predict, context_tokens becomes num_ctx, safety_tokens is not sent, and
    // response_schema leaves the options to become the top-level "format".
    const GenerationOptions options{{"temperature", 0},   {"num_gpu", 0},
                                    {"max_tokens", 640},  {"context_tokens", 8192},
                                    {"safety_tokens", 9}, {"response_schema", schema}};
    const SummaryGenerationResult result = service.generate(QWEN3_4B, "Фрагмент", {}, options);
    EXPECT_EQ(result.text, R"({"facts": []})");
    EXPECT_EQ(result.finish_reason, "stop") << "no reason named: stop";
    EXPECT_EQ(result.generated_tokens, 12);
    // The reply carries no prompt count, so the result holds the local estimate.
    EXPECT_EQ(result.prompt_tokens, conservative_summary_prompt_tokens("Фрагмент"));
    EXPECT_EQ(result.backend, "ollama");
    EXPECT_EQ(result.model, "qwen3:4b");
    const Json sent = ollama.bodies().back();
    EXPECT_EQ(
        sent,
        (Json{{"model", "qwen3:4b"},
              {"prompt", "Фрагмент"},
              {"system", std::string(SUMMARY_SYSTEM_PROMPT)},
              {"stream", true},
              {"options", {{"temperature", 0}, {"num_gpu", 0}, {"num_predict", 640}, {"num_ctx", 8192}}},
              {"format", schema}}));
}

TEST(OllamaService, StreamFailuresGiveThePartsTexts) {
    FakeOllama ollama;
    OllamaService service(ollama.url(), 10.0, with_environment(no_programs()));
    // An empty error marks the case whose text comes from the JSON parser; there the test looks
    // for a fragment instead of the whole message.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::string error;
    } cases[] = {
        {"an error line", {R"({"response":"a"})", R"({"error":"model crashed"})"}, "model crashed"},
        {"not JSON", {R"({"response":"a"})", "<html>"}, ""},
    };
    // The same service runs all the cases, so a failed generation must leave it fit for the next
    // one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OllamaScript script;
        script.generate_lines = c.lines;
        ollama.set(script);
        const std::string error = error_text([&] { service.generate(QWEN3_4B, "x", {}, {}); });
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_NE(error.find("parse error"), std::string::npos) << error;
        }
    }
    // No "done": the text received, no finish reason, no count.
    OllamaScript unfinished;
    // A stream that just ends is not an error. Unlike a "done" line without a reason, which gives
    // "stop", it leaves the finish reason empty, so a caller can tell a cut answer from a finished
    // one.
    unfinished.generate_lines = {R"({"response":"часть"})"};
    ollama.set(unfinished);
    const SummaryGenerationResult partial = service.generate(QWEN3_4B, "x", {}, {});
    EXPECT_EQ(partial.text, "часть");
    EXPECT_EQ(partial.finish_reason, std::nullopt);
    EXPECT_EQ(partial.generated_tokens, std::nullopt);
    // An error status with Ollama's error object.
    OllamaScript missing;
    missing.generate_status = 404;
    // The message from the object is shown alone, without the HTTP status.
    missing.generate_error_body = R"({"error":"model 'qwen3:4b' not found"})";
    ollama.set(missing);
    EXPECT_EQ(error_text([&] { service.generate(QWEN3_4B, "x", {}, {}); }), "model 'qwen3:4b' not found");
    // Too long a prompt is refused before anything is sent.
    const std::size_t sent = ollama.bodies().size();
    const std::string error = error_text([&] { service.generate(QWEN3_4B, std::string(9000, 'x'), {}, {}); });
    EXPECT_TRUE(error.starts_with("Промпт саммери не помещается в контекст:")) << error;
    EXPECT_EQ(ollama.bodies().size(), sent);
}

TEST(OllamaService, SilenceAndEndlessStreamsEndInTime) {
    FakeOllama ollama;
    OllamaScript silent;
    // The head of the response does arrive, so the failure has to come from waiting on the stream,
    // not from connecting.
    silent.generate_silent = true;
    ollama.set(silent);
    OllamaServiceOptions options = with_environment(no_programs());
    // Lowered along with the service's own limit, so that the silent stream is given up quickly.
    options.stream_timeout_floor = 1.0;
    OllamaService quick(ollama.url(), 1.0, options);
    const std::string error = error_text([&] { quick.generate(QWEN3_4B, "x", {}, {}); });
    EXPECT_TRUE(error.starts_with("Не удалось получить ответ Ollama: ")) << error;

    // An endless answer: Stop ends it within a fraction of a second.
    OllamaScript endless;
    endless.generate_endless = true;
    ollama.set(endless);
    OllamaService service(ollama.url(), 10.0, with_environment(no_programs()));
    std::promise<void> streaming;
    auto generated = std::async(std::launch::async, [&] {
        return error_text([&] {
            service.generate(QWEN3_4B, "x",
                             [&, once = false](const SummaryProgress&) mutable {
                                 // Reports keep coming while the text streams, but the promise can
                                 // be set just once.
                                 if (!once) streaming.set_value();
                                 once = true;
                             },
                             {});
        });
    });
    // Closing waits for the first report, so that Stop meets a generation already under way and
    // not one that has yet to begin.
    ASSERT_EQ(streaming.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto closing = std::chrono::steady_clock::now();
    service.close();
    EXPECT_EQ(generated.get(), "Саммери остановлено.");
    // Measured after get, so the bound covers the end of the generation itself and not just the
    // return of close.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(2));
    // Closing is final: the service refuses a later generation with the same text, although the
    // fake would still answer.
    EXPECT_EQ(error_text([&] { service.generate(QWEN3_4B, "x", {}, {}); }), "Саммери остановлено.");
}

TEST(OllamaService, AnEndlessAnswerIsRefusedAtItsBound) {
    FakeOllama ollama;
    OllamaScript endless;
    endless.generate_endless = true;
    ollama.set(endless);
    OllamaService service(ollama.url(), 10.0, with_environment(no_programs()));
    // Nobody stops this one and each line is short and valid, so neither a silence limit nor the
    // line limit ends it; the total length does.
    EXPECT_EQ(error_text([&] { service.generate(QWEN3_4B, "x", {}, {}); }),
              "Не удалось получить ответ Ollama: ответ длиннее 4 MB.");
}

// Endless bodies are read only up to a bound: an error's whose status already says it failed, and a
// line that never ends; each gives the generation's failure text.
TEST(OllamaService, AnEndlessErrorBodyOrLineEndsAtItsBoundWithTheFailureText) {
    FakeOllama ollama;
    OllamaService service(ollama.url(), 10.0, with_environment(no_programs()));
    OllamaScript failing;
    failing.generate_status = 500;
    failing.generate_endless = true;
    ollama.set(failing);
    // The endless lines hold no error object, so the text falls back to the status.
    EXPECT_EQ(error_text([&] { service.generate(QWEN3_4B, "x", {}, {}); }), "Не удалось получить ответ Ollama: HTTP 500");

    OllamaScript one_line;
    // Each piece after the first is 65536 bytes, so about 256 of them reach 16 MB. No line is ever
    // completed, so the limit has to apply to the unfinished line while it is being gathered.
    one_line.generate_endless_line = true;
    ollama.set(one_line);
    EXPECT_EQ(error_text([&] { service.generate(QWEN3_4B, "x", {}, {}); }),
              "Не удалось получить ответ Ollama: строка потока длиннее 16 MB.");
}

// Ollama on this machine is reached directly whatever proxy the environment names (the proxy would
// read the transcripts); a service elsewhere goes through it.
TEST(OllamaService, AServiceOnThisMachineIsReachedWithoutTheConfiguredProxy) {
    FakeOllama ollama;
    tindrel::testing::LoopbackProxy proxy;
    // Requests through the proxy reach the same fake and succeed as well, so a right answer proves
    // nothing about the route; the proxy's request count does.
    proxy.forward_all_to(ollama.port());
    tindrel::testing::HubEnvironment environment;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) environment.set(name, proxy.url());
    OllamaScript answering;
    answering.generate_lines = {R"({"response":"ок","done":true})"};
    ollama.set(answering);
    const std::string port = std::to_string(ollama.port());
    // Both the numeric address and the name localhost must count as this machine, with or without
    // a trailing slash.
    for (const std::string& base : {"http://127.0.0.1:" + port, "http://localhost:" + port + "/"}) {
        SCOPED_TRACE(base);
        EXPECT_TRUE(ollama_service_available(base, 5.0));
        OllamaService service(base, 10.0, with_environment(no_programs()));
        EXPECT_EQ(service.generate(QWEN3_4B, "x", {}, {}).text, "ок");
        // The count runs on across both addresses and covers the probe as well as the generation.
        EXPECT_EQ(proxy.request_count(), 0u);
    }
    // Names under .test are reserved and do not resolve, so an answer can come only through the
    // proxy, which takes the request by name and passes it to the fake.
    OllamaService elsewhere("http://ollama.example.test:" + port, 10.0, with_environment(no_programs()));
    EXPECT_EQ(elsewhere.generate(QWEN3_4B, "x", {}, {}).text, "ок");
    EXPECT_GE(proxy.request_count(), 2u) << "the version check and the generation went through the proxy";
}

}  // namespace
}  // namespace tindrel::summaries
