/*
 * Checks that the roots for TLS downloads can be loaded and that the parts of the cloud sign-in
 * can be put together. The download probe picks a roots file, has OpenSSL load it into a throwaway
 * context and counts the certificates it finds there. The sign-in probe and the report section
 * each read the cloud configuration for themselves. The probes throw on failure, while the report
 * section turns a refused configuration into an absent value.
 */
#include "selftest/internal/network_probes.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <system_error>

#include "cloud/cloud_config.h"
#include "cloud/oidc_auth_client.h"
#include "cloud/refresh_token_store.h"
#include "core/http/http_client.h"
#include "selftest/internal/probes.h"

namespace tindrel::selftest::internal {
namespace fs = std::filesystem;

namespace {

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// OpenSSL's queued errors as one line (the queue is emptied); a fixed text when it holds none.
std::string openssl_errors() {
    // ERR_get_error takes the oldest entry off this thread's queue and gives 0 once the queue is
    // empty, which ends the loop.
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += (text.empty() ? "" : "; ") + std::string(line);
    }
    return text.empty() ? std::string("no reason given") : text;
}

// How many certificates the file gives a fresh TLS client context.
std::size_t certificates_loaded(const fs::path& file) {
    // Errors left by earlier OpenSSL calls on this thread would otherwise show up as the reason
    // for a failure here.
    ERR_clear_error();
    const std::unique_ptr<SSL_CTX, SslContextFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context) throw SelfTestError("no TLS context can be made: " + openssl_errors());
    if (SSL_CTX_load_verify_file(context.get(), file.c_str()) != 1) {
        throw SelfTestError("CA bundle cannot be loaded into a TLS context: " + file.string() + ": " +
                            openssl_errors());
    }
    // The get1 call returns a new stack with its own reference to each certificate, so both are
    // released below; a null stack counts as 0, and pop_free accepts it. Only certificates are
    // counted, so a file that loads with nothing but revocation lists gives 0.
    STACK_OF(X509)* certificates = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(context.get()));
    const int count = certificates != nullptr ? sk_X509_num(certificates) : 0;
    sk_X509_pop_free(certificates, X509_free);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace

std::string download_runtime_probe(const core::Environment& environment) {
    const core::http::TransferLibrary library = core::http::transfer_library();
    const std::string name = library.name + " " + library.version + (library.tls.empty() ? "" : " (" + library.tls + ")");
    std::optional<std::string> roots = core::http::trusted_roots_file(environment);
    if (!roots) roots = library.builtin_ca_file;
    if (!roots) throw SelfTestError("CA bundle is missing: SSL_CERT_FILE is not set and " + name + " names no CA file");
    const fs::path file(*roots);
    std::error_code ec;
    // The error_code form does not throw: a path that is absent or cannot be examined fails
    // exists() and is reported as missing. Links are followed, so a link to a regular file passes.
    const fs::file_status status = fs::status(file, ec);
    if (!fs::exists(status)) throw SelfTestError("CA bundle is missing: " + file.string());
    if (!fs::is_regular_file(status)) throw SelfTestError("CA bundle is not a file: " + file.string());
    if (certificates_loaded(file) == 0) throw SelfTestError("CA bundle holds no certificate: " + file.string());
    return name + ", CA bundle=" + file.string();
}

std::string cloud_auth_probe(const CloudAuthInputs& inputs) {
    std::optional<cloud::CloudConfig> config;
    // Outside a packaged build config stays empty: the store is then built with the default issuer
    // and client id, and the detail ends after the store's type.
    if (inputs.frozen) {
        config = cloud::CloudConfig::from_environment(
            cloud::CloudConfigInputs{.frozen = true, .bundled_file = inputs.bundled_file, .environment = inputs.environment});
    }
    credentials::CredentialStore& platform =
        inputs.platform_store != nullptr ? *inputs.platform_store : credentials::default_credential_store();
    // Built as the sign-in builds it; asked only for its type, which touches no entry.
    const cloud::SecureCredentialStore store(config ? config->oidc_issuer : cloud::DEFAULT_OIDC_ISSUER,
                                             config ? config->oidc_client_id : cloud::DEFAULT_OIDC_CLIENT_ID, platform);
    std::string detail = cloud::token_verifier_description() + ", credential_store=" + store.backend_name();
    if (config) {
        detail += ", cloud_api=" + config->api_base_url + ", oidc_issuer=" + config->oidc_issuer +
                  ", oidc_client_id=" + config->oidc_client_id;
    }
    return detail;
}

std::optional<nlohmann::ordered_json> report_cloud_config(bool frozen, const fs::path& bundled_file) {
    if (!frozen) return std::nullopt;
    std::optional<cloud::CloudConfig> config;
    try {
        config = cloud::load_bundled_cloud_config(bundled_file, true);
    } catch (const cloud::CloudConfigError&) {
        return std::nullopt;  // the cloud check names the refusal
    }
    if (!config) return std::nullopt;
    nlohmann::ordered_json out;
    out["schema_version"] = 1;
    out["api_base_url"] = config->api_base_url;
    out["oidc_issuer"] = config->oidc_issuer;
    out["oidc_client_id"] = config->oidc_client_id;
    return out;
}

}  // namespace tindrel::selftest::internal
