// The HTTP client's trusted roots, against a real TLS server on loopback (openssl s_server with a
// certificate of an authority made for the test): SSL_CERT_FILE, when set, names the roots, as it does for the
// TLS library's other users; otherwise only the system's roots are trusted.
#include <gtest/gtest.h>

#include <string>

#include "core/environment.h"
#include "core/http/http_client.h"
#include "support/tls_server.h"

namespace tindrel::core::http {
namespace {

using tindrel::testing::TlsServer;

HttpRequest get_with(const std::string& url, const Environment& environment) {
    HttpRequest request;
    request.url = url;
    request.environment = &environment;
    return request;
}

TEST(HttpClientTls, SslCertFileNamesTheTrustedRoots) {
    const TlsServer server;
    HttpClient client;

    const MapEnvironment trusting({{"SSL_CERT_FILE", server.ca_certificate().string()}});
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
