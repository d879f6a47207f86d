// The one-shot sign-in callback on 127.0.0.1: the state first, exactly once and exactly equal;
// the first item wins; fixed pages and headers; bounded heads, short reads, a few connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cloud/loopback_receiver.h"
#include "core/child_process.h"

namespace tindrel::cloud {
namespace {

using Clock = std::chrono::steady_clock;

// 43 characters that need no percent-encoding, so the tests can paste it into a query as it is.
const std::string STATE = "s3cr3t-state-of-forty-three-url-safe-chars0";

// Opens a plain TCP connection to the receiver. The result is empty when the connection is
// refused, which the tests use to see that the port is closed.
core::UniqueFd connect_to(int port) {
    core::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return socket;
}

// Everything the receiver answers before it closes (empty when it closes without an answer).
std::string read_answer(int socket) {
    std::string answer;
    char buffer[4096];
    for (;;) {
        // The 10 seconds apply to each wait for data, not to the whole answer, and keep a silent
        // receiver from hanging the test.
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) break;
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error; both end the answer with what
        // has arrived so far.
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

// Sends the raw bytes, so a test can also form requests that an HTTP library would not send. No
// connection and no answer stay distinct: the first gives a text, the second an empty string.
std::string http_exchange(int port, const std::string& request) {
    const core::UniqueFd socket = connect_to(port);
    if (!socket) return "no connection";
    ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return read_answer(socket.get());
}

std::string get(int port, const std::string& target) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Builds the entire expected answer, so status line, header order and body are all compared
// exactly. The length counts the bytes of the body.
std::string page(const std::string& status_line, const std::string& message) {
    const std::string body =
        "<!doctype html><html><head><meta charset='utf-8'><title>Tindrel</title></head><body><p>" + message +
        "</p></body></html>";
    return status_line +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nPragma: no-cache\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits for a callback and returns the code of the AuthError that ends the wait, or "no error"
// when a callback is there.
std::string error_code_of(LoopbackReceiver& receiver, double timeout) {
    try {
        receiver.wait(timeout);
    } catch (const AuthError& error) {
        return error.code();
    }
    return "no error";
}

TEST(LoopbackReceiver, TakesOneValidCallbackAndAnswersTheBrowserWithTheFixedPage) {
    LoopbackReceiver receiver(STATE);
    EXPECT_EQ(receiver.redirect_uri(), "http://127.0.0.1:" + std::to_string(receiver.port()) + "/callback");
    // The code is sent with %2B because a bare plus in a query commonly stands for a space; it
    // must arrive as "abc+def".
    EXPECT_EQ(get(receiver.port(), "/callback?code=abc%2Bdef&state=" + STATE),
              page("HTTP/1.0 200 OK", "Sign-in complete. You can return to Tindrel."));
    const AuthorizationCallback callback = receiver.wait(1.0);
    EXPECT_EQ(callback.code, "abc+def");
    EXPECT_FALSE(callback.error.has_value());
    // A second valid callback still gets the page and changes nothing.
    EXPECT_EQ(get(receiver.port(), "/callback?code=other&state=" + STATE),
              page("HTTP/1.0 200 OK", "Sign-in complete. You can return to Tindrel."));
    // The first callback is kept, so waiting again returns it at once, even with no time left.
    EXPECT_EQ(receiver.wait(0.0).code, "abc+def");
}

TEST(LoopbackReceiver, RefusesEveryStateButTheExpectedOneOnceAndKeepsWaiting) {
    LoopbackReceiver receiver(STATE);
    const std::string refused = page("HTTP/1.0 400 Bad Request", "Invalid authorization state");
    // State missing, empty, given twice, one character short, one too long, under a name in
    // capitals, and forged next to an error. The last shows that an error is not handed on either
    // unless the state fits.
    for (const std::string& query :
         std::vector<std::string>{"code=x", "code=x&state=", "code=x&state=" + STATE + "&state=" + STATE,
                                  "code=x&state=" + STATE.substr(1), "code=x&state=" + STATE + "x",
                                  "code=x&STATE=" + STATE, "error=access_denied&state=forged"}) {
        EXPECT_EQ(get(receiver.port(), "/callback?" + query), refused) << query;
    }
    // A refused request must not use up the receiver, or a forged one could end the sign-in; the
    // wait still runs to its timeout.
    EXPECT_EQ(error_code_of(receiver, 0.2), "AUTH_TIMEOUT");
}

TEST(LoopbackReceiver, AnErrorRedirectIsHandedOnCutToItsBounds) {
    LoopbackReceiver receiver(STATE);
    const std::string description(600, 'd');
    // With both an error and a code present the error wins, and the code is dropped.
    EXPECT_EQ(get(receiver.port(), "/callback?state=" + STATE + "&error=" + std::string(200, 'e') +
                                       "&error_description=" + description + "&code=ignored"),
              page("HTTP/1.0 200 OK", "Sign-in was not completed. Return to Tindrel."));
    const AuthorizationCallback callback = receiver.wait(1.0);
    // The 200 characters sent are cut to 128 and the description's 600 to 500, so a redirect
    // cannot push texts of any length into the program.
    EXPECT_EQ(callback.error, std::string(128, 'e'));
    EXPECT_EQ(callback.error_description, std::string(500, 'd'));
    EXPECT_FALSE(callback.code.has_value());
}

TEST(LoopbackReceiver, ACallbackWithoutOneCodeOrOnAnotherPathIsRefused) {
    LoopbackReceiver receiver(STATE);
    // The state is right in each case, so the refusal is due to the rest: no code, an empty one,
    // two of them, or an empty error.
    const std::string invalid = page("HTTP/1.0 400 Bad Request", "Invalid authorization callback");
    for (const std::string& query : std::vector<std::string>{
             "state=" + STATE, "state=" + STATE + "&code=", "state=" + STATE + "&code=a&code=b",
             "state=" + STATE + "&error="}) {
        EXPECT_EQ(get(receiver.port(), "/callback?" + query), invalid) << query;
    }
    // The path must match exactly, capitals and trailing slash included; a valid state and code do
    // not help on another one.
    const std::string not_found = page("HTTP/1.0 404 Not Found", "Not found");
    for (const std::string& target :
         std::vector<std::string>{"/", "/favicon.ico", "/Callback?state=" + STATE + "&code=x",
                                  "/callback/?state=" + STATE + "&code=x"}) {
        EXPECT_EQ(get(receiver.port(), target), not_found) << target;
    }
    // Only the first 28 characters are compared, which is exactly the status line without its line
    // end.
    EXPECT_EQ(http_exchange(receiver.port(),
                            "POST /callback?code=x&state=" + STATE + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                  .substr(0, 28),
              "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(error_code_of(receiver, 0.1), "AUTH_TIMEOUT");
}

TEST(LoopbackReceiver, WaitsAtLeastAFewHundredthsAndACancelEndsTheWaitAtOnce) {
    LoopbackReceiver quick(STATE);
    const auto started = Clock::now();
    EXPECT_EQ(error_code_of(quick, 0.0), "AUTH_TIMEOUT");
    // A timeout of zero is raised to a small minimum; 45 ms leaves a little room for timer
    // rounding.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(45));

    LoopbackReceiver receiver(STATE);
    // The wait needs a thread of its own, because cancel has to come from outside while it blocks.
    auto waited = std::async(std::launch::async, [&] { return error_code_of(receiver, 30.0); });
    // Gives the other thread time to enter the wait, so that the cancel meets a blocked call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto cancelled_at = Clock::now();
    receiver.cancel();
    EXPECT_EQ(waited.get(), "AUTH_CANCELLED");
    // Far below the 30 seconds asked for, so the cancel and not the timeout must have ended the
    // wait.
    EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(2));
    // Cancelling also closes the listening socket: even a valid callback finds nobody there.
    EXPECT_EQ(get(receiver.port(), "/callback?code=x&state=" + STATE), "no connection");
    receiver.close();  // again: nothing happens
}

TEST(LoopbackReceiver, EachReceiverListensOnAPortOfItsOwnOnTheLoopbackAddressOnly) {
    LoopbackReceiver first(STATE);
    LoopbackReceiver second(STATE);
    EXPECT_NE(first.port(), second.port());
    // The socket is bound to 127.0.0.1 (read from the kernel's table of listening sockets).
    const std::string hex_port = [&] {
        // The kernel's table shows ports as four capital hexadecimal digits; 8080, for instance,
        // is 1F90.
        char text[8];
        std::snprintf(text, sizeof text, "%04X", first.port());
        return std::string(text);
    }();
    FILE* table = std::fopen("/proc/net/tcp", "r");
    ASSERT_NE(table, nullptr);
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        const std::string entry(line);
        // 0A is the listening state. Without this filter, ordinary connections that use the same
        // port number could match.
        if (entry.find(":" + hex_port + " ") != std::string::npos &&
            entry.find(" 0A ") != std::string::npos) {
            EXPECT_NE(entry.find("0100007F:" + hex_port), std::string::npos) << entry;
            found = true;
        }
    }
    std::fclose(table);
    // Without this check the test would pass with no assertion made if the port never appeared in
    // the table.
    EXPECT_TRUE(found);
}

TEST(LoopbackReceiver, ABrowserWithManyCookiesIsServedButAHeadBeyondTheBoundIsNot) {
    LoopbackReceiver receiver(STATE);
    // A cookie of 71680 bytes is beyond the bound and one of 61440 bytes, further down, is within
    // it; both requests carry a valid callback, so size alone decides.
    const std::string too_long = "GET /callback?code=x&state=" + STATE +
                                 " HTTP/1.1\r\nCookie: " + std::string(70 * 1024, 'c') + "\r\n\r\n";
    // The connection is closed without any page, and the callback in the oversized request is not
    // taken.
    EXPECT_EQ(http_exchange(receiver.port(), too_long), "");
    EXPECT_EQ(error_code_of(receiver, 0.1), "AUTH_TIMEOUT");
    const std::string cookies = "GET /callback?code=x&state=" + STATE +
                                " HTTP/1.1\r\nCookie: " + std::string(60 * 1024, 'c') + "\r\n\r\n";
    EXPECT_EQ(http_exchange(receiver.port(), cookies),
              page("HTTP/1.0 200 OK", "Sign-in complete. You can return to Tindrel."));
    EXPECT_EQ(receiver.wait(1.0).code, "x");
}

TEST(LoopbackReceiver, IdleConnectionsDoNotKeepTheCallbackOut) {
    LoopbackReceiver receiver(STATE);
    std::vector<core::UniqueFd> idle;
    for (int i = 0; i < 12; ++i) idle.push_back(connect_to(receiver.port()));  // more than are served at once
    ::send(idle.front().get(), "GET /call", 9, MSG_NOSIGNAL);                  // and one that never finishes
    const auto started = Clock::now();
    // The valid callback arrives last, behind all the idle connections, and must still get its
    // turn.
    EXPECT_EQ(get(receiver.port(), "/callback?code=late&state=" + STATE),
              page("HTTP/1.0 200 OK", "Sign-in complete. You can return to Tindrel."));
    // Leaves time for the idle connections to be dropped; read_answer gives up after 10 silent
    // seconds, so that must happen sooner.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(receiver.wait(1.0).code, "late");
}

}  // namespace
}  // namespace tindrel::cloud
