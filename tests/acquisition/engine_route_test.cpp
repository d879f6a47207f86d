// Route choice between the environment's proxy and a direct connection, with the probe replaced.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/download_engine.h"
#include "support/hub_environment.h"

namespace tindrel::acquisition {
namespace {

constexpr double MB = 1048576.0;

// A probe that answers per route with the given figures and counts its calls.
struct FakeProbe {
    std::map<std::string, RouteProbeResult> answers;
    std::atomic<int> calls{0};

    RouteProbe function() {
        return [this](const std::string& route, const std::string&, const std::optional<std::string>&) {
            ++calls;
            return answers.at(route);
        };
    }
};

RouteProbeResult measured(const std::string& route, double megabytes_per_second) {
    return {.route = route, .bytes_downloaded = 2097152, .elapsed_seconds = 2097152 / (megabytes_per_second * MB),
            .error = std::nullopt};
}

RouteProbeResult failed(const std::string& route, const std::string& error) {
    return {.route = route, .bytes_downloaded = 0, .elapsed_seconds = 0.2, .error = error};
}

class NetworkRoute : public ::testing::Test {
protected:
    testing::HubEnvironment environment_;
};

TEST_F(NetworkRoute, AFixedPolicyNeverProbes) {
    environment_.set("HTTPS_PROXY", "http://127.0.0.1:9");
    for (const char* policy : {"proxy", "direct"}) {
        FakeProbe probe;
        const RouteSelection selection = select_network_route("http://127.0.0.1:9/f", policy, std::nullopt, probe.function());
        EXPECT_EQ(selection.route, policy);
        EXPECT_TRUE(selection.probes.empty()) << policy;
        EXPECT_EQ(probe.calls, 0) << policy;
    }
}

TEST_F(NetworkRoute, AutoWithoutAProxyVariableIsDirectWithoutProbes) {
    const std::optional<std::string> unset_values[] = {std::nullopt, "", "  \t"};
    for (const auto& value : unset_values) {
        for (const auto name : PROXY_ENV_NAMES) environment_.set(name, value);
        environment_.set("NO_PROXY", "*");  // not a proxy variable
        FakeProbe probe;
        const RouteSelection selection = select_network_route("http://127.0.0.1:9/f", "auto", std::nullopt, probe.function());
        EXPECT_EQ(selection.route, "direct");
        EXPECT_TRUE(selection.probes.empty());
        EXPECT_EQ(probe.calls, 0) << "value '" << value.value_or("<unset>") << "'";
    }
}

TEST_F(NetworkRoute, DirectWinsOnlyAtOnePointOneTimesTheProxysSpeed) {
    const struct {
        const char* name;
        RouteProbeResult proxy;
        RouteProbeResult direct;
        const char* expected;
    } cases[] = {
        {"direct 10, proxy 9.5", measured("proxy", 9.5), measured("direct", 10), "proxy"},
        {"direct 11, proxy 10", measured("proxy", 10), measured("direct", 11), "direct"},
        {"direct 10.9, proxy 10", measured("proxy", 10), measured("direct", 10.9), "proxy"},
        {"direct 20, proxy 10", measured("proxy", 10), measured("direct", 20), "direct"},
        {"proxy 20, direct 10", measured("proxy", 20), measured("direct", 10), "proxy"},
        {"equal speeds", measured("proxy", 5), measured("direct", 5), "proxy"},
        {"proxy failed", failed("proxy", "refused"), measured("direct", 1), "direct"},
        {"direct failed", measured("proxy", 1), failed("direct", "timed out"), "proxy"},
        {"proxy sent nothing", {.route = "proxy", .bytes_downloaded = 0, .elapsed_seconds = 0.1, .error = std::nullopt},
         measured("direct", 1), "direct"},
        {"proxy took no time", {.route = "proxy", .bytes_downloaded = 100, .elapsed_seconds = 0.0, .error = std::nullopt},
         measured("direct", 1), "direct"},
    };
    environment_.set("HTTP_PROXY", "http://127.0.0.1:9");
    for (const auto& c : cases) {
        FakeProbe probe;
        probe.answers = {{"proxy", c.proxy}, {"direct", c.direct}};
        const RouteSelection selection = select_network_route("http://127.0.0.1:9/f", "auto", std::nullopt, probe.function());
        EXPECT_EQ(selection.route, c.expected) << c.name;
        ASSERT_EQ(selection.probes.size(), 2u) << c.name;
        EXPECT_EQ(selection.probes[0].route, "proxy") << c.name;
        EXPECT_EQ(selection.probes[1].route, "direct") << c.name;
        EXPECT_EQ(probe.calls, 2) << c.name;
    }
}

TEST_F(NetworkRoute, BothProbesFailingNameBothErrorsWithCredentialsMasked) {
    environment_.set("all_proxy", "socks5://127.0.0.1:9");
    FakeProbe probe;
    probe.answers = {{"proxy", failed("proxy", "connect to socks5://user:pass@127.0.0.1:9 refused")},
                     {"direct", failed("direct", "timed out")}};
    try {
        select_network_route("http://127.0.0.1:9/f", "auto", std::nullopt, probe.function());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Hugging Face недоступен через proxy и direct: proxy: connect to socks5://***@127.0.0.1:9 "
                     "refused; direct: timed out");
    }
}

TEST_F(NetworkRoute, AProbeThatThrowsCountsAsFailed) {
    environment_.set("https_proxy", "http://127.0.0.1:9");
    const RouteProbe probe = [](const std::string& route, const std::string&, const std::optional<std::string>&) {
        if (route == "proxy") throw std::runtime_error("proxy went away");
        return measured("direct", 3);
    };
    const RouteSelection selection = select_network_route("http://127.0.0.1:9/f", "auto", std::nullopt, probe);
    EXPECT_EQ(selection.route, "direct");
    ASSERT_EQ(selection.probes.size(), 2u);
    EXPECT_EQ(selection.probes[0].error, "proxy went away");
}

TEST_F(NetworkRoute, ProbesBothRoutesAtOnceWithTheUrlAndToken) {
    environment_.set("HTTP_PROXY", "http://127.0.0.1:9");
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    bool overlapped = true;
    std::vector<std::string> seen;
    const RouteProbe probe = [&](const std::string& route, const std::string& url,
                                 const std::optional<std::string>& token) {
        std::unique_lock lock(mutex);
        seen.push_back(route + " " + url + " " + token.value_or("-"));
        ++waiting;
        arrived.notify_all();
        // A probe run after the other (not beside it) never sees both arrive; the wait is only a guard.
        if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return waiting == 2; })) overlapped = false;
        return measured(route, 1);
    };
    select_network_route("http://127.0.0.1:9/f", "auto", "hf_token", probe);
    EXPECT_TRUE(overlapped);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"direct http://127.0.0.1:9/f hf_token", "proxy http://127.0.0.1:9/f hf_token"}));
}

