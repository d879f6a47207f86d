#pragma once

// Loopback peers of the window's summary tests: an Ollama service and an OpenAI-compatible API,
// each on a port of its own on 127.0.0.1, scripted by the test while they run.

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace tindrel::ui::testing {

// Answers its version and model list, pulls (streamed at once, or held open after a first status
// line until released) and generations (one answer for every call).
class LoopbackOllama {
public:
    LoopbackOllama();
    ~LoopbackOllama();
    LoopbackOllama(const LoopbackOllama&) = delete;
    LoopbackOllama& operator=(const LoopbackOllama&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void hold_pulls(bool hold) { hold_pulls_ = hold; }
    void release() { released_ = true; }
    int pulls() const { return pulls_; }
    // The models /api/tags lists, as its JSON array.
    void set_models(std::string models_json);
    // From the first model listing on, the version probe answers 500: the service stops
    // answering once a job has found its model.
    void stop_answering_after_listing() { stop_after_listing_ = true; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::atomic<bool> hold_pulls_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> stop_after_listing_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> pulls_{0};
    std::mutex mutex_;
    std::string models_json_ = "[]";
    std::jthread thread_;
};

// POST /v1/chat/completions: one grounded answer for every call, or calls held open (nothing
// sent) until released.
class LoopbackSummaryApi {
public:
    LoopbackSummaryApi();
    ~LoopbackSummaryApi();
    LoopbackSummaryApi(const LoopbackSummaryApi&) = delete;
    LoopbackSummaryApi& operator=(const LoopbackSummaryApi&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // The message content every answer carries.
    void set_answer(std::string content);
    void hold_calls(bool hold) { hold_ = hold; }
    void release() { released_ = true; }
    int calls() const { return calls_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::atomic<bool> hold_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> calls_{0};
    std::mutex mutex_;
    std::string answer_;
    std::jthread thread_;
};

}  // namespace tindrel::ui::testing
