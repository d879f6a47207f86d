// The kind of an HttpError tells a peer that cannot be reached from one that was reached and then
// said nothing, and both from a peer that does not speak HTTP; each against a real loopback peer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/http/http_client.h"
#include "core/logging.h"
#include "http_test_server.h"

namespace tindrel::core::http {
namespace {

using tindrel::testing::closed_loopback_port;
using tindrel::testing::HttpTestServer;
using tindrel::testing::loopback_get;
using tindrel::testing::SilentPort;

// Runs the request on a fresh client and turns its HttpError into a kind the tests can compare. A
// status error or a normal return records a test failure and ends at `other`. No caller expects
// that value, so the caller's own comparison fails as well.
HttpErrorKind kind_of_failure(const HttpRequest& request) {
    HttpClient client;
    try {
        client.fetch(request);
    } catch (const HttpStatusError& error) {
        ADD_FAILURE() << "a status, not a transfer failure: " << error.what();
    } catch (const HttpError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "the request did not fail";
    return HttpErrorKind::other;
}

// A loopback server that answers every connection with one line that is not HTTP, then closes.
class GarbledPeer {
public:
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns: the kernel queues it until accept() picks it up.
    GarbledPeer() {
        std::tie(socket_, port_) = tindrel::testing::bind_loopback_port();
        if (::listen(socket_.get(), 8) != 0) throw std::runtime_error("cannot listen on loopback");
        thread_ = std::jthread(core::logged_thread("garbled-peer", [this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // Owned per iteration, so the connection closes once the answer is sent. accept()
                // blocks between clients, and a failed accept ends the thread.
                const UniqueFd peer(::accept(socket_.get(), nullptr, nullptr));
                if (!peer) return;
                // The request is read before answering because closing a TCP socket with unread
                // input can reset the connection, and the client might then lose the answer.
                char request[4096];
                (void)::recv(peer.get(), request, sizeof request, 0);
                const std::string answer = "SSH-2.0-not-a-web-server\r\n\r\n";
                (void)::send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }));
    }
    ~GarbledPeer() {
        // A stop request alone does not wake a blocked accept(); shutting the listening socket
        // down does. The thread is then joined when `thread_` is destroyed.
        thread_.request_stop();
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    UniqueFd socket_;
    int port_ = 0;
    // Declared last so that it is destroyed, and thereby joined, first, while the socket and port
    // its loop uses still exist.
    std::jthread thread_;
};

TEST(HttpErrorKinds, ARefusedConnectionIsAConnectFailure) {
    const HttpRequest request =
        loopback_get("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/");
    EXPECT_EQ(kind_of_failure(request), HttpErrorKind::connect);
}

TEST(HttpErrorKinds, AnUnknownHostIsAConnectFailure) {
    // The .invalid domain is reserved and never resolves, so the failure comes at name lookup,
    // before there is an address to connect to.
    const HttpRequest request = loopback_get("http://no-such-host.invalid/");
    EXPECT_EQ(kind_of_failure(request), HttpErrorKind::connect);
}

TEST(HttpErrorKinds, SilenceAfterConnectingIsATimeout) {
    // The kernel completes the handshake from the listen backlog, so connecting succeeds and the
    // read limit is what ends the request.
    const SilentPort silent;
    HttpRequest request = loopback_get(silent.url("/never"));
    request.timeouts.read = std::chrono::milliseconds(1000);
    EXPECT_EQ(kind_of_failure(request), HttpErrorKind::timeout);

    // A body that stops half-way is a time-out too.
    HttpTestServer server;
    server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
            // The first call has offset 0 and sends five bytes; the next has offset 5 and blocks
            // in hold(), leaving the chunked body without its end.
            if (offset > 0) {
                server.hold();
                return false;
            }
            return sink.write("first", 5);
        });
    });
    request = loopback_get(server.url("/stall"));
    request.timeouts.read = std::chrono::milliseconds(1000);
    EXPECT_EQ(kind_of_failure(request), HttpErrorKind::timeout);
    // The handler is still waiting in hold() after the client has given up; this lets it return
    // false and end the response.
    server.release();
}

TEST(HttpErrorKinds, APeerThatDoesNotSpeakHttpIsAProtocolFailure) {
    const GarbledPeer peer;
    EXPECT_EQ(kind_of_failure(loopback_get(peer.url())), HttpErrorKind::protocol);
}

TEST(HttpErrorKinds, RedirectsPastTheLimitAreAProtocolFailure) {
    HttpTestServer server;
    server.routes().Get("/loop", [&](const httplib::Request&, httplib::Response& response) {
        // The route redirects to itself, so following it never reaches a final answer and only
        // max_redirects ends the request.
        response.set_redirect(server.url("/loop"));
    });
    HttpRequest request = loopback_get(server.url("/loop"));
    request.max_redirects = 2;
    EXPECT_EQ(kind_of_failure(request), HttpErrorKind::protocol);
}

TEST(HttpErrorKinds, ABodyOverTheLimitIsNoneOfTheNamedKinds) {
    HttpTestServer server;
    server.routes().Get("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(4096, 'x'), "text/plain");
    });
    // kind_of_failure() does not fit here: it passes no body limit, and it returns `other` for a
    // request that succeeded too. The limit is 100 bytes against a body of 4096.
    HttpClient client;
    try {
        client.fetch(loopback_get(server.url("/big")), 100);
        ADD_FAILURE() << "the body was taken";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::other);
    }
}

TEST(HttpTotalTimeout, AWholeRequestLimitHoldsAgainstAPeerThatNeverAnswers) {
    const SilentPort silent;
    HttpRequest request = loopback_get(silent.url("/never"));
    // Either limit would give `timeout`, so the kind alone does not show which one fired. The
    // elapsed time does: about 0.35 s for the total limit, 30 s for the read limit, with the bound
    // of 10 s between them.
    request.timeouts.read = std::chrono::seconds(30);
    request.timeouts.total = std::chrono::milliseconds(350);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(kind_of_failure(request), HttpErrorKind::timeout);
    const auto took = std::chrono::steady_clock::now() - started;
    // Far below the read limit (a loaded machine may still be slow to notice).
    EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tindrel::core::http
