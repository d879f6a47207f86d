#pragma once

// The summary backend that sends each request to a service of the OpenAI chat-completions kind:
// one of the provider presets or a custom base URL, with the user's profile for that provider.
// The key goes only over HTTPS, or over plain HTTP to this machine; any other base URL is refused
// before anything is sent.

#include <memory>
#include <optional>
#include <string>

#include "settings/summary_catalog.h"
#include "summaries/summary_backend.h"

namespace tindrel::core::http {
class HttpClient;
}

namespace tindrel::summaries {

class OpenAICompatibleSummaryService : public SummaryBackend {
public:
    explicit OpenAICompatibleSummaryService(settings::SummaryApiProfile profile, double timeout = 90.0);
    ~OpenAICompatibleSummaryService() override;

    const settings::SummaryApiProfile& profile() const { return profile_; }
    double timeout() const { return timeout_; }

    // Requires a key (and an address the key may go to); reports "API готов".
    void ensure_model(const std::string& model_name, const SummaryProgressCallback& progress) override;
    SummaryGenerationResult generate(const std::string& model_name, const std::string& prompt,
                                     const SummaryProgressCallback& progress,
                                     const GenerationOptions& options) override;
    bool offers(SummaryBackendOperation operation) const override;
    settings::SummaryModelSpec summary_model_spec(const std::optional<std::string>& model_name) override;

    // The settings dialog's test: one short request; the trimmed answer, or "ok" when it is empty.
    std::string test_connection();

private:
    struct Answer {
        std::string text;
        std::string finish_reason;
        std::optional<long long> generated_tokens;
    };
    Answer request(const std::string& prompt, int max_tokens, const nlohmann::ordered_json& temperature,
                   const nlohmann::ordered_json& top_p, const nlohmann::ordered_json& schema);

    settings::SummaryApiProfile profile_;
    double timeout_;
    std::unique_ptr<core::http::HttpClient> http_;
};

// The user's text for an error status of the service: by status, with the detail the error body
// gives (its error object's "message", else its "type", else another "error" value, else the
// whole body trimmed) after ": ".
std::string _summary_api_http_error_message(long status, const std::optional<std::string>& body);

}  // namespace tindrel::summaries
