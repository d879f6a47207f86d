// One real route probe against the loopback fake hub, directly and through a loopback proxy.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "acquisition/download_engine.h"
#include "support/fake_hub.h"
#include "support/http_proxy.h"
#include "support/hub_environment.h"

namespace tindrel::acquisition {
namespace {

using testing::FakeHub;

constexpr const char* REPO = "owner/model";

class RealRouteProbe : public ::testing::Test {
protected:
    std::string url(const std::string& path) const { return hub_.endpoint() + "/" + REPO + "/resolve/main/" + path; }

    testing::HubEnvironment environment_;
    FakeHub hub_;
};

TEST_F(RealRouteProbe, FetchesAtMostTheProbeSizeWithOneRangeRequest) {
    hub_.add_file({.repo_id = REPO, .path = "big.bin", .generated_size = 3 * ROUTE_PROBE_BYTES});
    hub_.add_file({.repo_id = REPO, .path = "small.bin", .content = std::string(1000, 's')});
    const struct {
        const char* path;
        std::int64_t bytes;
    } cases[] = {{"big.bin", ROUTE_PROBE_BYTES}, {"small.bin", 1000}};
    for (const auto& c : cases) {
        hub_.clear_requests();
        const RouteProbeResult result = probe_network_route("direct", url(c.path), std::nullopt);
        EXPECT_EQ(result.route, "direct");
        EXPECT_FALSE(result.error.has_value()) << result.error.value_or("");
        EXPECT_GE(result.bytes_downloaded, c.bytes) << c.path;
        EXPECT_LE(result.bytes_downloaded, c.bytes + 262144) << c.path;
        EXPECT_GE(result.elapsed_seconds, 0.001);
        const auto requests = hub_.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].range, "bytes=0-2097151");
        EXPECT_FALSE(requests[0].had_authorization);
    }
}

TEST_F(RealRouteProbe, FailsWithTheErrorInWordsAndNoBytes) {
    hub_.add_file({.repo_id = REPO, .path = "gated.bin", .content = "x"});
    hub_.set_token("hf_ProbeSecret77");
    hub_.require_token(REPO);
    const struct {
        const char* name;
        std::string url;
        std::optional<std::string> token;
    } cases[] = {
        {"missing file", url("missing.bin"), std::nullopt},
        {"refused token", url("gated.bin"), "hf_OtherSecret11"},
        {"credentials in the URL", "http://someone:pa55word@127.0.0.1:" + std::to_string(hub_.port()) + "/x/y/resolve/main/z",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const RouteProbeResult result = probe_network_route("direct", c.url, c.token);
        ASSERT_TRUE(result.error.has_value()) << c.name;
        EXPECT_FALSE(result.error->empty()) << c.name;
        EXPECT_EQ(result.bytes_downloaded, 0) << c.name;
        EXPECT_GE(result.elapsed_seconds, 0.001) << c.name;
        EXPECT_EQ(result.error->find("pa55word"), std::string::npos) << *result.error;
        EXPECT_EQ(result.error->find("Secret"), std::string::npos) << *result.error;
    }
    const RouteProbeResult allowed = probe_network_route("direct", url("gated.bin"), "hf_ProbeSecret77");
    EXPECT_FALSE(allowed.error.has_value()) << allowed.error.value_or("");
    EXPECT_EQ(allowed.bytes_downloaded, 1);
    EXPECT_TRUE(hub_.requests().back().authorization_matched);
}

TEST_F(RealRouteProbe, TheProxyRouteGoesThroughTheProxyAndDirectBypassesIt) {
    hub_.add_file({.repo_id = REPO, .path = "model.bin", .content = std::string(5000, 'm')});
    testing::LoopbackProxy proxy;
    environment_.set("HTTP_PROXY", proxy.url());

    const RouteProbeResult through = probe_network_route("proxy", url("model.bin"), std::nullopt);
    EXPECT_FALSE(through.error.has_value()) << through.error.value_or("");
    EXPECT_EQ(through.bytes_downloaded, 5000);
    EXPECT_EQ(proxy.request_count(), 1u);

    const RouteProbeResult direct = probe_network_route("direct", url("model.bin"), std::nullopt);
    EXPECT_FALSE(direct.error.has_value()) << direct.error.value_or("");
    EXPECT_EQ(direct.bytes_downloaded, 5000);
    EXPECT_EQ(proxy.request_count(), 1u);

    proxy.refuse();
    environment_.set("HTTP_PROXY", proxy.url_with_credentials("user", "pr0xypass"));
    const RouteProbeResult refused = probe_network_route("proxy", url("model.bin"), std::nullopt);
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.bytes_downloaded, 0);
    EXPECT_EQ(refused.error->find("pr0xypass"), std::string::npos) << *refused.error;
    EXPECT_FALSE(probe_network_route("direct", url("model.bin"), std::nullopt).error.has_value());
}

TEST_F(RealRouteProbe, AutoProbesBothRealRoutesWhenAProxyIsConfigured) {
    hub_.add_file({.repo_id = REPO, .path = "model.bin", .content = std::string(5000, 'm')});
    testing::LoopbackProxy proxy;
    environment_.set("http_proxy", proxy.url());
    const RouteSelection selection = select_network_route(url("model.bin"));
    ASSERT_EQ(selection.probes.size(), 2u);
    EXPECT_FALSE(selection.probes[0].error.has_value());
    EXPECT_FALSE(selection.probes[1].error.has_value());
    EXPECT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(hub_.requests().size(), 2u);

    proxy.refuse();
    EXPECT_EQ(select_network_route(url("model.bin")).route, "direct");
}

}  // namespace
}  // namespace tindrel::acquisition
