#include "support/http_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "core/child_process.h"
#include "core/logging.h"
#include "core/text.h"

namespace tindrel::testing {

namespace {

using core::UniqueFd;

// Compared before each read, so a head can pass it by one piece of at most 64 KiB before the link
// gives up.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::string_view HEAD_END = "\r\n\r\n";

// Reads errno, so it must be called before anything else can overwrite the failed call's value.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The read end comes first, the write end second. O_CLOEXEC keeps both out of programs the tests
// start.
std::pair<UniqueFd, UniqueFd> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("loopback proxy: pipe");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void set_non_blocking(int fd) {
    // F_SETFL replaces the whole flag set, so the present flags are read first and kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("loopback proxy: fcntl");
}

// Waits until `fd` is ready for `events`; false once `wake` is readable (the proxy stops).
bool wait_for(int fd, short events, int wake) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The wake pipe is looked at first, so a stop wins even when `fd` is ready too.
        if (fds[1].revents != 0) return false;
        // Errors and hang-ups count as ready as well; the caller's next recv, send or accept then
        // reports them.
        if (fds[0].revents != 0) return true;
    }
}

// Repeats partial sends until everything is handed to the kernel, and waits for room when the
// socket buffer is full. False when the proxy stops during such a wait or the send fails; empty
// data succeeds at once.
bool send_all(int fd, std::string_view data, int wake) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // whole test process.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_for(fd, POLLOUT, wake)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Sends at `bytes_per_second` in tenths of a second (at least a byte each); false as send_all.
bool send_trickled(int fd, std::string_view data, std::int64_t bytes_per_second, int wake) {
    // The rate must be above zero because it is a divisor; send_to_client sees to that. At 1000
    // bytes per second this gives 100 bytes every 100 ms; at 3 it gives the minimum of 1 byte,
    // with a pause of 333 ms.
    const std::size_t step = static_cast<std::size_t>(std::max<std::int64_t>(1, bytes_per_second / 10));
    const int pause_ms = static_cast<int>(std::max<std::int64_t>(1, 1000 * static_cast<std::int64_t>(step) / bytes_per_second));
    while (!data.empty()) {
        const std::size_t take = std::min(step, data.size());
        if (!send_all(fd, data.substr(0, take), wake)) return false;
        data.remove_prefix(take);
        // The poll serves as a sleep that the stop pipe can cut short. It runs after the last
        // piece too, so the rate also holds from one call to the next.
        pollfd stop{wake, POLLIN, 0};
        if (::poll(&stop, 1, pause_ms) != 0) return false;  // the proxy stops (or poll failed)
    }
    return true;
}

// Bytes now readable from `fd`: a piece, an empty text at the end of the stream or on an error,
// absent when nothing could be read yet.
std::optional<std::string> receive(int fd) {
    char buffer[64 * 1024];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) return std::string(buffer, static_cast<std::size_t>(got));
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
    return std::string();
}

// Collects six bits per character and emits a byte whenever eight are there: "dTpw" has the values
// 29, 19, 41 and 48 and yields "u:p". Decoding ends at the first '=', leftover bits are dropped,
// and a character outside the alphabet makes the result absent.
std::optional<std::string> decode_base64(std::string_view text) {
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned int bits = 0;
    int bit_count = 0;
    for (const char c : text) {
        if (c == '=') break;
        const std::size_t value = ALPHABET.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        // Bits already emitted are left in place and drift out at the top, which is well defined
        // for an unsigned type; the 0xff mask below hides them.
        bits = (bits << 6) | static_cast<unsigned int>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<char>((bits >> bit_count) & 0xff));
        }
    }
    return out;
}

struct RequestHead {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers{};  // names as written

    // Matches names without regard to case and returns the first one when a header is repeated.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (core::ascii_lower(key) == core::ascii_lower(name)) return value;
        return std::nullopt;
    }
};

// The lines of a message head, up to the blank line that ends it.
std::vector<std::string_view> head_lines(std::string_view head) {
    // The views point into the caller's text, which has to outlive them.
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
        if (line.empty()) break;
        lines.push_back(line);
    }
    return lines;
}

