// Where the cloud is and how long its calls may take: the shipped file first, then the
// environment's overrides, every URL validated; the rules of a packaged build tried in a run from
// source through the inputs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cloud/cloud_config.h"
#include "core/environment.h"
#include "support/temp_dir.h"

namespace tindrel::cloud {
namespace {

using core::MapEnvironment;
using tindrel::testing::TempDir;

// A valid file with deliberate untidiness: spaces around two values, a trailing slash on the API
// URL and an unknown key, which must be ignored and not refused.
constexpr const char* PRODUCTION_FILE =
    R"({"schema_version": 1, "api_base_url": " https://api.tindrel.example/ ", "oidc_issuer": "https://id.tindrel.example/realms/prod", "oidc_client_id": " tindrel-desktop ", "extra": 5})";

// Holds everything the configuration is read from, so a test changes one input and loads again.
// The variables live in a map, which keeps the real environment of the test machine out of the
// results.
struct ConfigInputs {
    TempDir dir;
    MapEnvironment environment;
    bool frozen = false;
    bool with_file = false;

    // The path is handed over whether or not the file exists; a test without a shipped file simply
    // never writes it.
    std::filesystem::path file() const { return dir / "cloud-config.json"; }
    void write(const std::string& text) {
        // The stream is a temporary and closes at the end of the statement, so the text is on disk
        // before the next load.
        std::ofstream(file()) << text;
        with_file = true;
    }
    CloudConfigInputs inputs() const {
        // The result points to this object's environment, so it must not outlive the setup it came
        // from.
        return CloudConfigInputs{.frozen = frozen, .bundled_file = file(), .environment = &environment};
    }
    // Loads afresh at each call, so a variable set between two calls takes effect in the second.
    CloudConfig config() const { return CloudConfig::from_environment(inputs()); }
};

// Turns the outcome into text: the message of the refusal, or "accepted" when the load succeeded,
// which matches no expected message. Exceptions other than CloudConfigError pass through and fail
// the test.
std::string refusal(const ConfigInputs& setup) {
    try {
        setup.config();
    } catch (const CloudConfigError& error) {
        return error.what();
    }
    return "accepted";
}

TEST(CloudConfig, ARunFromSourceWithoutFileOrVariablesUsesTheLoopbackDevelopmentServices) {
    ConfigInputs setup;
    const CloudConfig config = setup.config();
    // Plain http passes although the insecure flag is off, because both default hosts are
    // loopback.
    EXPECT_EQ(config.api_base_url, "http://127.0.0.1:8000");
    EXPECT_EQ(config.oidc_issuer, "http://localhost:8080/realms/tindrel");
    EXPECT_EQ(config.oidc_client_id, "tindrel-desktop");
    EXPECT_EQ(config.timeout_seconds, 30.0);
    EXPECT_EQ(config.summary_timeout_seconds, 180.0);
    EXPECT_FALSE(config.allow_insecure_http);
}

TEST(CloudConfig, TheShippedFileIsCleanedAndTheVariablesReplaceItsValues) {
    ConfigInputs setup;
    setup.write(PRODUCTION_FILE);
    CloudConfig config = setup.config();
    // Spaces and the trailing slash are gone, so a path can be appended to the URL directly.
    EXPECT_EQ(config.api_base_url, "https://api.tindrel.example");
    EXPECT_EQ(config.oidc_issuer, "https://id.tindrel.example/realms/prod");
    EXPECT_EQ(config.oidc_client_id, "tindrel-desktop");
    // All trailing slashes are removed, not just one, while the path "/api" stays.
    setup.environment.set("TINDREL_API_BASE_URL", "https://staging.example/api///");
    setup.environment.set("TINDREL_OIDC_CLIENT_ID", "  other-client ");
    setup.environment.set("TINDREL_CLOUD_TIMEOUT_SECONDS", "12.5");
    // 900 seconds is more than the ordinary time-out may have; the summary time-out has a higher
    // limit of its own.
    setup.environment.set("TINDREL_CLOUD_SUMMARY_TIMEOUT_SECONDS", "900");
    config = setup.config();
    EXPECT_EQ(config.api_base_url, "https://staging.example/api");
    EXPECT_EQ(config.oidc_client_id, "other-client");
    EXPECT_EQ(config.timeout_seconds, 12.5);
    EXPECT_EQ(config.summary_timeout_seconds, 900.0);
}

TEST(CloudConfig, ATimeOutOutsideItsRangeGivesTheDefaultNeverTheBound) {
    // The values cover zero, negative, no number, infinite, not a number, too large for the
    // ordinary limit, empty, and an exponent beyond the range of a double.
    for (const char* value : {"0", "-5", "abc", "inf", "nan", "301", "", "1e400"}) {
        ConfigInputs setup;
        setup.environment.set("TINDREL_CLOUD_TIMEOUT_SECONDS", value);
        setup.environment.set("TINDREL_CLOUD_SUMMARY_TIMEOUT_SECONDS", value);
        const CloudConfig config = setup.config();
        EXPECT_EQ(config.timeout_seconds, 30.0) << value;
        // 301 separates the two limits: as an ordinary time-out it is above 300 and gives 30, not
        // 300, while as a summary time-out it is in range and stays 301.
        EXPECT_EQ(config.summary_timeout_seconds, std::string(value) == "301" ? 301.0 : 180.0) << value;
    }
    // The limit itself is allowed; the smallest step above it falls back to the default.
    EXPECT_EQ(positive_float(300.0, 30.0, 300.0), 300.0);
    EXPECT_EQ(positive_float(300.0001, 30.0, 300.0), 30.0);
    // Text is trimmed before it is parsed.
    EXPECT_EQ(positive_float(std::optional<std::string>(" 7 "), 30.0, 300.0), 7.0);
}

TEST(CloudConfig, UrlsAreRefusedOrCleanedByTheirRules) {
    struct Case {
        const char* url;
        const char* outcome;  // the cleaned URL, or the refusal
    };
    const Case cases[] = {
        {"https://api.example/", "https://api.example"},
        {"https://api.example/v2//", "https://api.example/v2"},
        {"HTTPS://API.Example:8443/x", "https://API.Example:8443/x"},
        {"https://api.example/?", "https://api.example"},
        {"http://api.example", "The cloud API URL must use HTTPS"},
        {"http://localhost:9000", "http://localhost:9000"},
        {"http://LOCALHOST", "http://LOCALHOST"},
        {"http://127.8.9.10:1", "http://127.8.9.10:1"},
        {"http://[::1]:8000/", "http://[::1]:8000"},
        {"http://localhost.example", "The cloud API URL must use HTTPS"},
        {"http://x.localhost", "The cloud API URL must use HTTPS"},
        {"http://128.0.0.1", "The cloud API URL must use HTTPS"},
        {"https://user@api.example", "The cloud API URL is invalid"},
        {"https://user:pw@api.example", "The cloud API URL is invalid"},
        {"https://api.example/?q=1", "The cloud API URL is invalid"},
        {"https://api.example/#top", "The cloud API URL is invalid"},
        {"ftp://api.example", "The cloud API URL is invalid"},
        {"api.example", "The cloud API URL is invalid"},
        {"", "The cloud API URL is invalid"},
        {"https://", "The cloud API URL is invalid"},
        {"https://api.example:99999", "The cloud API URL is invalid"},
    };
    for (const Case& test : cases) {
        std::string outcome;
        try {
            // The label "cloud API" becomes part of the message, which is why the refusals above
            // name the cloud API URL.
            outcome = validated_service_url(test.url, "cloud API", false);
        } catch (const CloudConfigError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, test.outcome) << test.url;
    }
    // With true as last argument plain http is accepted for any host, and the cleaning still
    // applies.
    EXPECT_EQ(validated_service_url("http://api.example/", "cloud API", true), "http://api.example");
}

TEST(CloudConfig, OnlyLocalhostAndLoopbackAddressesAreLoopbackHosts) {
    // Case and surrounding spaces are ignored, and IPv6 is recognized with or without brackets,
    // also when written out in full.
    for (const char* host : {"localhost", "LocalHost", " localhost ", "127.0.0.1", "127.255.0.9", "[::1]",
                             "::1", "0:0:0:0:0:0:0:1"}) {
        EXPECT_TRUE(is_cloud_loopback_host(host)) << host;
    }
    // Only the exact name and complete addresses count. A trailing dot, a subdomain, the short
    // form 127.1 and an IPv4 address mapped into IPv6 are not loopback, so plain http to them is
    // refused by default.
    for (const char* host : {"localhost.", "localhost.example", "app.localhost", "128.0.0.1", "127.1", "::2",
                             "::ffff:127.0.0.1", "", "example.test"}) {
        EXPECT_FALSE(is_cloud_loopback_host(host)) << host;
    }
    // Requests to a loopback service must not go through a proxy named in the environment, which
    // could not reach this machine's own port. Names such as app.localhost are no loopback hosts
    // by the rule above, so the proxy applies to them.
    EXPECT_FALSE(trust_environment_proxy_for_url("http://127.0.0.1:8000"));
    EXPECT_FALSE(trust_environment_proxy_for_url("http://[::1]/x"));
    EXPECT_TRUE(trust_environment_proxy_for_url("https://api.example"));
    EXPECT_TRUE(trust_environment_proxy_for_url("http://app.localhost"));
}

TEST(CloudConfig, TheInsecureFlagAllowsPlainHttpOnlyInARunFromSource) {
    // The spellings that switch the flag on, whatever their case and surrounding spaces.
    for (const char* on : {"1", "on", " YES ", "True"}) {
        ConfigInputs setup;
        setup.environment.set("TINDREL_API_BASE_URL", "http://dev.example:8000");
        setup.environment.set("TINDREL_ALLOW_INSECURE_CLOUD_HTTP", on);
        const CloudConfig config = setup.config();
        EXPECT_TRUE(config.allow_insecure_http) << on;
        EXPECT_EQ(config.api_base_url, "http://dev.example:8000");
    }
    ConfigInputs off;
    off.environment.set("TINDREL_API_BASE_URL", "http://dev.example:8000");
    // "2" is none of the accepted spellings, so the flag stays off and the remote http URL is
    // refused.
    off.environment.set("TINDREL_ALLOW_INSECURE_CLOUD_HTTP", "2");
    EXPECT_EQ(refusal(off), "The cloud API URL must use HTTPS");
}

TEST(CloudConfig, APresentButEmptyVariableReplacesTheShippedValueAndIsRefused) {
    ConfigInputs setup;
    setup.write(PRODUCTION_FILE);
    // The variable is set but empty. It does not fall back to the good issuer in the file, so a
    // botched setting is noticed instead of being silently ignored.
    setup.environment.set("TINDREL_OIDC_ISSUER", "");
    EXPECT_EQ(refusal(setup), "The OIDC issuer URL is invalid");
}

TEST(CloudConfig, TheClientIdIsTrimmedAndAtMost255Characters) {
    ConfigInputs setup;
    // 255 characters is the longest ID accepted; one more is refused, and so is an ID that is
    // blank after trimming.
    setup.environment.set("TINDREL_OIDC_CLIENT_ID", std::string(255, 'x'));
    EXPECT_EQ(setup.config().oidc_client_id, std::string(255, 'x'));
    setup.environment.set("TINDREL_OIDC_CLIENT_ID", std::string(256, 'x'));
    EXPECT_EQ(refusal(setup), "The OIDC client ID is invalid");
    setup.environment.set("TINDREL_OIDC_CLIENT_ID", "   ");
    EXPECT_EQ(refusal(setup), "The OIDC client ID is invalid");
    setup.environment.set("TINDREL_OIDC_CLIENT_ID", std::string(255, 'x') + "ы");  // characters, not bytes
    EXPECT_EQ(refusal(setup), "The OIDC client ID is invalid");
}

TEST(CloudConfig, APackagedBuildNeedsItsShippedFileFirstAndRefusesOverridesWithoutTheFlag) {
    ConfigInputs missing;
    missing.frozen = true;
    // The flag and all three values are given, which would be a complete configuration by
    // themselves. The missing file is still refused, so variables cannot stand in for it in a
    // packaged build.
    missing.environment.set("TINDREL_ALLOW_FROZEN_CLOUD_CONFIG_OVERRIDE", "1");
    missing.environment.set("TINDREL_API_BASE_URL", "https://api.example");
    missing.environment.set("TINDREL_OIDC_ISSUER", "https://id.example");
    missing.environment.set("TINDREL_OIDC_CLIENT_ID", "x");
    EXPECT_EQ(
        refusal(missing),
        "This release has no bundled cloud configuration; online sign-in and processing are unavailable");

    ConfigInputs packaged;
    packaged.frozen = true;
    packaged.write(PRODUCTION_FILE);
    EXPECT_EQ(packaged.config().api_base_url, "https://api.tindrel.example");
    packaged.environment.set("TINDREL_OIDC_ISSUER", "https://id.other.example");
    // The issuer is a valid HTTPS URL, so the refusal comes from the override as such and not from
    // its value.
    EXPECT_EQ(refusal(packaged),
              "This signed release does not allow cloud endpoint overrides; set "
              "TINDREL_ALLOW_FROZEN_CLOUD_CONFIG_OVERRIDE=1 only for controlled diagnostics");
    // A blank variable is no override the flag must allow, but it still replaces the value.
    packaged.environment.set("TINDREL_OIDC_ISSUER", "   ");
    EXPECT_EQ(refusal(packaged), "The OIDC issuer URL is invalid");
    packaged.environment.set("TINDREL_OIDC_ISSUER", "https://id.other.example");
    // With the flag on, the same variable that was refused above takes effect.
    packaged.environment.set("TINDREL_ALLOW_FROZEN_CLOUD_CONFIG_OVERRIDE", "yes");
    EXPECT_EQ(packaged.config().oidc_issuer, "https://id.other.example");

    // The insecure flag does nothing in a packaged build, and normalizing refuses it there.
    ConfigInputs insecure;
    insecure.frozen = true;
    insecure.write(PRODUCTION_FILE);
    insecure.environment.set("TINDREL_ALLOW_INSECURE_CLOUD_HTTP", "1");
    EXPECT_FALSE(insecure.config().allow_insecure_http);
    // Loading never gives a packaged build this flag, so it is set by hand on a copy to reach the
    // second check, the one in normalized(); its argument says that the build is packaged.
    CloudConfig forced = insecure.config();
    forced.allow_insecure_http = true;
    try {
        forced.normalized(true);
        // Reached only when normalized() accepted the flag, which would otherwise go unnoticed.
        ADD_FAILURE() << "a packaged build took insecure HTTP";
    } catch (const CloudConfigError& error) {
        EXPECT_STREQ(error.what(), "A frozen release cannot enable insecure cloud HTTP");
    }
}

TEST(CloudConfig, TheShippedFileIsRefusedForEachFault) {
    struct Case {
        std::string text;
        const char* refusal;
    };
    // Valid parts shared by the cases, so that a case meets the one fault it is meant for and not
    // an earlier one.
    const std::string production_api = R"("api_base_url": "https://api.tindrel.example")";
    const std::string production_issuer = R"("oidc_issuer": "https://id.tindrel.example")";
    // The order of the checks shows in the messages: first the JSON, then the schema version,
    // which must be the number 1 and not "1", then that each field is a string that is not blank,
    // and only then the URLs. That is why an issuer of "x" does not disturb the cases about a
    // missing api_base_url. A shipped URL must also name a real host: loopback addresses and the
    // reserved name "invalid", alone or as the last label, in either case, are refused even with
    // https.
    const Case cases[] = {
        {"{", "The bundled cloud configuration is invalid"},
        {"\xff\xfe", "The bundled cloud configuration is invalid"},
        {"[1]", "The bundled cloud configuration schema is unsupported"},
        {R"({"schema_version": 2})", "The bundled cloud configuration schema is unsupported"},
        {R"({"schema_version": "1"})", "The bundled cloud configuration schema is unsupported"},
        {R"({"schema_version": 1, "oidc_issuer": "x", "oidc_client_id": "c"})",
         "The bundled cloud configuration has no valid api_base_url"},
        {R"({"schema_version": 1, "api_base_url": "  ", "oidc_issuer": "x", "oidc_client_id": "c"})",
         "The bundled cloud configuration has no valid api_base_url"},
        {R"({"schema_version": 1, )" + production_api + R"(, "oidc_issuer": 5, "oidc_client_id": "c"})",
         "The bundled cloud configuration has no valid oidc_issuer"},
        {R"({"schema_version": 1, )" + production_api + ", " + production_issuer + "}",
         "The bundled cloud configuration has no valid oidc_client_id"},
        {R"({"schema_version": 1, "api_base_url": "https://127.0.0.1", )" + production_issuer +
             R"(, "oidc_client_id": "c"})",
         "The bundled cloud API URL is not a production HTTPS endpoint"},
        {R"({"schema_version": 1, )" + production_api +
             R"(, "oidc_issuer": "https://login.invalid", "oidc_client_id": "c"})",
         "The bundled OIDC issuer URL is not a production HTTPS endpoint"},
        {R"({"schema_version": 1, )" + production_api +
             R"(, "oidc_issuer": "https://INVALID", "oidc_client_id": "c"})",
         "The bundled OIDC issuer URL is not a production HTTPS endpoint"},
        {R"({"schema_version": 1, "api_base_url": "http://api.example", )" + production_issuer +
             R"(, "oidc_client_id": "c"})",
         "The cloud API URL must use HTTPS"},
    };
    // A run from source must refuse a faulty file just as a packaged build does, rather than fall
    // back to the development services.
    for (const bool frozen : {false, true}) {
        for (const Case& test : cases) {
            // A new setup for each case brings its own directory, so no file from an earlier case
            // is read.
            ConfigInputs setup;
            setup.frozen = frozen;
            setup.write(test.text);
            EXPECT_EQ(refusal(setup), test.refusal) << test.text;
        }
    }
}

}  // namespace
}  // namespace tindrel::cloud
