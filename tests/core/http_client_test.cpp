#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "core/http/http_client.h"
#include "http_test_server.h"
#include "support/http_proxy.h"
#include "support/test_log.h"

namespace tindrel::core::http {
namespace {

using tindrel::testing::HttpTestServer;
using tindrel::testing::loopback_get;
using tindrel::testing::pattern_bytes;
using tindrel::testing::SilentPort;

constexpr std::size_t LARGE_BODY = 3 * 1024 * 1024 + 17;
constexpr std::size_t PROVIDER_PIECE = 64 * 1024;

void serve_large_body(HttpTestServer& server) {
    server.routes().Get("/sized", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Model-Tag", "Abc");
        response.set_content_provider(LARGE_BODY, "application/octet-stream",
                                      [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          const std::string piece = pattern_bytes(offset, std::min(length, PROVIDER_PIECE));
                                          return sink.write(piece.data(), piece.size());
                                      });
    });
    server.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Model-Tag", "Abc");
        response.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= LARGE_BODY) {
                sink.done();
                return true;
            }
            const std::string piece = pattern_bytes(offset, std::min(LARGE_BODY - offset, PROVIDER_PIECE));
            return sink.write(piece.data(), piece.size());
        });
    });
}

TEST(HttpClientBody, StreamsALargeBodyInPiecesAfterOneHeadWithLowerCasedNames) {
    HttpTestServer server;
    serve_large_body(server);
    HttpClient client;
    for (const std::string path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        int heads = 0;
        int pieces = 0;
        bool piece_before_head = false;
        std::string body;
        const HttpResponse response = client.stream(
            loopback_get(server.url(path)),
            [&](const HttpResponse& head) {
                ++heads;
                EXPECT_EQ(head.status, 200);
                EXPECT_EQ(head.header("X-MODEL-TAG"), "Abc");
                for (const auto& [name, value] : head.headers) EXPECT_EQ(name, ascii_lower(name)) << value;
                return true;
            },
            [&](std::string_view piece) {
                piece_before_head = piece_before_head || heads == 0;
                ++pieces;
                body.append(piece);
            });
        EXPECT_EQ(heads, 1);
        EXPECT_FALSE(piece_before_head);
        EXPECT_GT(pieces, 1);
        ASSERT_EQ(body.size(), LARGE_BODY);
        EXPECT_TRUE(body == pattern_bytes(0, LARGE_BODY));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.url, server.url(path));
        EXPECT_EQ(response.header("x-model-tag"), "Abc");
        EXPECT_TRUE(response.body.empty());  // stream() hands the body to the handler only
    }
}

TEST(HttpClientBody, BodiesArriveAsTheServerSentThemWithoutAskingForOrUndoingAnEncoding) {
    HttpTestServer server;
    const std::string raw = "\x1f\x8b these bytes are counted as stored, never unpacked";
    server.routes().Get("/encoded", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        response.set_content(raw, "application/octet-stream");
    });
    HttpClient client;
    const HttpResponse response = client.fetch(loopback_get(server.url("/encoded")));
    EXPECT_EQ(response.body, raw);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_FALSE(server.seen()[0].accept_encoding.has_value());
}

TEST(HttpClientBody, AHandlerThatDeclinesTheBodyEndsTheTransferWithTheHead) {
    HttpTestServer server;
    serve_large_body(server);
    HttpClient client;
    std::size_t received = 0;
    const HttpResponse response = client.stream(
        loopback_get(server.url("/sized")), [](const HttpResponse&) { return false; },
        [&](std::string_view piece) { received += piece.size(); });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-length"), std::to_string(LARGE_BODY));
    EXPECT_EQ(received, 0u);
}

TEST(HttpClientBody, FetchRefusesABodyOverItsLimitWhetherAnnouncedOrNot) {
    HttpTestServer server;
    const std::string body(1000, 'b');
    server.routes().Get("/announced", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "text/plain");
    });
    server.routes().Get("/unannounced", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            return sink.write(body.data() + offset, std::min<std::size_t>(100, body.size() - offset));
        });
    });
    HttpClient client;
    for (const std::string path : {"/announced", "/unannounced"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(client.fetch(loopback_get(server.url(path)), 1000).body, body);
        try {
            client.fetch(loopback_get(server.url(path)), 999);
            ADD_FAILURE() << "a body over the limit was accepted";
        } catch (const HttpError& error) {
            EXPECT_NE(std::string(error.what()).find(server.url(path)), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("999"), std::string::npos) << error.what();
        }
    }
}

