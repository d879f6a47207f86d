#pragma once

// The summary backend that runs catalogue models in a local Ollama service over HTTP on the
// loopback interface, with the `ollama` program as a second way to pull a model; and the probes
// that decide whether Ollama may be offered at all.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/child_process.h"
#include "core/environment.h"
#include "summaries/summary_backend.h"
#include "summaries/summary_constants.h"

namespace tindrel::core::http {
class HttpClient;
struct HttpRequest;
}  // namespace tindrel::core::http

namespace tindrel::summaries {

// Where users get Ollama, named in the install hints.
inline constexpr std::string_view OLLAMA_DOWNLOAD_URL = "https://ollama.com/download";

// An executable named `ollama` is on the environment's search path.
bool ollama_command_available(const core::Environment& environment = core::process_environment());
// GET base URL + "/api/version" answers with a success within `timeout` seconds (a whole-request
// limit: a service that accepts and never answers fails in time too). False on any failure.
bool ollama_service_available(std::string_view base_url = OLLAMA_BASE_URL, double timeout = 0.35);
// The command, or else the service.
bool ollama_is_available(const core::Environment& environment = core::process_environment());
// {"num_gpu": 0} for "cpu" (the model stays off the GPU), an empty object for every other mode.
GenerationOptions ollama_options_for_device(std::string_view device_mode);
// The Ollama tag of a catalogue name (the default entry's for a name outside the catalogue).
std::string summary_model_ollama_tag(std::string_view model_name);

struct OllamaServiceOptions {
    // Where `ollama` is looked up and what its process gets (null: the process environment).
    const core::Environment* environment = nullptr;
    // The least time-out of the two streamed calls (pull and generation), in seconds.
    double stream_timeout_floor = SUMMARY_OLLAMA_STREAM_TIMEOUT_SECONDS;
    // The `ollama pull` process's stop: terminate, this long, kill, this long.
    std::chrono::milliseconds pull_stop_grace{3000};
};

class OllamaService : public SummaryBackend {
public:
    explicit OllamaService(std::string base_url = std::string(OLLAMA_BASE_URL), double timeout = 10.0,
                           OllamaServiceOptions options = {});
    ~OllamaService() override;

    const std::string& base_url() const { return base_url_; }
    double timeout() const { return timeout_; }

    // The entry's tag is pulled unless the service has it.
    void ensure_model(const std::string& model_name, const SummaryProgressCallback& progress) override;
    SummaryGenerationResult generate(const std::string& model_name, const std::string& prompt,
                                     const SummaryProgressCallback& progress,
                                     const GenerationOptions& options) override;
    // Sets the flag, ends the streamed answer being read and stops an `ollama pull` (in the
    // background: terminate, 3 s, kill); never waits.
    void close() override;
    bool offers(SummaryBackendOperation operation) const override;
    void cancel_download() override;

    // The service's version text ("unknown" when it names none). Raises "Ollama не отвечает на …"
    // when it cannot be reached or answers with an error status.
    std::string check_available();
    // The names of the service's models; empty when the list cannot be had after the version check.
    std::set<std::string> list_models();
    bool has_model(const std::string& model_name);
    // The REST pull, then `ollama pull` when that fails and the command exists.
    void pull_model(const std::string& model_name, const SummaryProgressCallback& progress,
                    bool prefer_cli = false);
    // `ollama pull NAME` (the window's forced download through the command).
    void pull_model_cli(const std::string& model_name, const SummaryProgressCallback& progress);

private:
    void rest_pull(const std::string& tag, const SummaryProgressCallback& progress);
    void command_pull(const std::string& name, const SummaryProgressCallback& progress,
                      const std::string& fallback_reason);
    // Hands each JSON line of the streamed answer to `on_item` as it arrives. An error status, an
    // "error" line or a failed transfer fails with `failure` before its reason; a Stop ends it.
    void stream_json_lines(const core::http::HttpRequest& request, const std::string& failure,
                           const std::function<void(const nlohmann::ordered_json&)>& on_item);
    const core::Environment& environment() const;
    [[noreturn]] void throw_stopped() const;

    std::string base_url_;
    double timeout_;
    OllamaServiceOptions options_;
    std::unique_ptr<core::http::HttpClient> http_;
    std::mutex resources_;
    std::shared_ptr<core::ChildProcess> pull_process_;
};

}  // namespace tindrel::summaries
