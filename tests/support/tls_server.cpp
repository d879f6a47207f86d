/*
 * Makes a certificate authority, a server key and a certificate signed by that authority, then
 * runs openssl s_server with them on a loopback port. The constructor does it all in order, since
 * each openssl call reads files that earlier steps wrote, and returns only once the port accepts a
 * connection. The server process is declared after the folder, so it is destroyed first, while its
 * key files still exist.
 */
#include "support/tls_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/http_proxy.h"

namespace tindrel::testing {
namespace fs = std::filesystem;

namespace {

// Probes with a real TCP connection that is closed on return; no TLS handshake takes place, so
// this shows only that something listens.
bool accepts_connections(int port) {
    const core::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void openssl(std::vector<std::string> args) {
    core::SpawnOptions spawn;
    spawn.argv = {"openssl"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.stderr_mode = core::StreamMode::null;
    spawn.stdout_mode = core::StreamMode::null;
    // The error names the subcommand, args.front(), so args must not be empty.
    if (!core::run_process(spawn).status.success()) throw std::runtime_error("openssl " + args.front() + " failed");
}

}  // namespace

TlsServer::TlsServer() {
    const std::string ca_key = (folder_ / "ca-key.pem").string();
    const std::string key = (folder_ / "key.pem").string();
    const std::string request = (folder_ / "request.pem").string();
    const std::string certificate = (folder_ / "cert.pem").string();
    const fs::path extensions = folder_ / "extensions.cnf";
    // Clients check the address in url() against this IP entry. It is handed over at the signing
    // step, because openssl x509 does not by default copy extensions from a request.
    write_file(extensions, "subjectAltName=IP:127.0.0.1\n");
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_certificate().string(),
             "-days", "2", "-subj", "/CN=Tindrel test authority"});
    openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", request, "-CA", ca_certificate().string(), "-CAkey", ca_key, "-CAcreateserial",
             "-out", certificate, "-days", "2", "-extfile", extensions.string()});
    // Keeps only the port number; the rest of the returned pair is destroyed at the end of this
    // statement, before s_server starts on that port.
    port_ = bind_loopback_port().second;
    core::SpawnOptions serve;
    serve.argv = {"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                  "-cert", certificate, "-key", key};
    serve.stdout_mode = core::StreamMode::null;
    serve.stderr_mode = core::StreamMode::null;
    server_ = std::make_unique<core::ChildProcess>(serve);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts_connections(port_)) {
        // A server that has exited ends the wait at once instead of using up the 20 seconds.
        if (!server_->running() || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("openssl s_server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tindrel::testing
