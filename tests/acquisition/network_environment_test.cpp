/*
 * Checks how the Hugging Face endpoint, token, proxy and download settings are read from
 * environment variables and rewritten in them. All tests but the last work on a
 * core::MapEnvironment filled from literals, so each case states its whole input. The last test
 * leaves the environment argument out and works on the variables of the test process itself, so it
 * first sets up the ones it relies on with ScopedEnv objects. The rewriting functions change the
 * environment they are given in place, and the tests read the result back from that same object.
 */
#include "acquisition/network_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "acquisition/download_records.h"
#include "core/environment.h"
#include "support/scoped_env.h"

namespace tindrel::acquisition {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;

TEST(HuggingfaceEndpoint, TakesTheFirstSetVariableTrimmed) {
    const struct {
        const char* name;
        Values values;
        const char* expected;
    } cases[] = {
        {"nothing set", {}, "https://huggingface.co"},
        {"HF_ENDPOINT", {{"HF_ENDPOINT", "http://127.0.0.1:8000"}}, "http://127.0.0.1:8000"},
        {"trailing slashes and blanks", {{"HF_ENDPOINT", "  http://hub.local/// \n"}}, "http://hub.local"},
        {"own variable", {{"TINDREL_HF_ENDPOINT", "http://mirror.local/"}}, "http://mirror.local"},
        {"HF_ENDPOINT wins", {{"HF_ENDPOINT", "http://a.local"}, {"TINDREL_HF_ENDPOINT", "http://b.local"}},
         "http://a.local"},
        {"empty HF_ENDPOINT is unset", {{"HF_ENDPOINT", ""}, {"TINDREL_HF_ENDPOINT", "http://b.local"}},
         "http://b.local"},
        {"blank HF_ENDPOINT gives the public hub", {{"HF_ENDPOINT", "   "}, {"TINDREL_HF_ENDPOINT", "http://b.local"}},
         "https://huggingface.co"},
        {"only slashes", {{"HF_ENDPOINT", "///"}}, "https://huggingface.co"},
    };
    for (const auto& c : cases) {
        const core::MapEnvironment environment(c.values);
        EXPECT_EQ(huggingface_endpoint(environment), c.expected) << c.name;
    }
}

// Unlike the endpoint, a blank token does not stop the search: "  " in HF_TOKEN still lets
// HUGGINGFACE_HUB_TOKEN answer. When both are blank the result is nullopt, not an empty string, so
// a caller can tell that there is no token.
TEST(HuggingfaceToken, TakesTheFirstNonBlankTokenTrimmed) {
    const struct {
        const char* name;
        Values values;
        std::optional<std::string> expected;
    } cases[] = {
        {"nothing set", {}, std::nullopt},
        {"HF_TOKEN", {{"HF_TOKEN", " hf_abc\n"}}, "hf_abc"},
        {"hub token", {{"HUGGINGFACE_HUB_TOKEN", "hf_def"}}, "hf_def"},
        {"HF_TOKEN wins", {{"HF_TOKEN", "hf_abc"}, {"HUGGINGFACE_HUB_TOKEN", "hf_def"}}, "hf_abc"},
        {"blank HF_TOKEN falls through", {{"HF_TOKEN", "  "}, {"HUGGINGFACE_HUB_TOKEN", "hf_def"}}, "hf_def"},
        {"both blank", {{"HF_TOKEN", ""}, {"HUGGINGFACE_HUB_TOKEN", "\t"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const core::MapEnvironment environment(c.values);
        EXPECT_EQ(huggingface_token(environment), c.expected) << c.name;
    }
}

TEST(NormalizeProxyEnvironment, RewritesOnlySocksWithoutAVersion) {
    const struct {
        const char* variable;
        const char* value;
        const char* expected;
    } cases[] = {
        {"HTTP_PROXY", "SOCKS://proxy.local:1080", "socks5://proxy.local:1080"},
        {"HTTPS_PROXY", "  socks://user:pw@proxy.local:1080 ", "socks5://user:pw@proxy.local:1080"},
        {"ALL_PROXY", "Socks://h:1", "socks5://h:1"},
        {"http_proxy", "socks5h://proxy.local:1080", "socks5h://proxy.local:1080"},
        {"https_proxy", " http://proxy.local:3128 ", " http://proxy.local:3128 "},
        {"all_proxy", "socks4://proxy.local:1080", "socks4://proxy.local:1080"},
        {"all_proxy", "socks5://proxy.local:1080", "socks5://proxy.local:1080"},
        {"NO_PROXY", "socks://not-a-proxy-variable", "socks://not-a-proxy-variable"},
        {"SOCKS_PROXY", "socks://not-a-proxy-variable", "socks://not-a-proxy-variable"},
    };
    for (const auto& c : cases) {
        core::MapEnvironment environment({{c.variable, c.value}});
        const auto rewritten = normalize_proxy_environment(environment);
        EXPECT_EQ(environment.get(c.variable), c.expected) << c.variable << "=" << c.value;
        // Whether a change is due follows from the table row itself: a row whose value and
        // expected text are equal must produce no entry.
        const bool changed = std::string(c.value) != c.expected;
        // This is an ASSERT because the lookup below needs the entry to exist.
        ASSERT_EQ(rewritten.size(), changed ? 1u : 0u) << c.value;
        if (changed) {
            // The entry pairs the old value, blanks included, with the new one.
            EXPECT_EQ(rewritten.at(c.variable), std::make_pair(std::string(c.value), std::string(c.expected)));
        }
    }
}

TEST(NormalizeProxyEnvironment, LooksAtAllSixVariables) {
    // Upper-case and lower-case names are separate variables, so a count of six also shows that
    // HTTP_PROXY and http_proxy are not merged in the result.
    core::MapEnvironment environment;
    for (const auto name : PROXY_ENV_NAMES) environment.set(name, "socks://p.local:1");
    EXPECT_EQ(normalize_proxy_environment(environment).size(), 6u);
    for (const auto name : PROXY_ENV_NAMES) EXPECT_EQ(environment.get(name), "socks5://p.local:1") << name;
}

// A nullopt in the table means that the variable must be gone afterwards, not merely empty. An
// unknown profile gets the same settings as "stable".
TEST(ConfigureHuggingfaceEnvironment, TunesTheTransferByProfile) {
    const struct {
        const char* profile;
        std::optional<std::string> high_performance;
        const char* range_gets;
    } cases[] = {
        {"maximum", "1", "32"},
        {"balanced", std::nullopt, "16"},
        {"stable", std::nullopt, "8"},
        {"unknown", std::nullopt, "8"},
    };
    for (const auto& c : cases) {
        // Both variables start with leftover values, so the test fails if the call keeps what it
        // finds: "2" must become 32, 16 or 8, and the "1" must disappear for every profile but
        // "maximum".
        core::MapEnvironment environment({{"HF_XET_HIGH_PERFORMANCE", "1"}, {"HF_XET_NUM_CONCURRENT_RANGE_GETS", "2"}});
        configure_huggingface_environment("proxy", c.profile, environment);
        EXPECT_EQ(environment.get("HF_HUB_DOWNLOAD_TIMEOUT"), "60") << c.profile;
        EXPECT_EQ(environment.get("HF_HUB_ETAG_TIMEOUT"), "20") << c.profile;
        EXPECT_EQ(environment.get("HF_XET_HIGH_PERFORMANCE"), c.high_performance) << c.profile;
        EXPECT_EQ(environment.get("HF_XET_NUM_CONCURRENT_RANGE_GETS"), c.range_gets) << c.profile;
    }
}

TEST(ConfigureHuggingfaceEnvironment, DirectRemovesTheProxyVariablesOtherRoutesNormaliseThem) {
    // "x" and "y" are no proxy addresses. The direct route must remove them all the same, and the
    // other routes must not trip over them. NO_PROXY lists exceptions and names no proxy, so it
    // has to outlive the direct route.
    const Values proxies{{"HTTP_PROXY", "socks://a.local:1"}, {"HTTPS_PROXY", "http://b.local:2"},
                         {"ALL_PROXY", "socks5h://c.local:3"}, {"http_proxy", "x"},
                         {"https_proxy", "y"}, {"all_proxy", "SOCKS://z.local:4"},
                         {"NO_PROXY", "127.0.0.1"}};

    core::MapEnvironment direct(proxies);
    configure_huggingface_environment("direct", "maximum", direct);
    for (const auto name : PROXY_ENV_NAMES) EXPECT_FALSE(direct.get(name).has_value()) << name;
    EXPECT_EQ(direct.get("NO_PROXY"), "127.0.0.1");

    // Both routes start from a fresh copy of the same values, so the second does not see what the
    // first has already normalised.
    for (const char* route : {"proxy", "auto"}) {
        core::MapEnvironment environment(proxies);
        configure_huggingface_environment(route, "maximum", environment);
        EXPECT_EQ(environment.get("HTTP_PROXY"), "socks5://a.local:1") << route;
        EXPECT_EQ(environment.get("HTTPS_PROXY"), "http://b.local:2") << route;
        EXPECT_EQ(environment.get("ALL_PROXY"), "socks5h://c.local:3") << route;
        EXPECT_EQ(environment.get("http_proxy"), "x") << route;
        EXPECT_EQ(environment.get("all_proxy"), "socks5://z.local:4") << route;
    }
}

TEST(ConfigureHuggingfaceEnvironment, ChangesTheProcessEnvironmentByDefault) {
    testing::ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:9");
    testing::ScopedEnv all_proxy("all_proxy", "socks://127.0.0.1:9");
    // These four variables start without a value, so the "16" read further down can come only from
    // the call under test.
    testing::ScopedEnv timeout("HF_HUB_DOWNLOAD_TIMEOUT", std::nullopt);
    testing::ScopedEnv etag_timeout("HF_HUB_ETAG_TIMEOUT", std::nullopt);
    testing::ScopedEnv high_performance("HF_XET_HIGH_PERFORMANCE", std::nullopt);
    testing::ScopedEnv range_gets("HF_XET_NUM_CONCURRENT_RANGE_GETS", std::nullopt);

    configure_huggingface_environment("proxy", "balanced");
    EXPECT_EQ(core::process_environment().get("all_proxy"), "socks5://127.0.0.1:9");
    EXPECT_EQ(core::process_environment().get("HF_XET_NUM_CONCURRENT_RANGE_GETS"), "16");

    // This call starts from what the first one left, so all_proxy holds the socks5 form by now and
    // is removed rather than normalised again.
    configure_huggingface_environment("direct", "balanced");
    EXPECT_FALSE(core::process_environment().get("HTTPS_PROXY").has_value());
    EXPECT_FALSE(core::process_environment().get("all_proxy").has_value());
}

}  // namespace
}  // namespace tindrel::acquisition
