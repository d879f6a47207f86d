// The cloud clients over TLS: a loopback HTTPS service whose certificate comes from a CA made for
// the test, trusted only through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <thread>

#include "cloud/cloud_api_client.h"
#include "core/child_process.h"
#include "core/environment.h"
#include "core/logging.h"
#include "support/temp_dir.h"

namespace tindrel::cloud {
namespace {

// Runs the openssl program in the given folder, so the callers can use bare file names. Its output
// is discarded; a nonzero exit becomes an exception, which ends the test before it can use
// half-made certificates.
void openssl(const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
    core::SpawnOptions spawn;
    spawn.argv = {"openssl"};
    spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
    spawn.working_directory = folder;
    spawn.stdout_mode = core::StreamMode::null;
    spawn.stderr_mode = core::StreamMode::null;
    if (!core::run_process(spawn).status.success()) throw std::runtime_error("openssl failed");
}

// A CA, and a certificate for 127.0.0.1 that it signed.
struct TestCertificates {
    tindrel::testing::TempDir dir;
    TestCertificates() {
        // The order matters: the CA's key and certificate must exist before the last step can sign
        // the server's request with them.
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                 "-days", "2", "-subj", "/CN=Tindrel Test CA"},
                dir.path());
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                 "-subj", "/CN=127.0.0.1"},
                dir.path());
        // The address has to be an IP entry among the alternative names for a client that connects
        // by IP to match it. The temporary stream closes at the end of this statement, so the text
        // is on disk before openssl reads it.
        std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "server.pem", "-days", "2", "-extfile", "san.ext"},
                dir.path());
    }
};

TEST(CloudTls, TheServiceIsReachedWhenItsCaIsNamedBySslCertFileAndRefusedOtherwise) {
    const TestCertificates certificates;
    httplib::SSLServer server((certificates.dir / "server.pem").c_str(),
                              (certificates.dir / "server.key").c_str());
    server.Get("/v1/me", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(
            nlohmann::json{{"authorization", request.get_header_value("Authorization")}}.dump(),
            "application/json");
    });
    // The system picks a free port, so parallel runs do not collide. The check comes before the
    // thread starts, because returning with a running thread would end the program.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving(core::logged_thread("tls-test-server", [&] { server.listen_after_bind(); }));
    // Holds the first request back until the other thread is serving.
    server.wait_until_ready();

    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    const CloudConfig config{.api_base_url = base, .oidc_issuer = base + "/realms/x", .timeout_seconds = 5.0};
    // The variable is handed over in a map and the process environment stays as it is, so the
    // second client can run without it.
    const core::MapEnvironment trusting({{"SSL_CERT_FILE", (certificates.dir / "ca.pem").string()}});
    const CloudApiClient client(
        config, [] { return std::optional<std::string>("tls-token"); }, {}, nullptr, &trusting);
    EXPECT_EQ(client.request("GET", "/v1/me")["authorization"], "Bearer tls-token");

    const core::MapEnvironment system_roots;
    const CloudApiClient untrusting(
        config, [] { return std::optional<std::string>("tls-token"); }, {}, nullptr, &system_roots);
    try {
        untrusting.request("GET", "/v1/me");
        ADD_FAILURE() << "a certificate no system trusts was accepted";
    } catch (const CloudApiError& error) {
        EXPECT_EQ(error.code(), "CLOUD_NETWORK_ERROR");
        // The details name the kind of failure, which tells a refused certificate from an
        // unreachable port.
        EXPECT_EQ(error.details(), (nlohmann::json{{"error_class", "tls"}}));
    }
    // Stopping makes the listening call return; the join must follow before `server` is destroyed.
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace tindrel::cloud