TEST(HttpClientStatus, ErrorStatusesReachTheHandlersAndRaiseForStatusNamesThem) {
    HttpTestServer server;
    server.routes().Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.status = std::stoi(request.matches[1]);
        response.set_content("answer " + std::string(request.matches[1]), "text/plain");
    });
    struct Case {
        long status;
        const char* error;  // absent for no error
    };
    const Case cases[] = {
        {200, nullptr},
        {204, nullptr},
        {404, "HTTP 404 Not Found for "},
        {416, "HTTP 416 Range Not Satisfiable for "},
        {500, "HTTP 500 Internal Server Error for "},
        {503, "HTTP 503 Service Unavailable for "},
    };
    HttpClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string url = server.url("/status/" + std::to_string(c.status));
        const HttpResponse response = client.fetch(loopback_get(url));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.status == 204 ? "" : "answer " + std::to_string(c.status));
        if (c.error == nullptr) {
            EXPECT_NO_THROW(raise_for_status(response));
            continue;
        }
        try {
            raise_for_status(response);
            ADD_FAILURE() << "no error for " << c.status;
        } catch (const HttpStatusError& error) {
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(std::string(error.what()), c.error + url);
        }
    }
}

TEST(HttpClientStatus, AHeadRequestGivesTheHeadWithoutABody) {
    HttpTestServer server;
    serve_large_body(server);
    HttpClient client;
    HttpRequest request = loopback_get(server.url("/sized"));
    request.method = "HEAD";
    int heads = 0;
    const HttpResponse response = client.stream(
        request,
        [&](const HttpResponse&) {
            ++heads;
            return true;
        },
        [](std::string_view) { ADD_FAILURE() << "a HEAD answer had a body"; });
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-length"), std::to_string(LARGE_BODY));
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].method, "HEAD");
}

// The refusal's text shows nothing of what was refused: a malformed name may be a whole header
// line with its credentials.
TEST(HttpClientRequest, RefusesHeadersThatCouldSmuggleCredentialsOrLinesWithoutShowingThem) {
    HttpClient client;
    const std::string_view secret = "hf_secret";
    const std::vector<std::pair<std::string, std::string>> refused[] = {
        {{"Authorization", "Bearer hf_secret"}},
        {{"authorization", "Basic x"}},
        {{"X-Note", "a\r\nAuthorization: Bearer hf_secret"}},
        {{"Bad Name", "x"}},
        {{"X-Api-Key: hf_secret", "x"}},
        {{"Accept", "*/*"}, {"hf_secret", "a\nb"}},
    };
    const auto refusal = [&](const HttpRequest& request) -> std::string {
        try {
            client.fetch(request);
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "(sent)";
    };
    for (const auto& headers : refused) {
        HttpRequest request = loopback_get("http://127.0.0.1:9/");
        request.headers = headers;
        const std::string text = refusal(request);
        EXPECT_NE(text, "(sent)") << headers[0].first;
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    HttpRequest request = loopback_get("http://127.0.0.1:9/");
    request.method = "GET /hf_secret HTTP/1.1\r\nX:";
    const std::string method_text = refusal(request);
    EXPECT_NE(method_text, "(sent)");
    EXPECT_EQ(method_text.find(secret), std::string::npos) << method_text;
}

TEST(HttpClientRequest, ATokenOrHeaderHoldingCrLfOrNulIsRefusedBeforeAnythingIsSentAndNeverShown) {
    HttpTestServer server;
    server.routes().Get("/x", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("x", "text/plain");
    });
    HttpClient client;
    const std::string tokens[] = {"hf_secret\r\nHost: evil.example", "hf_secret\nX-Injected: 1", "hf_secret\rX: 1",
                                  std::string("hf_secret\0X", 11)};
    for (const std::string& token : tokens) {
        HttpRequest request = loopback_get(server.url("/x"));
        request.bearer_token = token;
        try {
            client.fetch(request);
            ADD_FAILURE() << "a token with a line break was sent";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()).find("hf_secret"), std::string::npos) << error.what();
        }
    }
    const std::vector<std::pair<std::string, std::string>> headers[] = {
        {{"X-Note", std::string("a\0b", 3)}},
        {{"X-Note", "a\rb"}},
        {{std::string("X\0Note", 6), "a"}},
    };
    for (const auto& pairs : headers) {
        HttpRequest request = loopback_get(server.url("/x"));
        request.headers = pairs;
        EXPECT_THROW(client.fetch(request), std::invalid_argument);
    }
    EXPECT_TRUE(server.seen().empty());
}

struct Redirect {
    std::string path;
    std::string location;
    int status;
};

