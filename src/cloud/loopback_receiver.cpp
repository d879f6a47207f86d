#include "cloud/loopback_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <chrono>
#include <vector>

#include "core/http/url.h"
#include "core/logging.h"
#include "core/text.h"

namespace tindrel::cloud {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SHUTDOWN_POLL_MS = 50;
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr auto READ_TIMEOUT = std::chrono::seconds(5);
// Connections served at once; more wait in the listen queue.
constexpr std::size_t MAX_CONNECTIONS = 8;
constexpr std::size_t MAX_ERROR_CHARACTERS = 128;
constexpr std::size_t MAX_ERROR_DESCRIPTION_CHARACTERS = 500;

constexpr const char* COMPLETE_PAGE = "Sign-in complete. You can return to Tindrel.";
constexpr const char* NOT_COMPLETED_PAGE = "Sign-in was not completed. Return to Tindrel.";
constexpr const char* INVALID_STATE_PAGE = "Invalid authorization state";
constexpr const char* INVALID_CALLBACK_PAGE = "Invalid authorization callback";

std::string page(int status, std::string_view reason, std::string_view message) {
    const std::string body =
        "<!doctype html><html><head><meta charset='utf-8'><title>Tindrel</title></head><body><p>" +
        std::string(message) + "</p></body></html>";
    return "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nPragma: "
           "no-cache\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool equal_in_constant_time(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The values of every field of that name, in order.
std::vector<std::string> values_of(const std::vector<std::pair<std::string, std::string>>& fields,
                                   std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [field, value] : fields)
        if (field == name) values.push_back(value);
    return values;
}

std::size_t head_end(const std::string& buffer) {
    const std::size_t crlf = buffer.find("\r\n\r\n");
    if (crlf != std::string::npos) return crlf;
    return buffer.find("\n\n");
}

struct Connection {
    core::UniqueFd socket;
    std::string head;
    Clock::time_point deadline;
};

}  // namespace

LoopbackReceiver::LoopbackReceiver(std::string expected_state) : expected_state_(std::move(expected_state)) {
    const AuthError bind_failed("AUTH_LOOPBACK_BIND_FAILED",
                                "Could not start the local authorization callback", true);
    listener_ = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) throw bind_failed;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw bind_failed;
    }
    port_ = ntohs(address.sin_port);
    redirect_uri_ = "http://127.0.0.1:" + std::to_string(port_) + "/callback";
    try {
        thread_ = std::jthread(
            core::logged_thread(AUTH_CALLBACK_THREAD_NAME, [this](std::stop_token stop) { serve(stop); }));
    } catch (const std::system_error&) {
        throw bind_failed;
    }
}

LoopbackReceiver::~LoopbackReceiver() {
    close();
}

void LoopbackReceiver::put(Item item) {
    {
        std::lock_guard lock(mutex_);
        if (item_) return;  // the first item wins
        item_ = std::move(item);
    }
    arrived_.notify_all();
}

void LoopbackReceiver::deliver(const AuthError& error) {
    put(error);
}

AuthorizationCallback LoopbackReceiver::wait(double timeout_seconds) {
    const double seconds = std::max(0.05, timeout_seconds);
    std::unique_lock lock(mutex_);
    const bool got =
        arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return item_.has_value(); });
    if (!got) throw AuthError("AUTH_TIMEOUT", "Timed out waiting for browser authorization", true);
    if (const auto* error = std::get_if<AuthError>(&*item_)) throw *error;
    return std::get<AuthorizationCallback>(*item_);
}

void LoopbackReceiver::cancel() {
    put(AuthError("AUTH_CANCELLED", "Authentication was cancelled", true));
    close();
}

void LoopbackReceiver::close() {
    std::call_once(closed_, [this] {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        listener_.reset();
    });
}

std::string LoopbackReceiver::answer(const std::string& head) {
    const std::size_t line_end = head.find('\n');
    std::string_view line = std::string_view(head).substr(0, line_end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/")) {
        return page(400, "Bad Request", "Bad request");
    }
    if (line.substr(0, first) != "GET") return page(501, "Not Implemented", "Unsupported method");
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    if (path != "/callback") return page(404, "Not Found", "Not found");
    const auto fields = core::http::parse_form_fields(
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1));

    // The state comes first: an error redirect with a wrong state is refused like any other.
    const auto states = values_of(fields, "state");
    if (states.size() != 1 || !equal_in_constant_time(states.front(), expected_state_)) {
        return page(400, "Bad Request", INVALID_STATE_PAGE);
    }
    const auto errors = values_of(fields, "error");
    if (errors.size() == 1 && !errors.front().empty()) {
        AuthorizationCallback callback{.error =
                                           core::first_code_points(errors.front(), MAX_ERROR_CHARACTERS)};
        const auto descriptions = values_of(fields, "error_description");
        if (descriptions.size() == 1) {
            callback.error_description =
                core::first_code_points(descriptions.front(), MAX_ERROR_DESCRIPTION_CHARACTERS);
        }
        put(std::move(callback));
        return page(200, "OK", NOT_COMPLETED_PAGE);
    }
    const auto codes = values_of(fields, "code");
    if (codes.size() != 1 || codes.front().empty()) return page(400, "Bad Request", INVALID_CALLBACK_PAGE);
    put(AuthorizationCallback{.code = codes.front()});
    return page(200, "OK", COMPLETE_PAGE);
}

void LoopbackReceiver::serve(std::stop_token stop) {
    std::vector<Connection> connections;
    std::vector<pollfd> polled;
    while (!stop.stop_requested()) {
        polled.clear();
        const bool accepting = connections.size() < MAX_CONNECTIONS;
        if (accepting) polled.push_back(pollfd{listener_.get(), POLLIN, 0});
        for (const Connection& connection : connections)
            polled.push_back(pollfd{connection.socket.get(), POLLIN, 0});
        if (::poll(polled.data(), polled.size(), SHUTDOWN_POLL_MS) < 0 && errno != EINTR) break;

        std::size_t index = 0;
        if (accepting) {
            if (polled[index].revents & POLLIN) {
                const int accepted =
                    ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (accepted >= 0)
                    connections.push_back({core::UniqueFd(accepted), {}, Clock::now() + READ_TIMEOUT});
            }
            ++index;
        }
        const auto now = Clock::now();
        std::vector<Connection> open;
        for (std::size_t i = 0; i < connections.size(); ++i, ++index) {
            Connection& connection = connections[i];
            bool done = now >= connection.deadline;
            if (index < polled.size() && (polled[index].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t received = ::recv(connection.socket.get(), buffer, sizeof buffer, 0);
                if (received <= 0) {
                    done = done || received == 0 || (errno != EAGAIN && errno != EINTR);
                } else {
                    connection.head.append(buffer, static_cast<std::size_t>(received));
                    const std::size_t end = head_end(connection.head);
                    if (end != std::string::npos && end <= MAX_HEAD_BYTES) {
                        const std::string reply = answer(connection.head.substr(0, end));
                        // A page of a few hundred bytes fits the socket's buffer.
                        (void)::send(connection.socket.get(), reply.data(), reply.size(),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                        done = true;
                    } else if (connection.head.size() > MAX_HEAD_BYTES) {
                        done = true;  // no answer to a head beyond the bound
                    }
                }
            }
            if (!done) open.push_back(std::move(connection));
        }
        connections = std::move(open);
    }
}

}  // namespace tindrel::cloud
