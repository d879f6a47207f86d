// The HTTP client's trusted roots, against a real TLS server on loopback (openssl s_server with a
// certificate made for the test): SSL_CERT_FILE, when set, names the roots, as it does for the
// TLS library's other users; otherwise only the system's roots are trusted.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/child_process.h"
#include "core/environment.h"
#include "core/http/http_client.h"
#include "http_test_server.h"
#include "support/temp_dir.h"

namespace tindrel::core::http {
namespace {

using tindrel::testing::TempDir;

bool accepts_connections(int port) {
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A TLS server answering every GET with its status page, whose certificate no system trusts.
class TlsServer {
public:
    TlsServer() {
        SpawnOptions make;
        make.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key().string(), "-out",
                     certificate().string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"};
        make.stderr_mode = StreamMode::null;
        const RunResult made = run_process(make);
        if (!made.status.success()) throw std::runtime_error("openssl could not make a certificate");
        port_ = tindrel::testing::closed_loopback_port();
        SpawnOptions serve;
        serve.argv = {"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                      "-cert", certificate().string(), "-key", key().string()};
        serve.stdout_mode = StreamMode::null;
        serve.stderr_mode = StreamMode::null;
        server_ = std::make_unique<ChildProcess>(serve);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!accepts_connections(port_)) {
            if (!server_->running() || std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("openssl s_server did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::filesystem::path certificate() const { return folder_ / "cert.pem"; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    std::filesystem::path key() const { return folder_ / "key.pem"; }

    TempDir folder_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

HttpRequest get_with(const std::string& url, const Environment& environment) {
    HttpRequest request;
    request.url = url;
    request.environment = &environment;
    return request;
}

TEST(HttpClientTls, SslCertFileNamesTheTrustedRoots) {
    const TlsServer server;
    HttpClient client;

    const MapEnvironment trusting({{"SSL_CERT_FILE", server.certificate().string()}});
    const HttpResponse response = client.fetch(get_with(server.url(), trusting));
    EXPECT_EQ(response.status, 200);

    // Without it, or with it empty, the server's certificate is refused: nothing is trusted blindly.
    for (const MapEnvironment& environment : {MapEnvironment{}, MapEnvironment({{"SSL_CERT_FILE", ""}})}) {
        EXPECT_THROW(client.fetch(get_with(server.url(), environment)), HttpError);
    }
}

TEST(HttpClientTls, AnUntrustedCertificateIsATlsFailure) {
    const TlsServer server;
    HttpClient client;
    const MapEnvironment untrusting;
    try {
        client.fetch(get_with(server.url(), untrusting));
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::tls) << error.what();
    }
}

}  // namespace
}  // namespace tindrel::core::http