TEST(RouteDetailText, ShowsEachProbesSpeedWithTwoDecimals) {
    EXPECT_EQ(route_detail_text("direct", {}), "Маршрут: direct");
    EXPECT_EQ(route_detail_text("proxy", {{.route = "proxy", .bytes_downloaded = 3145728, .elapsed_seconds = 2.0,
                                           .error = std::nullopt},
                                          {.route = "direct", .bytes_downloaded = 0, .elapsed_seconds = 15.0,
                                           .error = "timed out"}}),
              "Маршрут: proxy · proxy: 1.50 MB/s · direct: недоступен");
    EXPECT_EQ(route_detail_text("direct", {{.route = "proxy", .bytes_downloaded = 0, .elapsed_seconds = 1.0,
                                            .error = std::nullopt},
                                           {.route = "direct", .bytes_downloaded = 2097152, .elapsed_seconds = 0.3,
                                            .error = std::nullopt}}),
              "Маршрут: direct · proxy: недоступен · direct: 6.67 MB/s");
    EXPECT_EQ(route_detail_text("proxy", {{.route = "proxy", .bytes_downloaded = 1000, .elapsed_seconds = 1.0,
                                           .error = std::nullopt}}),
              "Маршрут: proxy · proxy: 0.00 MB/s");
}

}  // namespace
}  // namespace tindrel::acquisition
