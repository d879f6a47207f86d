#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "core/child_process.h"
#include "core/http/http_client.h"
#include "http_test_server.h"
#include "support/http_proxy.h"
#include "support/private_network.h"
#include "support/test_log.h"

namespace tindrel::core::http {
namespace {

using tindrel::testing::HttpTestServer;
using tindrel::testing::LoopbackProxy;
using tindrel::testing::loopback_get;

using Variables = std::map<std::string, std::string, std::less<>>;

void serve_model(HttpTestServer& server) {
    server.routes().Get("/model.bin", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("model bytes", "application/octet-stream");
    });
}

HttpRequest get_with(const std::string& url, const Environment& environment, ProxyMode mode = ProxyMode::environment) {
    HttpRequest request = loopback_get(url);
    request.environment = &environment;
    request.proxy = mode;
    return request;
}

TEST(HttpClientProxy, EveryProxyVariableSpellingRoutesThroughTheProxyLoopbackTargetsIncluded) {
    HttpTestServer server;
    serve_model(server);
    LoopbackProxy proxy;
    const Variables cases[] = {
        {{"http_proxy", proxy.url()}},
        {{"HTTP_PROXY", proxy.url()}},  // libcurl alone would ignore the upper-case spelling
        {{"http_proxy", "  "}, {"HTTP_PROXY", proxy.url()}},
        {{"all_proxy", proxy.url()}},
        {{"ALL_PROXY", proxy.url()}},
        {{"http_proxy", proxy.url()}, {"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "*"}},
    };
    HttpClient client;
    std::size_t expected = 0;
    for (const Variables& variables : cases) {
        SCOPED_TRACE(variables.begin()->first);
        const MapEnvironment environment(variables);
        EXPECT_EQ(client.fetch(get_with(server.url("/model.bin"), environment)).body, "model bytes");
        ASSERT_EQ(proxy.request_count(), ++expected);
        const auto seen = proxy.requests().back();
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, server.url("/model.bin"));
        EXPECT_EQ(seen.status, 200);
    }
    EXPECT_EQ(server.seen().size(), expected);
}

TEST(HttpClientProxy, TheDirectRouteIgnoresProxyVariablesThatTheEnvironmentRouteFollows) {
    HttpTestServer server;
    serve_model(server);
    LoopbackProxy refusing;
    refusing.refuse();
    const MapEnvironment environment({{"http_proxy", refusing.url()},
                                      {"HTTP_PROXY", refusing.url()},
                                      {"https_proxy", refusing.url()},
                                      {"all_proxy", refusing.url()},
                                      {"ALL_PROXY", refusing.url()}});
    HttpClient client;
    EXPECT_EQ(client.fetch(get_with(server.url("/model.bin"), environment, ProxyMode::direct)).body, "model bytes");
    EXPECT_EQ(server.seen().size(), 1u);
    try {
        client.fetch(get_with(server.url("/model.bin"), environment, ProxyMode::environment));
        ADD_FAILURE() << "the refusing proxy was not used";
    } catch (const HttpError& error) {
        EXPECT_NE(std::string(error.what()).find("through proxy " + refusing.url()), std::string::npos) << error.what();
    }
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST(HttpClientProxy, ProxyCredentialsReachTheProxyAndAreMaskedInErrors) {
    HttpTestServer server;
    serve_model(server);
    LoopbackProxy proxy;
    proxy.require_credentials("alice", "s3cret");
    HttpClient client;

    const MapEnvironment right({{"http_proxy", proxy.url_with_credentials("alice", "s3cret")}});
    EXPECT_EQ(client.fetch(get_with(server.url("/model.bin"), right)).body, "model bytes");
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].credentials, "alice:s3cret");

    const MapEnvironment wrong({{"http_proxy", proxy.url_with_credentials("alice", "guess")}});
    const HttpResponse refused = client.fetch(get_with(server.url("/model.bin"), wrong));
    EXPECT_EQ(refused.status, 407);
    try {
        raise_for_status(refused);
        ADD_FAILURE() << "407 passed";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(std::string(error.what()), "HTTP 407 Proxy Authentication Required for " + server.url("/model.bin"));
    }

    // An HTTPS tunnel the proxy refuses, and a proxy that is gone: the proxy's URL is named masked.
    LoopbackProxy gone;
    gone.refuse();
    const MapEnvironment wrong_tunnel({{"https_proxy", proxy.url_with_credentials("alice", "s3cret-not")}});
    const MapEnvironment gone_proxy({{"https_proxy", gone.url_with_credentials("alice", "s3cret")}});
    const std::string https_url = "https://127.0.0.1:" + std::to_string(server.port()) + "/model.bin";
    const std::pair<const MapEnvironment*, int> failing[] = {{&wrong_tunnel, proxy.port()}, {&gone_proxy, gone.port()}};
    for (const auto& [environment, port] : failing) {
        SCOPED_TRACE(port);
        try {
            client.fetch(get_with(https_url, *environment));
            ADD_FAILURE() << "the request passed";
        } catch (const HttpError& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("http://***@127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        }
    }
}

TEST(HttpClientProxy, ProxyCredentialsWithoutASchemeAreMaskedInErrorsAndLogs) {
    tindrel::testing::TestLog log;
    LoopbackProxy gone;
    gone.refuse();
    const MapEnvironment environment(
        {{"HTTP_PROXY", "alice:s3cret@127.0.0.1:" + std::to_string(gone.port())}});
    HttpClient client;
    try {
        client.fetch(get_with("http://127.0.0.1:9/model.bin?X-Amz-Signature=sig123", environment));
        ADD_FAILURE() << "the request passed";
    } catch (const HttpError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("through proxy ***@127.0.0.1:" + std::to_string(gone.port())), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("sig123"), std::string::npos) << text;
        EXPECT_NE(text.find("http://127.0.0.1:9/model.bin"), std::string::npos) << text;
    }
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
}

TEST(HttpClientProxy, APlainHttpTokenNeverCrossesAProxyOnAnotherMachineButCrossesOneOnThisMachine) {
    const bool ran = tindrel::testing::run_in_private_network([] {
        tindrel::testing::TestLog log;
        HttpTestServer server;
        serve_model(server);
        LoopbackProxy elsewhere(tindrel::testing::OTHER_HOST_ADDRESS);
        LoopbackProxy here;
        HttpClient client;
        for (LoopbackProxy* proxy : {&elsewhere, &here}) {
            const bool this_machine = proxy == &here;
            SCOPED_TRACE(proxy->url());
            // Scheme-less and with a scheme, as the variables may hold it.
            for (const std::string& value : {proxy->url(), proxy->url().substr(7)}) {
                const MapEnvironment environment({{"HTTP_PROXY", value}});
                HttpRequest request = get_with(server.url("/model.bin"), environment);
                request.bearer_token = "hub-secret-token";
                EXPECT_EQ(client.fetch(request).body, "model bytes");
                const auto seen = proxy->requests().back();
                EXPECT_EQ(seen.authorization, this_machine ? std::optional<std::string>("Bearer hub-secret-token")
                                                           : std::nullopt);
                EXPECT_EQ(server.seen().back().authorization, seen.authorization);
            }
        }
        EXPECT_NE(log.text().find("every proxy on the way"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("hub-secret-token"), std::string::npos) << log.text();
    });
    if (!ran) GTEST_SKIP() << "no network namespace can be made here";
}

TEST(HttpClientProxy, HttpsAsksTheProxyForATunnelThatCarriesNoTokenInTheClear) {
    const int port = tindrel::testing::closed_loopback_port();  // the proxy cannot reach it: 502
    LoopbackProxy proxy;
    const MapEnvironment environment({{"https_proxy", proxy.url()}});
    HttpClient client;
    HttpRequest request = get_with("https://127.0.0.1:" + std::to_string(port) + "/model.bin", environment);
    request.bearer_token = "hub-secret";
    EXPECT_THROW(client.fetch(request), HttpError);
    ASSERT_EQ(proxy.request_count(), 1u);
    const auto seen = proxy.requests()[0];
    EXPECT_EQ(seen.method, "CONNECT");
    EXPECT_EQ(seen.target, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(seen.status, 502);
    EXPECT_EQ(seen.authorization, std::nullopt);
}

UniqueFd connect_loopback(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

TEST(LoopbackProxyTunnel, RelaysBytesBothWaysAfterConnect) {
    HttpTestServer server;
    serve_model(server);
    LoopbackProxy proxy;
    const UniqueFd fd = connect_loopback(proxy.port());
    ASSERT_TRUE(fd);
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    const std::string exchange = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" +
                                 "GET /model.bin HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd.get(), exchange.data(), exchange.size()), static_cast<ssize_t>(exchange.size()));
    const std::string answer = read_to_end(fd.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nmodel bytes")) << answer;
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, target);
}

TEST(HttpProxyEnvironment, TheSchemesOwnVariableLowerCaseFirstThenAllProxy) {
    struct Case {
        const char* url;
        Variables variables;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"http://hub.example/x", {}, std::nullopt},
        {"http://hub.example/x", {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}}, "http://lower:1"},
        {"http://hub.example/x", {{"HTTP_PROXY", "http://upper:2"}, {"ALL_PROXY", "http://all:3"}}, "http://upper:2"},
        {"http://hub.example/x", {{"http_proxy", " \t"}, {"HTTP_PROXY", ""}, {"all_proxy", "socks5h://a:4"}}, "socks5h://a:4"},
        {"http://hub.example/x", {{"all_proxy", "http://lower-all:5"}, {"ALL_PROXY", "http://upper-all:6"}}, "http://lower-all:5"},
        {"http://hub.example/x", {{"ALL_PROXY", "  http://upper-all:6  "}}, "http://upper-all:6"},
        {"http://hub.example/x", {{"https_proxy", "http://tls:7"}}, std::nullopt},
        {"https://hub.example/x", {{"https_proxy", "http://tls:7"}, {"http_proxy", "http://plain:8"}}, "http://tls:7"},
        {"https://hub.example/x", {{"HTTPS_PROXY", "socks5://u:p@s:9"}}, "socks5://u:p@s:9"},
        {"https://hub.example/x", {{"http_proxy", "http://plain:8"}}, std::nullopt},
        {"HTTPS://HUB.EXAMPLE/x", {{"https_proxy", "http://tls:7"}}, "http://tls:7"},
        {"https://hub.example/x", {{"https_proxy", ""}, {"ALL_PROXY", "http://all:3"}}, "http://all:3"},
    };
    for (const Case& c : cases) {
        const MapEnvironment environment(c.variables);
        EXPECT_EQ(environment_proxy_for(c.url, environment), c.proxy)
            << c.url << " with " << (c.variables.empty() ? "nothing" : c.variables.begin()->first);
    }
}

}  // namespace
}  // namespace tindrel::core::http