std::optional<RequestHead> parse_head(std::string_view head) {
    const auto lines = head_lines(head);
    if (lines.empty()) return std::nullopt;
    const std::string_view request_line = lines.front();
    const std::size_t space = request_line.find(' ');
    // A missing first space is passed on as npos; searching from npos + 1 would wrap round to the
    // start of the line.
    const std::size_t second = space == std::string_view::npos ? space : request_line.find(' ', space + 1);
    if (second == std::string_view::npos) return std::nullopt;
    RequestHead parsed{.method = std::string(request_line.substr(0, space)),
                       .target = std::string(request_line.substr(space + 1, second - space - 1))};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        // A line without a colon is skipped, and the rest of the head still counts.
        if (colon == std::string_view::npos) continue;
        parsed.headers.emplace_back(std::string(lines[i].substr(0, colon)), std::string(core::strip_blanks(lines[i].substr(colon + 1))));
    }
    return parsed;
}

// "host:port" (a bracketed IPv6 host allowed) into its parts.
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view authority, std::string_view default_port) {
    std::string_view host = authority;
    std::string_view port = default_port;
    // "[::1]:8080" gives "::1" and "8080", while "[::1]" keeps the default port. Brackets are
    // handled first because the colons inside them would mislead the search for the last colon.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // "host:" ends up here with an empty port and is rejected; the default applies only when there
    // is no colon.
    if (host.empty() || port.empty()) return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
}

// Tries the resolved addresses in turn and keeps the first that accepts. An empty result covers
// both a failed lookup and a failed connection, and serve answers either with 502.
UniqueFd connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return {};
    UniqueFd connected;
    for (addrinfo* entry = found; entry != nullptr && !connected; entry = entry->ai_next) {
        UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
        if (fd && ::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0) connected = std::move(fd);
    }
    ::freeaddrinfo(found);
    // Made non-blocking only now: on a non-blocking socket connect could return before its outcome
    // is known.
    if (connected) set_non_blocking(connected.get());
    return connected;
}

// The target's response head with the connection marked to close: the proxy serves one request per
// client connection, and the client must not send another over it.
std::string closing_response_head(std::string_view head) {
    std::string out;
    for (const std::string_view line : head_lines(head)) {
        const std::string name = core::ascii_lower(line.substr(0, line.find(':')));
        // The status line is the first to be appended, so the check on `out` exempts it from the
        // filter.
        if (!out.empty() && (name == "connection" || name == "keep-alive" || name == "proxy-connection")) continue;
        out.append(line).append("\r\n");
    }
    return out + "Connection: close\r\n\r\n";
}

}  // namespace

// State shared by the acceptor, the links and the test's own thread. The mutex guards the fields
// declared below it; the address, port and pipes above it are set before the acceptor starts.
struct LoopbackProxy::Impl {
    std::string address = "127.0.0.1";
    UniqueFd listener;
    int port = 0;
    // Two separate pipes let refuse() end the acceptor alone while links already running carry on.
    std::pair<UniqueFd, UniqueFd> acceptor_wake = make_pipe();
    std::pair<UniqueFd, UniqueFd> stop_wake = make_pipe();
    std::jthread acceptor;

    mutable std::mutex mutex;
    // Held as "user:password", the form that decoded Basic credentials have.
    std::optional<std::string> required_credentials;
    std::optional<int> forward_port;
    std::int64_t trickle_bytes_per_second = 0;
    std::vector<ProxiedRequest> requests;
    std::vector<std::jthread> links;

    void accept_loop() {
        while (wait_for(listener.get(), POLLIN, acceptor_wake.first.get())) {
            UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            // A client can vanish between the poll and the accept; the listener is non-blocking,
            // so that yields no descriptor and the loop waits again.
            if (!client) continue;
            std::lock_guard lock(mutex);
            // Finished links stay in the vector until the destructor joins them.
            links.emplace_back(core::logged_thread("test-proxy-link", [this, fd = std::move(client)] { serve(fd.get()); }));
        }
    }

