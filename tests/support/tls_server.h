#pragma once

// A TLS server on loopback (openssl s_server answering every GET with its status page) whose
// certificate is issued by a certificate authority made for the test, which no system trusts.

#include <filesystem>
#include <memory>
#include <string>

#include "core/child_process.h"
#include "support/temp_dir.h"

namespace tindrel::testing {

class TlsServer {
public:
    TlsServer();

    // The test authority's certificate (PEM): the one file a client must trust to reach it.
    std::filesystem::path ca_certificate() const { return folder_ / "ca.pem"; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    TempDir folder_;
    int port_ = 0;
    std::unique_ptr<core::ChildProcess> server_;
};

}  // namespace tindrel::testing
