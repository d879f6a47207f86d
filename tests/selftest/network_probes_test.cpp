// The download stack's and the sign-in stack's checks: the trusted roots the downloads use,
// against a real TLS server, and the cloud check over shipped configuration files.
#include "selftest/internal/network_probes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "cloud/cloud_config.h"
#include "cloud/refresh_token_store.h"
#include "core/environment.h"
#include "core/http/http_client.h"
#include "credentials/memory_credential_store.h"
#include "selftest/self_test.h"
#include "support/files.h"
#include "support/real_keyring.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace tindrel::selftest {
namespace {
namespace fs = std::filesystem;

using tindrel::testing::write_file;

// Goes through run_check, so a probe that throws gives its error text as the detail instead of
// ending the test. Passing and failing cases can then be compared in the same way.
std::string download_check(const core::Environment& environment) {
    return run_check("model_download_runtime", [&] { return internal::download_runtime_probe(environment); }).detail;
}

// Builds the expected text from what the linked library reports about itself, so the tests hold
// for whichever version and TLS backend is in use.
std::string transfer_name() {
    const core::http::TransferLibrary library = core::http::transfer_library();
    return library.name + " " + library.version + " (" + library.tls + ")";
}

// The check names the file the downloads trust, and a download from a server of the test's own
// authority goes through with exactly that file.
TEST(DownloadRuntimeCheck, NamesTheRootsTheDownloadsTrust) {
    const tindrel::testing::TlsServer server;
    // Only the test server's own authority is trusted here. The same environment object is used
    // for the check and for the download, so both are about the same file.
    const core::MapEnvironment trusting({{"SSL_CERT_FILE", server.ca_certificate().string()}});
    EXPECT_EQ(download_check(trusting), transfer_name() + ", CA bundle=" + server.ca_certificate().string());

    core::http::HttpClient client;
    core::http::HttpRequest request;
    request.url = server.url();
    // The request keeps a pointer to the environment, which must therefore stay alive until fetch
    // has returned.
    request.environment = &trusting;
    // A status of 200 needs a completed TLS handshake first, so the file named by the check is
    // also enough to verify the server.
    EXPECT_EQ(client.fetch(request).status, 200);

    // Unset (or empty), the transfer library's own file is the one.
    const auto builtin = core::http::transfer_library().builtin_ca_file;
    ASSERT_TRUE(builtin.has_value()) << "this machine's libcurl names a built-in CA file";
    // A variable set to an empty string must count as unset; taken as a path, it would name no
    // file at all.
    for (const core::MapEnvironment& environment : {core::MapEnvironment{}, core::MapEnvironment({{"SSL_CERT_FILE", ""}})}) {
        EXPECT_EQ(download_check(environment), transfer_name() + ", CA bundle=" + *builtin);
    }
}

TEST(DownloadRuntimeCheck, AFileThatGivesNoRootsFailsWithItsPath) {
    tindrel::testing::TempDir dir;
    // The three files fail at different depths: one has no content, one has certificate markers
    // around something that is not base64, and one has no markers. All of them exist and can be
    // read, so only loading them shows that they give no roots.
    write_file(dir / "empty.pem", "");
    write_file(dir / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    write_file(dir / "text.pem", "just some words\n");
    fs::create_directories(dir / "folder.pem");
    // The expected texts follow the order of the questions: does the path exist, is it a file,
    // does it load. Nothing creates missing.pem, and folder.pem is a directory in spite of its
    // name.
    const struct {
        const char* name;
        std::string detail_start;
    } cases[] = {
        {"missing.pem", "SelfTestError: CA bundle is missing: "},
        {"folder.pem", "SelfTestError: CA bundle is not a file: "},
        {"empty.pem", "SelfTestError: CA bundle cannot be loaded into a TLS context: "},
        {"garbage.pem", "SelfTestError: CA bundle cannot be loaded into a TLS context: "},
        {"text.pem", "SelfTestError: CA bundle cannot be loaded into a TLS context: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = (dir / c.name).string();
        const std::string detail = download_check(core::MapEnvironment({{"SSL_CERT_FILE", file}}));
        // The path must come directly after the reason; what the TLS library adds behind it is
        // left open.
        EXPECT_EQ(detail.rfind(c.detail_start + file, 0), 0u) << detail;
        // A report detail has to stay on one line, whatever the TLS library's error text looks
        // like.
        EXPECT_EQ(detail.find('\n'), std::string::npos) << detail;
    }
}

// The token verifier's library with its version and backend, then the cryptography library's.
bool starts_with_verifier(const std::string& detail) {
    // Compiled once, on the first call. The pattern is fixed to the start of the detail and
    // accepts any 3.x.y release of libjwt, and it ends after "OpenSSL " so that OpenSSL's version
    // stays open.
    static const std::regex VERIFIER(
        R"(^JWS verifier libjwt 3\.[0-9]+\.[0-9]+ \(RS, PS, ES, EdDSA\), backend=openssl, cryptography=OpenSSL )");
    return std::regex_search(detail, VERIFIER);
}
const std::string IN_MEMORY_STORE = "credential_store=tindrel::credentials::InMemoryCredentialStore";

// The ordered type keeps the keys in the order written here, which lets the test below compare
// whole dumps as text.
nlohmann::ordered_json shipped(const std::string& api, const std::string& issuer, const std::string& client) {
    return {{"schema_version", 1}, {"api_base_url", api}, {"oidc_issuer", issuer}, {"oidc_client_id", client}};
}

// Each shipped file of a packaged build: the check's outcome and what the report carries of it.
TEST(CloudAuthCheck, FollowsTheShippedConfigurationAndTouchesNoSecret) {
    tindrel::testing::TempDir dir;
    const std::string api = "https://api.tindrel.example";
    const std::string issuer = "https://id.tindrel.example/realms/tindrel";
    // The same configuration in an untidy form: a slash after the API address and blanks around
    // the issuer and the client id. It must give the same result as the tidy one.
    auto with_secret = shipped(api + "/", " " + issuer + " ", " tindrel-desktop ");
    // This key and the next are not among the four expected ones. They must not make the check
    // fail, and neither may reach the report.
    with_secret["client_secret"] = "s3cr3t-never-shown";
    with_secret["timeout_seconds"] = 5;
    const struct {
        const char* name;
        std::optional<std::string> file;  // absent: no file
        std::string failure;              // empty: passes
    } cases[] = {
        {"valid", shipped(api, issuer, "tindrel-desktop").dump(), ""},
        {"extra keys, blanks, trailing slash", with_secret.dump(), ""},
        {"missing", std::nullopt,
         "CloudConfigError: This release has no bundled cloud configuration; online sign-in and processing are "
         "unavailable"},
        {"loopback", shipped("https://127.0.0.1:8443", issuer, "tindrel-desktop").dump(),
         "CloudConfigError: The bundled cloud API URL is not a production HTTPS endpoint"},
        {".invalid", shipped(api, "https://id.tindrel.invalid/realms/t", "tindrel-desktop").dump(),
         "CloudConfigError: The bundled OIDC issuer URL is not a production HTTPS endpoint"},
        {"not JSON", std::string("{\"schema_version\": 1,"), "CloudConfigError: The bundled cloud configuration is invalid"},
        {"other schema", nlohmann::json{{"schema_version", 2}, {"api_base_url", api}}.dump(),
         "CloudConfigError: The bundled cloud configuration schema is unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a folder of its own, named after it. The folder is created even for the
        // missing file, so only the file itself is absent there.
        const fs::path file = dir / c.name / "cloud-config.json";
        fs::create_directories(file.parent_path());
        if (c.file) write_file(file, *c.file);
        // A new store for each case, so the operation count below belongs to that case alone.
        credentials::InMemoryCredentialStore store;
        // Left empty, so no variable of the machine running the test can replace the shipped
        // configuration.
        const core::MapEnvironment environment;
        const internal::CloudAuthInputs inputs{
            .frozen = true, .bundled_file = file, .environment = &environment, .platform_store = &store};
        const SelfTestCheck check = run_check("cloud_auth_runtime", [&] { return internal::cloud_auth_probe(inputs); });
        // The report reads the file independently of the check, so both must agree on whether the
        // configuration is usable.
        const auto reported = internal::report_cloud_config(true, file);
        // Checked before the cases part, so it holds for failing configurations too: the store is
        // named in the detail, but no entry is read or written.
        EXPECT_EQ(store.operation_count(), 0);
        if (!c.failure.empty()) {
            EXPECT_FALSE(check.success);
            EXPECT_EQ(check.detail, c.failure);
            // A configuration the check rejects is left out of the report entirely, rather than
            // carried in part.
            EXPECT_EQ(reported, std::nullopt);
            continue;
        }
        EXPECT_TRUE(check.success) << check.detail;
        EXPECT_TRUE(starts_with_verifier(check.detail)) << check.detail;
        // The expected values are the tidy ones even for the untidy file, which shows that the
        // slash and the blanks are removed before the values are used.
        EXPECT_TRUE(check.detail.ends_with(", " + IN_MEMORY_STORE + ", cloud_api=" + api + ", oidc_issuer=" + issuer +
                                           ", oidc_client_id=tindrel-desktop"))
            << check.detail;
        ASSERT_TRUE(reported.has_value());
        // An exact comparison of the text: an extra key such as client_secret, an untrimmed value
        // or a different key order would each make it fail.
        EXPECT_EQ(reported->dump(), shipped(api, issuer, "tindrel-desktop").dump());
    }
}

TEST(CloudAuthCheck, ADevelopmentRunNamesTheLibrariesOnly) {
    tindrel::testing::TempDir dir;
    const fs::path file = dir / "cloud-config.json";
    // Even a shipped file stays out of a development run's report.
    write_file(file, shipped("https://api.tindrel.example", "https://id.tindrel.example", "tindrel-desktop").dump());
    credentials::InMemoryCredentialStore store;
    // An issuer that could not be used. The probe must still succeed, so a development run does
    // not fail over its sign-in settings.
    const core::MapEnvironment environment({{"TINDREL_OIDC_ISSUER", "not a url"}});
    const std::string detail = internal::cloud_auth_probe(
        {.frozen = false, .bundled_file = file, .environment = &environment, .platform_store = &store});
    EXPECT_TRUE(starts_with_verifier(detail)) << detail;
    // The detail has to end with the store's name, so no API address, issuer or client id may
    // follow it, unlike in a packaged run.
    EXPECT_TRUE(detail.ends_with(", " + IN_MEMORY_STORE)) << detail;
    EXPECT_EQ(internal::report_cloud_config(false, file), std::nullopt);
    EXPECT_EQ(store.operation_count(), 0);
}

// Against the real Secret Service (the test "selftest_real_secret_service"): the check names the
// platform store and leaves a saved sign-in as it was.
TEST(SelfTestKeychain, TheCloudCheckNamesThePlatformStoreAndLeavesItsEntry) {
    // Skipped unless asked for, because it writes to the real keyring of the session it runs in.
    if (!tindrel::testing::keyring_enabled()) GTEST_SKIP() << "set TINDREL_KEYRING_TEST=1 (tests/support/run_with_keyring.sh)";
    tindrel::testing::ensure_qt_application();
    // Uses the default issuer and client id, the same pair as the second store below, so that both
    // refer to the same entry.
    cloud::SecureCredentialStore saved(cloud::DEFAULT_OIDC_ISSUER, cloud::DEFAULT_OIDC_CLIENT_ID);
    saved.save_refresh_token("kept-refresh-token");
    // If the store had fallen back to something that does not persist, reading the token again
    // later would prove nothing about the keyring, so the test stops with the reason.
    ASSERT_TRUE(saved.persistent()) << saved.fallback_reason().value_or("");

    const core::MapEnvironment environment;
    // No store is passed in this time, so the probe picks the platform's own, and the detail must
    // name it.
    const std::string detail = internal::cloud_auth_probe({.frozen = false, .environment = &environment});
    EXPECT_TRUE(detail.ends_with(", credential_store=tindrel::credentials::KeychainCredentialStore")) << detail;

    // A second object is used for reading, so the token has to come from the keyring and not from
    // anything the first object still holds.
    cloud::SecureCredentialStore reread(cloud::DEFAULT_OIDC_ISSUER, cloud::DEFAULT_OIDC_CLIENT_ID);
    EXPECT_EQ(reread.load_refresh_token(), "kept-refresh-token");
    // Removes the test's token again, so the keyring does not keep it after the run.
    reread.clear();
}

}  // namespace
}  // namespace tindrel::selftest
