// The HTTP client's per-request choices beyond the defaults: a redirect answer returned unfollowed,
// a body sent from the caller's bytes, untyped bodies, no default headers, the kind of a failed
// transfer, work run while an answer is awaited, and the development permission to send a token
// over plain HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "core/environment.h"
#include "core/http/http_client.h"
#include "http_test_server.h"
#include "support/http_proxy.h"

namespace tindrel::core::http {
namespace {

using tindrel::testing::HttpTestServer;
using tindrel::testing::loopback_get;
using tindrel::testing::SilentPort;

TEST(HttpClientOptions, ARedirectAnswerComesBackUnfollowedWithItsStatusAndBody) {
    HttpTestServer server;
    server.routes().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "/target");
        response.set_content("see there", "text/plain");
    });
    HttpClient client;
    HttpRequest request = loopback_get(server.url("/moved"));
    request.follow_redirects = false;
    const HttpResponse response = client.fetch(request);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.body, "see there");
    EXPECT_EQ(response.header("location"), "/target");
    ASSERT_EQ(server.seen().size(), 1u);  // nothing went to the target
}

TEST(HttpClientOptions, ABorrowedBodyGoesOutAsIsAndAnUntypedBodyCarriesNoFormType) {
    HttpTestServer server;
    std::string content_type = "unset";
    std::string user_agent = "unset";
    std::string accept = "unset";
    server.routes().Put("/upload", [&](const httplib::Request& request, httplib::Response& response) {
        content_type = request.has_header("Content-Type") ? request.get_header_value("Content-Type") : "none";
        user_agent = request.has_header("User-Agent") ? request.get_header_value("User-Agent") : "none";
        accept = request.has_header("Accept") ? request.get_header_value("Accept") : "none";
        response.set_content(std::to_string(request.body.size()) + ":" + request.body.substr(0, 4),
                             "text/plain");
    });
    HttpClient client;
    const std::string bytes = std::string("RIFF", 4) + std::string(100000, '\0');
    HttpRequest request = loopback_get(server.url("/upload"));
    request.method = "PUT";
    request.borrowed_body = bytes;
    request.default_headers = false;
    const HttpResponse response = client.fetch(request);
    EXPECT_EQ(response.body, "100004:RIFF");
    EXPECT_EQ(content_type, "none");
    EXPECT_EQ(user_agent, "none");
    EXPECT_EQ(accept, "none");

    // The caller's own type stays, and the default headers come back when not switched off.
    request.headers = {{"Content-Type", "audio/wav"}};
    request.default_headers = true;
    client.fetch(request);
    EXPECT_EQ(content_type, "audio/wav");
    EXPECT_NE(user_agent, "none");
    EXPECT_NE(accept, "none");
}

TEST(HttpClientOptions, ABorrowedBodyOfAnySizeArrivesByteForByte) {
    HttpTestServer server;
    std::string received;
    server.routes().Put("/upload", [&](const httplib::Request& request, httplib::Response& response) {
        received = request.body;
        response.set_content(std::to_string(request.body.size()), "text/plain");
    });
    HttpClient client;
    // Around the size from which a body goes out in large pieces, and many of them.
    for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) - 1,
                                   (std::size_t{1} << 20) + 1, std::size_t{9} * 1000 * 1000 + 7}) {
        std::string bytes(size, '\0');
        std::uint32_t noise = static_cast<std::uint32_t>(size);
        for (char& byte : bytes) {
            noise = noise * 1664525u + 1013904223u;
            byte = static_cast<char>(noise >> 24);
        }
        HttpRequest request = loopback_get(server.url("/upload"));
        request.method = "PUT";
        request.borrowed_body = bytes;
        EXPECT_EQ(client.fetch(request).body, std::to_string(size));
        EXPECT_TRUE(received == bytes) << size << " bytes arrived changed";
    }
}

TEST(HttpClientOptions, ABodyStillBeingWrittenGoesOutWhileItIsWrittenAndArrivesWhole) {
    HttpTestServer server;
    std::string received;
    std::string length;
    server.routes().Put("/upload", [&](const httplib::Request& request, httplib::Response& response) {
        received = request.body;
        length = request.get_header_value("Content-Length");
        response.set_content("stored", "text/plain");
    });
    HttpClient client;
    constexpr std::size_t SIZE = 3 * 1000 * 1000 + 11;
    std::string bytes(SIZE, '\0');
    std::atomic<std::size_t> written{0};
    std::atomic<std::size_t> asked_before_the_end{0};
    std::jthread writer([&] {
        std::uint32_t noise = 7;
        for (std::size_t at = 0; at < SIZE; ++at) {
            noise = noise * 1664525u + 1013904223u;
            bytes[at] = static_cast<char>(noise >> 24);
            if ((at + 1) % 65536 == 0 || at + 1 == SIZE) {
                written.store(at + 1, std::memory_order_release);
                // The next piece only once the transfer has asked for more than is written.
                if (at + 1 < 8 * 65536)
                    while (asked_before_the_end.load() < at + 1) std::this_thread::yield();
            }
        }
    });
    HttpRequest request = loopback_get(server.url("/upload"));
    request.method = "PUT";
    request.borrowed_body = bytes;
    request.borrowed_body_written = [&] {
        const std::size_t now = written.load(std::memory_order_acquire);
        if (now < SIZE) asked_before_the_end.store(now);
        return now;
    };
    EXPECT_EQ(client.fetch(request).body, "stored");
    writer.join();
    EXPECT_EQ(length, std::to_string(SIZE));
    EXPECT_TRUE(received == bytes) << "the body arrived changed";

    // A writer that fails aborts the request with its own error; nothing is stored.
    received.clear();
    struct WriterFailed {};
    std::size_t calls = 0;
    request.borrowed_body_written = [&]() -> std::size_t {
        if (++calls > 3) throw WriterFailed{};
        return calls * 65536;
    };
    EXPECT_THROW(client.fetch(request), WriterFailed);
    EXPECT_TRUE(received.empty());
}

