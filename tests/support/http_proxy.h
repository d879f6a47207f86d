#pragma once

// An HTTP forward proxy on the loopback interface for tests: plain sockets on 127.0.0.1 at a free
// port. It forwards absolute-form requests ("GET http://127.0.0.1:8080/x HTTP/1.1") to their target
// and streams the answer back (one request per client connection), and opens CONNECT tunnels. Every
// request head it reads is recorded, so tests can prove which route a request took and what the
// proxy saw. It can demand Basic proxy credentials (407 without them) and can stop listening, so
// that its port refuses connections.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/child_process.h"

namespace tindrel::testing {

// A TCP socket bound to 127.0.0.1 on a free port, and that port. Closed at once, it names a port
// that refuses connections; listened on and never accepted from, one that never answers.
std::pair<core::UniqueFd, int> bind_loopback_port();
// The same on another local IPv4 address (one a test gave its own network namespace, say).
std::pair<core::UniqueFd, int> bind_port_on(const std::string& ipv4_address);

struct ProxiedRequest {
    std::string method;  // "GET", "CONNECT", ...
    // As the client wrote it: "http://127.0.0.1:8080/x", or "127.0.0.1:443" for CONNECT.
    std::string target;
    // "user:password" from a Basic Proxy-Authorization header, decoded; absent without one.
    std::optional<std::string> credentials{};
    // The value of an Authorization header meant for the target, when the request carried one.
    std::optional<std::string> authorization{};
    int status = 0;  // what the proxy itself answered: 200 forwarded or tunnelled, 407, 502 ...
};

class LoopbackProxy {
public:
    // Listens on 127.0.0.1, or on another address of this network namespace.
    explicit LoopbackProxy(std::string address = "127.0.0.1");
    ~LoopbackProxy();  // stops listening, ends open connections and joins every thread
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    int port() const;
    // "http://{address}:{port}"
    std::string url() const;
    // "http://{user}:{password}@{address}:{port}" (user and password used as given)
    std::string url_with_credentials(const std::string& user, const std::string& password) const;

    // Requests without "Proxy-Authorization: Basic" of exactly these credentials get 407.
    void require_credentials(const std::string& user, const std::string& password);
    // Every target, whatever its name, is reached at 127.0.0.1:{port}: a request can name a host
    // that is not loopback and still be answered by a loopback server.
    void forward_all_to(int port);
    // Passes forwarded answers (their heads included) and tunnelled bytes towards the client at
    // this many bytes a second, a few bytes at a time, from now on (0: at once). A proxy on a
    // congested line, or one that holds answers back.
    void trickle_answers(std::int64_t bytes_per_second);
    // Stops listening for good: connections to port() are refused from now on.
    void refuse();

    std::vector<ProxiedRequest> requests() const;
    std::size_t request_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tindrel::testing
