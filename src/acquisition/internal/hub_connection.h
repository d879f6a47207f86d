#pragma once

// What the requests of one hub client share, and how their failures become HubError texts.

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acquisition/hub_client.h"
#include "core/environment.h"
#include "core/http/http_client.h"

namespace tindrel::acquisition::internal {

// What a request was about, as its errors name it.
struct HubSubject {
    std::string repo_id;      // empty for the account check
    std::string description;  // "file config.json of owner/model at main"
};

struct HubConnection {
    const core::http::HttpClient& http;
    std::string endpoint;
    std::optional<std::string> token;
    core::http::ProxyMode proxy;
    const core::Environment& environment;

    // A GET of the URL with the token (which the HTTP client keeps on the URL's own origin).
    core::http::HttpRequest request(std::string url, const core::http::HttpTimeouts& timeouts) const;

    // Returns when the answer's status is one of `accepted`; raises the HubError of any other one,
    // in words for a status of 400 or above.
    void check_status(const HubSubject& subject, const core::http::HttpResponse& response, std::string_view url,
                      std::initializer_list<long> accepted) const;
    // Runs `transfer`; a failed transfer (core::http::HttpError) becomes a HubTransferError naming
    // the subject. Everything else passes unchanged.
    void guarded(const HubSubject& subject, const std::function<void()>& transfer) const;
    // A metadata GET (listing page, account) whose body must be JSON: the answer and its JSON.
    std::pair<core::http::HttpResponse, nlohmann::json> fetch_json(const HubSubject& subject,
                                                                   const std::string& url) const;

    // The text with the token made "***": the last guard on texts that hold what a peer sent.
    std::string scrubbed(std::string text) const;
};

// A URL as errors show it: user and password masked, and the query left out (signed download
// links carry their grant there).
using core::http::url_for_message;

}  // namespace tindrel::acquisition::internal
