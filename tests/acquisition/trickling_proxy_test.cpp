// The small requests around a download (route probe, size query, listing, account check) through a
// proxy that passes answers on a couple of bytes a second: each ends within its own bound, where
// the read limit alone (less than a byte a second) would let them run for minutes.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "acquisition/download_engine.h"
#include "acquisition/hub_client.h"
#include "acquisition/ranged_download.h"
#include "support/fake_hub.h"
#include "support/http_proxy.h"
#include "support/hub_environment.h"

namespace tindrel::acquisition {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FakeHub;

constexpr const char* REPO = "owner/model";
constexpr const char* TOKEN = "hf_TrickleSecret42";

class TricklingProxy : public ::testing::Test {
protected:
    TricklingProxy() {
        hub_.add_file({.repo_id = REPO, .path = "model.bin", .content = std::string(5000, 'm'), .etag = "tag"});
        hub_.set_token(TOKEN);
        environment_.set("HTTP_PROXY", proxy_.url());
        // Small answers end within six times this.
        environment_.set("HF_HUB_ETAG_TIMEOUT", "0.3");
    }

    std::string url() const { return hub_.endpoint() + "/" + REPO + "/resolve/main/model.bin"; }

    HubClient hub_client() const {
        return HubClient({.endpoint = hub_.endpoint(), .token = TOKEN, .proxy = core::http::ProxyMode::environment});
    }

    testing::HubEnvironment environment_;
    FakeHub hub_;
    testing::LoopbackProxy proxy_;
};

TEST_F(TricklingProxy, EveryRequestBeforeTheChunksEndsWithinItsBoundAndSaysWhy) {
    const auto probe = [&] {
        const RouteProbeResult result = probe_network_route("proxy", url(), TOKEN, std::chrono::milliseconds(1500));
        if (result.error) throw std::runtime_error(*result.error);
    };
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"route probe", probe},
        {"size query", [&] { remote_file_info(url(), TOKEN, ROUTE_PROXY, std::chrono::milliseconds(1500)); }},
        {"listing", [&] { hub_client().list_repo_files(REPO); }},
        {"account check", [&] { hub_client().whoami(); }},
        {"file size", [&] { hub_client().file_info(REPO, "model.bin"); }},
    };
    // Through the proxy at full speed every one of them works: what fails below is the trickle's.
    for (const auto& c : cases) EXPECT_NO_THROW(c.call()) << c.name;
    const std::size_t proxied = proxy_.request_count();
    EXPECT_GE(proxied, std::size(cases));

    proxy_.trickle_answers(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        std::string text;
        try {
            c.call();
            ADD_FAILURE() << "a trickled answer was taken";
        } catch (const std::exception& error) {
            text = error.what();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        // A head of a few hundred bytes at 2 bytes a second would take minutes.
        EXPECT_LT(seconds, 20.0);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find(TOKEN), std::string::npos) << text;
    }
    EXPECT_GE(proxy_.request_count(), proxied + std::size(cases)) << "each went through the proxy";
}

// A route whose body comes slowly but steadily is measured by what arrived when the probe's time
// is up, not failed: it may still be the only way out.
TEST_F(TricklingProxy, ASlowProbeIsMeasuredByWhatArrivedInItsTime) {
    hub_.add_file({.repo_id = REPO, .path = "big.bin", .generated_size = ROUTE_PROBE_BYTES});
    proxy_.trickle_answers(20000);
    const auto started = Clock::now();
    const RouteProbeResult result = probe_network_route(
        "proxy", hub_.endpoint() + "/" + REPO + "/resolve/main/big.bin", std::nullopt, std::chrono::milliseconds(1500));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    EXPECT_FALSE(result.error.has_value()) << result.error.value_or("");
    EXPECT_GT(result.bytes_downloaded, 0);
    EXPECT_LT(result.bytes_downloaded, ROUTE_PROBE_BYTES);
    EXPECT_GE(result.elapsed_seconds, 1.4);
    EXPECT_LT(seconds, 20.0);
}

}  // namespace
}  // namespace tindrel::acquisition