void serve_redirects(HttpTestServer& server, const std::vector<Redirect>& redirects) {
    for (const Redirect& redirect : redirects) {
        server.routes().Get(redirect.path, [redirect](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(redirect.location, redirect.status);
        });
    }
}

TEST(HttpClientRedirects, FollowsRelativeAndAbsoluteLocationsKeepingHeadersAndTheTokenOnOneOrigin) {
    HttpTestServer server;
    serve_redirects(server, {{"/models/a", "b", 302},  // relative to /models/
                             {"/models/b", "/files/c", 301},
                             {"/files/c", server.url("/files/d"), 307}});
    server.routes().Get("/files/d", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("0123456789", "application/octet-stream");
    });
    HttpClient client;
    HttpRequest request = loopback_get(server.url("/models/a"));
    request.bearer_token = "hub-secret";
    request.headers = {{"Range", "bytes=2-5"}};
    const HttpResponse response = client.fetch(request);
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body, "2345");
    EXPECT_EQ(response.url, server.url("/files/d"));

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    const char* paths[] = {"/models/a", "/models/b", "/files/c", "/files/d"};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(seen[i].path, paths[i]);
        EXPECT_EQ(seen[i].authorization, "Bearer hub-secret");
        EXPECT_EQ(seen[i].range, "bytes=2-5");
    }
}

TEST(HttpClientRedirects, TheTokenGoesOnlyToTheFirstUrlsOriginNotToAnotherHostOnTheSamePort) {
    HttpTestServer server;
    const std::string other_host = "http://localhost:" + std::to_string(server.port());
    serve_redirects(server, {{"/resolve/model.bin", other_host + "/cdn/model.bin", 302},
                             {"/cdn/model.bin", server.url("/back"), 302}});
    server.routes().Get("/back", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("model bytes", "application/octet-stream");
    });
    HttpClient client;
    HttpRequest request = loopback_get(server.url("/resolve/model.bin"));
    request.bearer_token = "hub-secret";
    request.headers = {{"Range", "bytes=0-"}};
    const HttpResponse response = client.fetch(request);
    EXPECT_EQ(response.body, "model bytes");

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen[0].authorization, "Bearer hub-secret");
    EXPECT_EQ(seen[1].host, "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(seen[1].authorization, std::nullopt);
    EXPECT_EQ(seen[1].range, "bytes=0-");
    EXPECT_EQ(seen[2].authorization, "Bearer hub-secret");  // the first URL's origin again
}

TEST(HttpClientRedirects, A303TurnsIntoAGetWhile307KeepsTheMethodAndBody) {
    HttpTestServer server;
    server.routes().Post(R"(/form/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.set_redirect("/result", std::stoi(request.matches[1]));
    });
    const auto answer = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + ":" + request.body, "text/plain");
    };
    server.routes().Get("/result", answer);
    server.routes().Post("/result", answer);
    struct Case {
        int status;
        const char* answer;
    };
    HttpClient client;
    for (const Case c : {Case{303, "GET:"}, Case{302, "GET:"}, Case{307, "POST:name=value"}, Case{308, "POST:name=value"}}) {
        SCOPED_TRACE(c.status);
        HttpRequest request = loopback_get(server.url("/form/" + std::to_string(c.status)));
        request.method = "POST";
        request.body = "name=value";
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        EXPECT_EQ(client.fetch(request).body, c.answer);
    }
}

TEST(HttpClientRedirects, StopsAfterTheLimitOfRedirects) {
    HttpTestServer server;
    serve_redirects(server, {{"/loop", "/loop", 302}});
    HttpClient client;
    for (const int limit : {0, 3}) {
        SCOPED_TRACE(limit);
        const std::size_t before = server.seen().size();
        HttpRequest request = loopback_get(server.url("/loop"));
        request.max_redirects = limit;
        try {
            client.fetch(request);
            ADD_FAILURE() << "an endless redirect loop ended";
        } catch (const HttpStatusError&) {
            ADD_FAILURE() << "reported as a status";
        } catch (const HttpError& error) {
            EXPECT_NE(std::string(error.what()).find(server.url("/loop")), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("redirect"), std::string::npos) << error.what();
        }
        EXPECT_EQ(server.seen().size() - before, static_cast<std::size_t>(limit) + 1);
    }
}

TEST(HttpClientToken, GoesOnlyOverHttpsOrToALoopbackHost) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://huggingface.example/api/whoami-v2", true},
        {"HTTPS://Hub.Example:8443/x", true},
        {"http://127.0.0.1:8080/resolve/main/model.bin", true},
        {"http://127.10.20.30/x", true},
        {"http://localhost:9000/x", true},
        {"http://LOCALHOST./x", true},
        {"http://mirror.localhost/x", true},
        {"http://[::1]:8080/x", true},
        {"http://hub.example/resolve/main/model.bin", false},
        {"http://127.0.0.1.hub.example/x", false},
        {"http://localhost.hub.example/x", false},
        {"http://10.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(may_send_token(c.url), c.allowed) << c.url;
}

