/*
 * Answers HTTP requests on a loopback port with the exact bytes a script returns for the request's
 * Range header. One background thread repeats serve(), which takes a connection, reads the request
 * head, runs the script, sends its answer and closes. The script therefore runs on that thread,
 * and state it shares with the test needs its own synchronisation. raw_response() builds a
 * well-formed answer for scripts that want one.
 */
#include "ranged_scripted_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <vector>

#include "core/logging.h"
#include "core/text.h"
#include "support/http_proxy.h"

namespace tindrel::acquisition::ranged_testing {

namespace {

// The request head, or empty when the peer went away first.
std::string read_head(int socket) {
    std::string head;
    char buffer[4096];
    // A head may arrive in several reads; searching all of it finds a blank line split between
    // two.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) return {};
        head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
}

std::optional<std::string> range_of(const std::string& head) {
    const std::string lower = core::ascii_lower(head);
    const auto at = lower.find("\r\nrange:");
    if (at == std::string::npos) return std::nullopt;
    // The match is 8 characters long, line break included, which keeps If-Range from matching. The
    // value is cut from the original head, so its case survives.
    const auto start = at + 8;
    return std::string(core::strip_blanks(head.substr(start, head.find("\r\n", start) - start)));
}

}  // namespace

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    std::tie(listener_, port_) = tindrel::testing::bind_loopback_port();
    if (::listen(listener_.get(), 64) != 0) throw std::runtime_error("scripted server: cannot listen");
    thread_ = std::jthread(core::logged_thread("scripted-server", [this](std::stop_token stop) {
        while (!stop.stop_requested()) serve();
    }));
}

// An idle serve() returns within about 50 ms and the loop sees the stop; thread_ then joins before
// listener_ closes.
ScriptedServer::~ScriptedServer() {
    thread_.request_stop();
}

std::string ScriptedServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedServer::serve() {
    pollfd watch{listener_.get(), POLLIN, 0};
    if (::poll(&watch, 1, 50) <= 0) return;
    const core::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return;
    const std::string head = read_head(connection.get());
    if (head.empty()) return;
    const std::string response = script_(range_of(head));
    std::string_view answer = response;
    while (!answer.empty()) {
        // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
        // would end the test program.
        const ssize_t sent = ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        answer.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(connection.get(), SHUT_WR);
}

std::string raw_response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body) {
    std::string response = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) response += name + ": " + value + "\r\n";
    return response + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tindrel::acquisition::ranged_testing
