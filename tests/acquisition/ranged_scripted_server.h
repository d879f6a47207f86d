#pragma once

// A loopback HTTP server whose every answer a test writes byte for byte, for answers the fake hub
// never gives (a Content-Range of another range, a body longer than its range, no size at all).
// One connection at a time, one request per connection.

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/child_process.h"

namespace tindrel::acquisition::ranged_testing {

class ScriptedServer {
public:
    // Given the request's Range header (absent without one), returns the whole raw response.
    using Script = std::function<std::string(const std::optional<std::string>& range)>;

    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // "http://127.0.0.1:{port}{path}"
    std::string url(const std::string& path) const;

private:
    void serve();

    Script script_;
    core::UniqueFd listener_;
    int port_ = 0;
    std::jthread thread_;
};

// "HTTP/1.1 {status} X" with the headers, a Content-Length of the body and the body.
std::string raw_response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body);

}  // namespace tindrel::acquisition::ranged_testing