TEST(HttpClientOptions, WorkAfterTheBodyRunsOnceWhileTheAnswerIsAwaited) {
    // The storage answers only once the caller's work has run, or gives up after a while. What its
    // handlers touch outlives it.
    std::promise<void> worked;
    std::shared_future<void> work_done = worked.get_future().share();
    std::size_t received = 0;
    HttpTestServer server;
    const auto answer_after_the_work = [&](const httplib::Request& request, httplib::Response& response) {
        received = request.body.size();
        const bool done = work_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        response.set_content(done ? "after the work" : "before the work", "text/plain");
    };
    server.routes().Put("/upload", answer_after_the_work);
    server.routes().Post("/finish", answer_after_the_work);
    server.routes().Put("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.status = 307;
        response.set_header("Location", "/upload");
    });
    HttpClient client;
    std::string bytes(3 * 1000 * 1000 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    struct Case {
        const char* path;
        bool still_written;
        std::string_view body;
    };
    // Straight from the caller's bytes, through the body still being written, on both hops of a
    // redirect that sends the body again, and without a body.
    for (const Case& sent : {Case{"/upload", false, bytes}, Case{"/upload", true, bytes},
                             Case{"/moved", false, bytes}, Case{"/finish", false, {}}}) {
        SCOPED_TRACE(std::string(sent.path) + (sent.still_written ? " (still written)" : ""));
        worked = std::promise<void>();
        work_done = worked.get_future().share();
        HttpRequest request = loopback_get(server.url(sent.path));
        request.method = sent.body.empty() ? "POST" : "PUT";
        request.borrowed_body = sent.body;
        if (sent.still_written) request.borrowed_body_written = [&] { return bytes.size(); };
        int calls = 0;
        std::thread::id worked_on;
        request.on_body_sent = [&] {
            ++calls;
            worked_on = std::this_thread::get_id();
            worked.set_value();
        };
        EXPECT_EQ(client.fetch(request).body, "after the work");
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(worked_on, std::this_thread::get_id());
        EXPECT_EQ(received, sent.body.size());
    }

    // Work that fails aborts the request with its own error, without waiting for the answer.
    worked = std::promise<void>();
    work_done = worked.get_future().share();
    struct WorkFailed {};
    HttpRequest request = loopback_get(server.url("/upload"));
    request.method = "PUT";
    request.borrowed_body = bytes;
    request.timeouts.read = std::chrono::seconds(30);
    request.on_body_sent = [] { throw WorkFailed{}; };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.fetch(request), WorkFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    worked.set_value();
}

TEST(HttpClientOptions, AnEmptyPostSendsNoBodyAndNeverReadsStandardInput) {
    HttpTestServer server;
    server.routes().Post("/finish", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("[" + request.body + "]", "text/plain");
    });
    HttpClient client;
    HttpRequest request = loopback_get(server.url("/finish"));
    request.method = "POST";
    EXPECT_EQ(client.fetch(request).body, "[]");
}

TEST(HttpClientOptions, AFailedTransferSaysWhatKindOfFailureItWas) {
    HttpClient client;
    const int closed = tindrel::testing::closed_loopback_port();
    try {
        client.fetch(loopback_get("http://127.0.0.1:" + std::to_string(closed) + "/"));
        ADD_FAILURE() << "a closed port answered";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::connect);
    }
    SilentPort silent;
    HttpRequest request = loopback_get(silent.url("/never"));
    request.timeouts.read = std::chrono::milliseconds(1000);
    try {
        client.fetch(request);
        ADD_FAILURE() << "a silent peer answered";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::timeout);
    }
    EXPECT_EQ(http_error_kind_name(HttpErrorKind::tls), "tls");
    EXPECT_EQ(http_error_kind_name(HttpErrorKind::protocol), "protocol");
}

TEST(HttpClientOptions, ATokenGoesOverPlainHttpToAnotherHostOnlyWithTheDevelopmentPermission) {
    HttpTestServer server;
    server.routes().Get("/me", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    tindrel::testing::LoopbackProxy proxy;
    proxy.forward_all_to(server.port());
    const MapEnvironment environment({{"http_proxy", proxy.url()}});
    HttpClient client;
    for (const bool allowed : {false, true}) {
        HttpRequest request;
        request.url = "http://cloud.example.test/me";
        request.environment = &environment;
        request.bearer_token = "dev-token";
        request.allow_insecure_token = allowed;
        client.fetch(request);
        const auto seen = proxy.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().authorization.has_value(), allowed);
        if (allowed) {
            EXPECT_EQ(seen.back().authorization, "Bearer dev-token");
        }
    }
}

}  // namespace
}  // namespace tindrel::core::http
