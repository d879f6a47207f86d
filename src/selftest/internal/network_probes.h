#pragma once

// The checks of the download and sign-in stacks: the trusted roots the TLS stack uses, and the
// cloud sign-in's parts with the shipped configuration.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "credentials/credential_store.h"

namespace tindrel::selftest::internal {

// "model_download_runtime": the roots file the downloads trust (SSL_CERT_FILE when set, else the
// transfer library's built-in file) exists and loads into a TLS context with at least one
// certificate. "libcurl <version> (<TLS backend>), CA bundle=<path>".
std::string download_runtime_probe(const core::Environment& environment);

struct CloudAuthInputs {
    bool frozen = false;
    std::filesystem::path bundled_file{};  // the shipped "cloud-config.json"
    const core::Environment* environment = nullptr;
    credentials::CredentialStore* platform_store = nullptr;  // the platform's when absent
};

// "cloud_auth_runtime": the token verifier's and the cryptography library's versions and the
// credential store's type; a packaged build also builds its cloud configuration (refusing a
// missing or bad shipped file) and names its three endpoints. No secret is loaded, saved or
// deleted: asking a platform store may prompt or wait for an unlock.
std::string cloud_auth_probe(const CloudAuthInputs& inputs);

// The report's "cloud_config" of a packaged build: "schema_version" 1 and the shipped file's three
// public fields, validated; absent when the file is missing or refused (and always outside a
// packaged build). Nothing else of the file ever reaches the report.
std::optional<nlohmann::ordered_json> report_cloud_config(bool frozen, const std::filesystem::path& bundled_file);

}  // namespace tindrel::selftest::internal
