#pragma once

// A cpp-httplib server on 127.0.0.1 at a free port for the HTTP client's tests. It records every
// request before its handler runs, and lets handlers hold a body back until released.

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/child_process.h"
#include "core/environment.h"
#include "core/http/http_client.h"
#include "core/logging.h"
#include "support/http_proxy.h"

namespace tindrel::testing {

// `size` bytes of a fixed pattern starting at `offset` of it, so a wrong or shifted byte shows.
inline std::string pattern_bytes(std::size_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((offset + i) * 31 + 7) % 251);
    return bytes;
}

// A loopback port that nothing listens on.
inline int closed_loopback_port() { return bind_loopback_port().second; }

// A loopback port that accepts connections (the kernel completes them) and never answers.
class SilentPort {
public:
    SilentPort() {
        std::tie(socket_, port_) = bind_loopback_port();
        if (::listen(socket_.get(), 8) != 0) throw std::runtime_error("cannot listen on loopback");
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    core::UniqueFd socket_;
    int port_ = 0;
};

// A GET of `url` that reads its proxy variables from an empty environment, so that nothing of the
// test machine's own environment decides the route.
inline core::http::HttpRequest loopback_get(const std::string& url) {
    static const core::MapEnvironment NO_VARIABLES;
    core::http::HttpRequest request;
    request.url = url;
    request.environment = &NO_VARIABLES;
    return request;
}

struct SeenRequest {
    std::string method;
    std::string path;
    std::string host;  // the Host header
    std::optional<std::string> authorization;
    std::optional<std::string> range;
    std::optional<std::string> accept_encoding;
    std::string body;
    int remote_port = 0;
};

class HttpTestServer {
public:
    HttpTestServer() {
        server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            const auto header = [&](const char* name) -> std::optional<std::string> {
                if (!request.has_header(name)) return std::nullopt;
                return request.get_header_value(name);
            };
            std::lock_guard lock(mutex_);
            seen_.push_back({.method = request.method,
                             .path = request.path,
                             .host = request.get_header_value("Host"),
                             .authorization = header("Authorization"),
                             .range = header("Range"),
                             .accept_encoding = header("Accept-Encoding"),
                             .body = request.body,
                             .remote_port = request.remote_port});
            return httplib::Server::HandlerResponse::Unhandled;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread(core::logged_thread("http-test-server", [this] { server_.listen_after_bind(); }));
        server_.wait_until_ready();
    }

    ~HttpTestServer() {
        release();
        server_.stop();
    }

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    httplib::Server& routes() { return server_; }
    int port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // For handlers: returns once release() was called (or the server is being destroyed).
    void hold() {
        std::unique_lock lock(mutex_);
        ++holding_;
        released_cv_.wait(lock, [this] { return released_; });
        --holding_;
    }
    // True while a handler waits in hold().
    bool holding() const {
        std::lock_guard lock(mutex_);
        return holding_ > 0;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    int holding_ = 0;
    std::vector<SeenRequest> seen_;
    std::jthread thread_;
};

}  // namespace tindrel::testing