TEST(HttpClientToken, ATokenThatMayNotGoIsDroppedWithAWarningThatNeverHoldsIt) {
    // The request names a host that is not loopback over plain HTTP; the proxy reaches the loopback
    // server for it, so what the wire carried is visible on both.
    tindrel::testing::TestLog log;
    HttpTestServer server;
    server.routes().Get("/resolve/main/model.bin", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("bytes", "application/octet-stream");
    });
    tindrel::testing::LoopbackProxy proxy;
    proxy.forward_all_to(server.port());
    const MapEnvironment environment({{"http_proxy", proxy.url()}});
    HttpClient client;
    HttpRequest request = loopback_get("http://hub.example/resolve/main/model.bin");
    request.environment = &environment;
    request.bearer_token = "hub-secret-token";
    EXPECT_EQ(client.fetch(request).body, "bytes");

    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://hub.example/resolve/main/model.bin");
    EXPECT_EQ(proxy.requests()[0].authorization, std::nullopt);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].authorization, std::nullopt);
    const std::string text = log.text();
    EXPECT_NE(text.find("WARNING"), std::string::npos) << text;
    EXPECT_NE(text.find("http://hub.example/resolve/main/model.bin"), std::string::npos) << text;
    EXPECT_EQ(text.find("hub-secret-token"), std::string::npos) << text;
}

void serve_stalling_body(HttpTestServer& server) {
    server.routes().Get("/stall", [&server](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1000, "application/octet-stream",
                                      [&server](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0) {
                                              server.hold();
                                              return false;
                                          }
                                          return sink.write("first", 5);
                                      });
    });
}

TEST(HttpClientTimeouts, APeerThatStopsSendingFailsAfterTheReadTimeout) {
    HttpTestServer server;
    serve_stalling_body(server);
    SilentPort silent;
    HttpClient client;
    for (const std::string& url : {server.url("/stall"), silent.url("/never")}) {
        SCOPED_TRACE(url);
        HttpRequest request = loopback_get(url);
        request.timeouts.read = std::chrono::milliseconds(300);  // rounds up to a whole second
        std::string received;
        try {
            client.stream(request, [](const HttpResponse&) { return true; }, [&](std::string_view piece) { received.append(piece); });
            ADD_FAILURE() << "a stalled transfer ended normally";
        } catch (const HttpStatusError&) {
            ADD_FAILURE() << "reported as a status";
        } catch (const HttpError& error) {
            EXPECT_NE(std::string(error.what()).find(url), std::string::npos) << error.what();
        }
        EXPECT_EQ(received, url == silent.url("/never") ? "" : "first");
    }
}

TEST(HttpClientTimeouts, ATransferUnderTheFloorForAWholeWindowFailsAsStalledWhileAFasterOneFinishes) {
    HttpTestServer server;
    // 2 bytes every 100 ms: 20 bytes a second, which a 1-byte-a-second read limit never catches.
    const auto trickle = [](std::size_t total) {
        return [total](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(total, "application/octet-stream",
                                          [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                              return sink.write("ab", 2);
                                          });
        };
    };
    server.routes().Get("/trickle", trickle(100000));
    server.routes().Get("/short", trickle(10));
    HttpClient client;

    HttpRequest request = loopback_get(server.url("/trickle?sig=secret"));
    request.timeouts.floor_bytes_per_second = 100;
    request.timeouts.stall_window = std::chrono::milliseconds(1500);
    const auto started = std::chrono::steady_clock::now();
    std::string received;
    try {
        client.stream(request, [](const HttpResponse&) { return true; }, [&](std::string_view piece) { received.append(piece); });
        ADD_FAILURE() << "a trickle ended normally";
    } catch (const HttpStallError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("stalled"), std::string::npos) << text;
        EXPECT_NE(text.find(server.url("/trickle")), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, 1.4);
    EXPECT_LT(seconds, 10.0);
    EXPECT_FALSE(received.empty());

    // A body that ends inside its first window is never judged, and a floor of 0 judges nothing.
    HttpRequest quick = loopback_get(server.url("/short"));
    quick.timeouts.floor_bytes_per_second = 100000;
    quick.timeouts.stall_window = std::chrono::milliseconds(5000);
    EXPECT_EQ(client.fetch(quick).body, "ababababab");
    HttpRequest unjudged = loopback_get(server.url("/short"));
    unjudged.timeouts.stall_window = std::chrono::milliseconds(1);
    EXPECT_EQ(client.fetch(unjudged).body, "ababababab");
}