    void record(ProxiedRequest request) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
    }

    // Handles one request of one client. A client that leaves early, exceeds the head limit or
    // sends an unreadable request line gets no answer and is not recorded.
    void serve(int client) {
        const int wake = stop_wake.first.get();
        std::string received;
        std::size_t head_end = std::string::npos;
        // Searches the whole text each time, since the blank line may be split across two pieces.
        while ((head_end = received.find(HEAD_END)) == std::string::npos) {
            if (received.size() > MAX_HEAD_BYTES || !wait_for(client, POLLIN, wake)) return;
            const auto piece = receive(client);
            if (piece && piece->empty()) return;
            if (piece) received += *piece;
        }
        const auto head = parse_head(std::string_view(received).substr(0, head_end + HEAD_END.size()));
        // Bytes read past the head are the start of a body or of tunnel data. They have to go to
        // the target before relay starts, which sees only what arrives later.
        const std::string rest = received.substr(head_end + HEAD_END.size());
        if (!head) return;

        ProxiedRequest request{.method = head->method, .target = head->target, .authorization = head->header("authorization")};
        // For "Basic dTpw" the first six characters select the scheme and the rest decodes to
        // "u:p". Text that does not decode leaves the credentials absent.
        if (const auto given = head->header("proxy-authorization"); given && core::ascii_lower(given->substr(0, 6)) == "basic ")
            request.credentials = decode_base64(core::strip_blanks(std::string_view(*given).substr(6)));
        // Records before sending, so a test that has seen the answer also finds the request in the
        // list.
        const auto answer = [&](int status, std::string_view text) {
            request.status = status;
            record(request);
            send_all(client, text, wake);
        };

        std::optional<std::string> required;
        std::optional<int> forward;
        {
            // Copies the settings so that no network call runs under the mutex; a later change
            // affects later requests only.
            std::lock_guard lock(mutex);
            required = required_credentials;
            forward = forward_port;
        }
        // Absent credentials also differ from required ones, so a client that sent none gets the
        // 407 challenge.
        if (required && request.credentials != required) {
            answer(407, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"loopback\"\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }

        const bool tunnel = head->method == "CONNECT";
        std::string_view authority = head->target;
        std::string path = "/";
        if (!tunnel) {
            if (core::ascii_lower(authority.substr(0, 7)) != "http://") {
                answer(400, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            authority.remove_prefix(7);
            if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
                path = std::string(authority.substr(slash));
                authority = authority.substr(0, slash);
            }
        }
        auto place = split_authority(authority, tunnel ? "443" : "80");
        // Replaces the destination only if the authority could be split, so a malformed one still
        // gets 502. The recorded target stays what the client asked for.
        if (place && forward) place = std::pair{std::string("127.0.0.1"), std::to_string(*forward)};
        UniqueFd upstream = place ? connect_to(place->first, place->second) : UniqueFd();
        if (!upstream) {
            answer(502, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }

        // Stands for a target that was reached; the status of the target's own answer is not
        // looked at.
        request.status = 200;
        record(request);
        if (tunnel) {
            if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n", wake)) return;
            if (!send_all(upstream.get(), rest, wake)) return;
            relay(client, upstream.get(), false);
            return;
        }
        std::string forwarded = head->method + " " + path + " HTTP/1.1\r\n";
        for (const auto& [name, value] : head->headers) {
            // These headers concern only the hop between client and proxy. Dropping them keeps the
            // proxy's credentials from the target and leaves the Connection line below as the only
            // one.
            const std::string lower = core::ascii_lower(name);
            if (lower == "proxy-authorization" || lower == "proxy-connection" || lower == "connection" || lower == "keep-alive")
                continue;
            forwarded += name + ": " + value + "\r\n";
        }
        // Makes the target close after its answer, which is how relay learns that the answer is
        // complete without parsing lengths.
        forwarded += "Connection: close\r\n\r\n";
        if (!send_all(upstream.get(), forwarded + rest, wake)) return;
        relay(client, upstream.get(), true);
    }

    // Towards the client, at the trickle's rate when one is set.
    bool send_to_client(int client, std::string_view data, int wake) {
        // Read afresh for each piece, so a new rate takes effect in the middle of an answer. The
        // lock is released before the sending, which may be slow.
        std::int64_t rate = 0;
        {
            std::lock_guard lock(mutex);
            rate = trickle_bytes_per_second;
        }
        return rate > 0 ? send_trickled(client, data, rate, wake) : send_all(client, data, wake);
    }

    // Copies bytes both ways until either side closes or the proxy stops.
    void relay(int client, int upstream, bool rewrite_response_head) {
        const int wake = stop_wake.first.get();
        std::string response_head;
        // A tunnel has no head to rewrite, so its bytes pass from the start.
        bool head_passed = !rewrite_response_head;
        for (;;) {
            pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[2].revents != 0) return;
            if (fds[0].revents != 0) {
                const auto piece = receive(client);
                // An absent piece means there was nothing to read after all, and the loop goes on.
                if (piece && (piece->empty() || !send_all(upstream, *piece, wake))) return;
            }
            if (fds[1].revents != 0) {
                const auto piece = receive(upstream);
                if (!piece) continue;
                if (piece->empty()) {
                    // The target closed before its head was complete; what did arrive is passed on
                    // unchanged.
                    if (!head_passed) send_to_client(client, response_head, wake);
                    return;
                }
                if (head_passed) {
                    if (!send_to_client(client, *piece, wake)) return;
                    continue;
                }
                response_head += *piece;
                const std::size_t end = response_head.find(HEAD_END);
                if (end == std::string::npos) continue;
                head_passed = true;
                const std::string body_start = response_head.substr(end + HEAD_END.size());
                // `end + 2` keeps the line end of the last header but not the blank line, which
                // closing_response_head adds after its own Connection line. Body bytes that came
                // with the head follow in the same send.
                if (!send_to_client(client, closing_response_head(std::string_view(response_head).substr(0, end + 2)) + body_start, wake))
                    return;
            }
        }
    }

    // Called by both refuse() and the destructor; the joinable check makes a second call do
    // nothing. The listener is closed only after the join, because the acceptor still polls it
    // until then.
    void stop_accepting() {
        if (!acceptor.joinable()) return;
        const char byte = 1;
        // Without the byte the join below would wait forever, so a failed write ends the process
        // instead.
        if (::write(acceptor_wake.second.get(), &byte, 1) != 1) std::terminate();
        acceptor.join();
        listener.reset();
    }
};

std::pair<UniqueFd, int> bind_loopback_port() { return bind_port_on("127.0.0.1"); }

std::pair<UniqueFd, int> bind_port_on(const std::string& ipv4_address) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) fail("loopback socket");
    // The port stays zero, which asks the system for a free one; getsockname then reads back the
    // choice, in network byte order. The socket is returned bound but not yet listening.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr) != 1) fail("not an IPv4 address: " + ipv4_address);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("loopback socket: bind");
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("loopback socket: getsockname");
    return {std::move(socket), ntohs(address.sin_port)};
}

