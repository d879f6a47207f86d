#include "loopback_summary_peers.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/logging.h"

namespace tindrel::ui::testing {

LoopbackOllama::LoopbackOllama() {
    server_.Get("/api/version", [this](const httplib::Request&, httplib::Response& response) {
        if (silent_) {
            response.status = 500;
            return;
        }
        response.set_content(R"({"version":"0.9.1"})", "application/json");
    });
    server_.Get("/api/tags", [this](const httplib::Request&, httplib::Response& response) {
        std::string models;
        {
            const std::lock_guard lock(mutex_);
            models = models_json_;
        }
        // This listing still succeeds; only later version probes get the 500, and nothing clears
        // the flag again.
        if (stop_after_listing_) silent_ = true;
        // The stored text is spliced in unparsed, so it must be valid JSON: "[]" gives
        // {"models":[]}.
        response.set_content(R"({"models":)" + models + "}", "application/json");
    });
    server_.Post("/api/pull", [this](const httplib::Request&, httplib::Response& response) {
        ++pulls_;
        if (hold_pulls_) {
            // The first status line at once, as the service sends it; then nothing.
            response.set_chunked_content_provider(
                "application/x-ndjson", [this](std::size_t offset, httplib::DataSink& sink) {
                    if (offset == 0) {
                        const std::string line = "{\"status\":\"pulling manifest\"}\n";
                        return sink.write(line.data(), line.size());
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    // Returning true without writing keeps the stream open; after release, false
                    // ends it with no success line.
                    return !released_.load();
                });
            return;
        }
        response.set_content("{\"status\":\"pulling manifest\"}\n"
                             "{\"status\":\"pulling 1a2b\",\"completed\":50,\"total\":100}\n"
                             "{\"status\":\"success\"}\n",
                             "application/x-ndjson");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread(core::logged_thread("loopback-ollama", [this] { server_.listen_after_bind(); }));
    server_.wait_until_ready();
}

LoopbackOllama::~LoopbackOllama() {
    // Lets a held pull's provider return, since the listening thread must finish before it can be
    // joined.
    released_ = true;
    server_.stop();
}

void LoopbackOllama::set_models(std::string models_json) {
    const std::lock_guard lock(mutex_);
    models_json_ = std::move(models_json);
}

LoopbackSummaryApi::LoopbackSummaryApi() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& response) {
        ++calls_;
        // Read once on arrival: clearing the hold later does not free a waiting call, only release
        // or destruction does.
        if (hold_) {
            while (!released_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string content;
        {
            // Copied after the wait, so an answer set during a hold is the one sent.
            const std::lock_guard lock(mutex_);
            content = answer_;
        }
        const nlohmann::json body{
            {"choices", {{{"message", {{"content", content}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"completion_tokens", 20}}}};
        response.set_content(body.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread(core::logged_thread("loopback-summary-api", [this] { server_.listen_after_bind(); }));
    server_.wait_until_ready();
}

LoopbackSummaryApi::~LoopbackSummaryApi() {
    // Without this a held handler would loop on and block the join.
    stopping_ = true;
    server_.stop();
}

void LoopbackSummaryApi::set_answer(std::string content) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(content);
}

}  // namespace tindrel::ui::testing