TEST(HttpClientTimeouts, AClosedPortFailsWithTheUrlAndTheReason) {
    const int port = tindrel::testing::closed_loopback_port();
    HttpClient client;
    const std::string url = "http://user:pass@127.0.0.1:" + std::to_string(port) + "/x";
    try {
        client.fetch(loopback_get(url));
        ADD_FAILURE() << "a closed port answered";
    } catch (const HttpError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("http://***@127.0.0.1:" + std::to_string(port) + "/x"), std::string::npos) << text;
        EXPECT_EQ(text.find("pass"), std::string::npos) << text;
        EXPECT_GT(text.size(), text.find("/x: ") + 4) << "no reason: " << text;
    }
}

struct StopRequested : std::runtime_error {
    explicit StopRequested(int marker) : std::runtime_error("stop requested"), marker(marker) {}
    int marker;
};

TEST(HttpClientCancel, AnExceptionFromCheckCancelledOrAHandlerLeavesUnchanged) {
    HttpTestServer server;
    serve_stalling_body(server);
    HttpClient client;
    enum class From { check_cancelled_while_stalled, response_handler, body_handler };
    for (const From from : {From::check_cancelled_while_stalled, From::response_handler, From::body_handler}) {
        SCOPED_TRACE(static_cast<int>(from));
        HttpRequest request = loopback_get(server.url("/stall"));
        // Long enough that only polling while no byte moves can end the stalled transfer first.
        request.timeouts.read = std::chrono::seconds(120);
        request.check_cancelled = [&] {
            if (from == From::check_cancelled_while_stalled && server.holding()) throw StopRequested(1);
        };
        std::string received;
        try {
            client.stream(
                request,
                [&](const HttpResponse&) {
                    if (from == From::response_handler) throw StopRequested(2);
                    return true;
                },
                [&](std::string_view piece) {
                    received.append(piece);
                    if (from == From::body_handler) throw StopRequested(3);
                });
            ADD_FAILURE() << "the transfer was not stopped";
        } catch (const StopRequested& stop) {
            EXPECT_EQ(stop.marker, static_cast<int>(from) + 1);
        }
        if (from != From::check_cancelled_while_stalled) {
            EXPECT_EQ(received, from == From::body_handler ? "first" : "");
        }
    }
    // The client is still usable after aborted transfers.
    server.routes().Get("/after", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("fine", "text/plain");
    });
    EXPECT_EQ(client.fetch(loopback_get(server.url("/after"))).body, "fine");
}

TEST(HttpClientCancel, ACancelledErrorStopsAConnectionThatIsNeverAnswered) {
    SilentPort silent;
    HttpClient client;
    HttpRequest request = loopback_get(silent.url("/x"));
    request.timeouts.read = std::chrono::seconds(120);
    // Asked once the request has waited a while, so only polling while nothing moves can see it.
    const auto asked_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    request.check_cancelled = [&] {
        if (std::chrono::steady_clock::now() >= asked_at) throw CancelledError("download cancelled");
    };
    EXPECT_THROW(client.fetch(request), CancelledError);
}

TEST(HttpClientThreads, ManyThreadsShareOneClientAndItsConnections) {
    HttpTestServer server;
    server.routes().Get(R"(/item/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        const std::size_t n = std::stoul(request.matches[1]);
        response.set_content(pattern_bytes(n, 1000 + n), "application/octet-stream");
    });
    HttpClient client;
    constexpr int THREADS = 8;
    constexpr int EACH = 12;
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back(logged_thread("http-test-client", [&, t] {
                for (int i = 0; i < EACH; ++i) {
                    const std::size_t n = static_cast<std::size_t>(t * EACH + i);
                    if (client.fetch(loopback_get(server.url("/item/" + std::to_string(n)))).body != pattern_bytes(n, 1000 + n))
                        ++wrong;
                }
            }));
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(server.seen().size(), static_cast<std::size_t>(THREADS * EACH));

    // One after another, from different threads, the requests ride one kept-alive connection.
    std::set<int> ports;
    for (int i = 0; i < 3; ++i) {
        std::jthread(logged_thread("http-test-client", [&] { client.fetch(loopback_get(server.url("/item/1"))); })).join();
        ports.insert(server.seen().back().remote_port);
    }
    EXPECT_EQ(ports.size(), 1u);
}

}  // namespace
}  // namespace tindrel::core::http