LoopbackProxy::LoopbackProxy(std::string address) : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(address);
    std::tie(impl_->listener, impl_->port) = bind_port_on(impl_->address);
    set_non_blocking(impl_->listener.get());
    if (::listen(impl_->listener.get(), 64) != 0) fail("loopback proxy: listen");
    // Started last, once the listener and port it works with are in place.
    impl_->acceptor = std::jthread(core::logged_thread("test-proxy", [impl = impl_.get()] { impl->accept_loop(); }));
}

LoopbackProxy::~LoopbackProxy() {
    // No link can be added after this, so the swap below catches them all.
    impl_->stop_accepting();
    const char byte = 1;
    // Nobody reads this byte, so the pipe stays readable and the one write wakes every link.
    if (::write(impl_->stop_wake.second.get(), &byte, 1) != 1) std::terminate();
    std::vector<std::jthread> links;
    {
        std::lock_guard lock(impl_->mutex);
        // Joining happens outside the lock, because a link may need the mutex to finish, for
        // example in record.
        links.swap(impl_->links);
    }
    links.clear();  // joins
}

int LoopbackProxy::port() const { return impl_->port; }

std::string LoopbackProxy::url() const { return "http://" + impl_->address + ":" + std::to_string(impl_->port); }

std::string LoopbackProxy::url_with_credentials(const std::string& user, const std::string& password) const {
    return "http://" + user + ":" + password + "@" + impl_->address + ":" + std::to_string(impl_->port);
}

void LoopbackProxy::require_credentials(const std::string& user, const std::string& password) {
    std::lock_guard lock(impl_->mutex);
    impl_->required_credentials = user + ":" + password;
}

void LoopbackProxy::forward_all_to(int port) {
    // Applies to tunnels and plain requests alike.
    std::lock_guard lock(impl_->mutex);
    impl_->forward_port = port;
}

void LoopbackProxy::trickle_answers(std::int64_t bytes_per_second) {
    std::lock_guard lock(impl_->mutex);
    // Zero or less sends at full speed.
    impl_->trickle_bytes_per_second = bytes_per_second;
}

// Returns once the listener is closed, so later connection attempts find nobody listening.
void LoopbackProxy::refuse() { impl_->stop_accepting(); }

std::vector<ProxiedRequest> LoopbackProxy::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t LoopbackProxy::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

}  // namespace tindrel::testing
