#pragma once

// Where the cloud service and its OpenID Connect provider are, and how long a call may take. A
// packaged build takes the production endpoints from the shipped "cloud-config.json"; a run from
// source falls back to development services on the loopback interface. Every refusal is a
// CloudConfigError; the window then runs without cloud features.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/environment.h"

namespace tindrel::cloud {

inline constexpr const char* DEFAULT_CLOUD_API_BASE_URL = "http://127.0.0.1:8000";
inline constexpr const char* DEFAULT_OIDC_ISSUER = "http://localhost:8080/realms/tindrel";
inline constexpr const char* DEFAULT_OIDC_CLIENT_ID = "tindrel-desktop";
inline constexpr double DEFAULT_CLOUD_TIMEOUT_SECONDS = 30.0;
inline constexpr double DEFAULT_CLOUD_SUMMARY_TIMEOUT_SECONDS = 180.0;
inline constexpr double MAX_CLOUD_TIMEOUT_SECONDS = 300.0;
inline constexpr double MAX_CLOUD_SUMMARY_TIMEOUT_SECONDS = 900.0;
inline constexpr const char* BUNDLED_CLOUD_CONFIG_FILENAME = "cloud-config.json";
inline constexpr const char* FROZEN_OVERRIDE_FLAG = "TINDREL_ALLOW_FROZEN_CLOUD_CONFIG_OVERRIDE";
inline constexpr const char* INSECURE_HTTP_FLAG = "TINDREL_ALLOW_INSECURE_CLOUD_HTTP";
inline constexpr const char* API_BASE_URL_VARIABLE = "TINDREL_API_BASE_URL";
inline constexpr const char* OIDC_ISSUER_VARIABLE = "TINDREL_OIDC_ISSUER";
inline constexpr const char* OIDC_CLIENT_ID_VARIABLE = "TINDREL_OIDC_CLIENT_ID";
inline constexpr const char* CLOUD_TIMEOUT_VARIABLE = "TINDREL_CLOUD_TIMEOUT_SECONDS";
inline constexpr const char* CLOUD_SUMMARY_TIMEOUT_VARIABLE = "TINDREL_CLOUD_SUMMARY_TIMEOUT_SECONDS";
inline constexpr const char* DEPLOYMENT_ENVIRONMENT_KEYS[] = {API_BASE_URL_VARIABLE, OIDC_ISSUER_VARIABLE,
                                                              OIDC_CLIENT_ID_VARIABLE};

// A refused cloud configuration: an invalid-argument error with one English message.
class CloudConfigError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// What the configuration is read from, so the rules of a packaged build can be tried in a run
// from source.
struct CloudConfigInputs {
    bool frozen = false;
    std::filesystem::path bundled_file{};            // the shipped "cloud-config.json"
    const core::Environment* environment = nullptr;  // the process environment when absent

    // This program's: is_frozen(), resource_path("cloud-config.json"), the process environment.
    static CloudConfigInputs of_this_program();
};

struct CloudConfig {
    std::string api_base_url = DEFAULT_CLOUD_API_BASE_URL;
    std::string oidc_issuer = DEFAULT_OIDC_ISSUER;
    std::string oidc_client_id = DEFAULT_OIDC_CLIENT_ID;
    double timeout_seconds = DEFAULT_CLOUD_TIMEOUT_SECONDS;
    double summary_timeout_seconds = DEFAULT_CLOUD_SUMMARY_TIMEOUT_SECONDS;
    bool allow_insecure_http = false;

    // The shipped file (read first: a packaged build without it refuses whatever else is set),
    // then the environment's overrides, validated.
    static CloudConfig from_environment();
    static CloudConfig from_environment(const CloudConfigInputs& inputs);

    // A validated copy: the client id trimmed, the URLs cleaned, the time-outs in range.
    CloudConfig normalized() const;
    CloudConfig normalized(bool frozen) const;

    bool operator==(const CloudConfig&) const = default;
};

// The shipped configuration: absent in a run from source without the file; refused with a
// CloudConfigError when it is missing from a packaged build, unreadable, of another schema, or
// names an endpoint that is not a production HTTPS one.
std::optional<CloudConfig> load_bundled_cloud_config();
std::optional<CloudConfig> load_bundled_cloud_config(const std::filesystem::path& file, bool frozen);

// False when the URL's host is a loopback host (below), else true: the HTTP clients of the
// cloud use the environment's proxy settings only when this holds for their service URL.
bool trust_environment_proxy_for_url(std::string_view url);

// "localhost" exactly (any case), or an IPv4 address of 127.0.0.0/8 or the IPv6 address ::1
// (brackets allowed). Unlike the HTTP client's rule, no other name counts, not even
// "x.localhost".
bool is_cloud_loopback_host(std::string_view host);

// The trimmed URL without trailing "/": scheme, authority and path. Refuses with
// "The {label} URL is invalid" (not http or https, no host, a user name or password, a query or a
// fragment) or "The {label} URL must use HTTPS" (plain http to a host that is not loopback while
// insecure HTTP is not allowed).
std::string validated_service_url(std::string_view value, std::string_view label, bool allow_insecure_http);

// On when the value, trimmed and in any case, is "1", "on", "yes" or "true".
bool environment_flag(const core::Environment& environment, std::string_view name);

// The number when it is finite, above 0 and at most `maximum`; otherwise the default (a value
// above the maximum is not clamped: 301 gives the default, not 300).
double positive_float(double value, double default_value, double maximum);
double positive_float(const std::optional<std::string>& text, double default_value, double maximum);

}  // namespace tindrel::cloud
