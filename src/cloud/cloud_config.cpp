/*
 * Builds the cloud configuration in layers and refuses it as a whole if a part breaks a rule. The
 * shipped JSON file is read and checked first, environment variables then replace single values,
 * and the merged result goes through the same normalization once more. Endpoints and the client id
 * end in an exception when they are bad, while a bad time-out quietly becomes its default. The
 * frozen flag travels through the whole path and decides whether a missing file, an override or
 * insecure HTTP is acceptable. The functions keep no state between calls, so each load reads the
 * file and the environment afresh.
 */
#include "cloud/cloud_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/http/url.h"
#include "core/json_bounded.h"
#include "core/numbers.h"
#include "core/resources.h"
#include "core/text.h"

namespace tindrel::cloud {

namespace fs = std::filesystem;

namespace {

// Counted in code points, not bytes, so a non-ASCII id may take more than 255 bytes.
constexpr std::size_t MAX_CLIENT_ID_CHARACTERS = 255;
// A file of exactly 1,048,576 bytes is still read; one byte more is refused.
constexpr std::uintmax_t MAX_BUNDLED_FILE_BYTES = 1024 * 1024;

std::string trimmed(std::string_view text) {
    return std::string(core::strip_blanks(text));
}

bool is_blank(const std::optional<std::string>& value) {
    return !value || core::strip_blanks(*value).empty();
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Stricter than validated_service_url: a loopback host is refused even with https, and so is the
// reserved top-level name "invalid". "api.invalid" fails, while "invalid.example" passes. A URL
// that cannot be split fails as well.
void require_production_endpoint(const std::string& url, std::string_view label) {
    const auto parts = core::http::split_url(url);
    const std::string host = parts ? core::ascii_lower(parts->host) : std::string();
    const bool production = parts && parts->scheme == "https" && !is_cloud_loopback_host(host) &&
                            host != "invalid" && !host.ends_with(".invalid");
    if (!production) {
        throw CloudConfigError("The bundled " + std::string(label) +
                               " URL is not a production HTTPS endpoint");
    }
}

// The size is checked before anything is read, so an oversized file is never loaded into memory.
// An empty file gives an empty string rather than nothing, which leaves the verdict to the JSON
// parser.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > MAX_BUNDLED_FILE_BYTES) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

CloudConfigInputs CloudConfigInputs::of_this_program() {
    return CloudConfigInputs{.frozen = core::is_frozen(),
                             .bundled_file = core::resource_path({BUNDLED_CLOUD_CONFIG_FILENAME}),
                             .environment = &core::process_environment()};
}

bool is_cloud_loopback_host(std::string_view host) {
    std::string name = core::ascii_lower(core::strip_blanks(host));
    // inet_pton does not accept brackets, so "[::1]" must become "::1" first. The size test also
    // keeps front() and back() away from an empty string.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool trust_environment_proxy_for_url(std::string_view url) {
    const auto parts = core::http::split_url(core::strip_blanks(url));
    // A URL that cannot be split also gives true.
    return !(parts && is_cloud_loopback_host(parts->host));
}

std::string validated_service_url(std::string_view value, std::string_view label, bool allow_insecure_http) {
    const std::string text = without_trailing_slashes(trimmed(value));
    const std::string invalid = "The " + std::string(label) + " URL is invalid";
    const auto parts = core::http::split_url(text);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->user_info ||
        (parts->query && !parts->query->empty()) || (parts->fragment && !parts->fragment->empty())) {
        throw CloudConfigError(invalid);
    }
    if (parts->scheme != "https" && !allow_insecure_http && !is_cloud_loopback_host(parts->host)) {
        throw CloudConfigError("The " + std::string(label) + " URL must use HTTPS");
    }
    return parts->scheme + "://" + parts->authority + without_trailing_slashes(parts->path);
}

bool environment_flag(const core::Environment& environment, std::string_view name) {
    const auto value = environment.get(name);
    if (!value) return false;
    const std::string flag = core::ascii_lower(core::strip_blanks(*value));
    return flag == "1" || flag == "on" || flag == "yes" || flag == "true";
}

double positive_float(double value, double default_value, double maximum) {
    // The finite test is needed for NaN, which would slip through both comparisons since each is
    // false for it.
    if (!std::isfinite(value) || value <= 0.0 || value > maximum) return default_value;
    return value;
}

double positive_float(const std::optional<std::string>& text, double default_value, double maximum) {
    if (!text) return default_value;
    const auto value = core::parse_decimal_number(*text);
    return value ? positive_float(*value, default_value, maximum) : default_value;
}

CloudConfig CloudConfig::normalized() const {
    return normalized(core::is_frozen());
}

CloudConfig CloudConfig::normalized(bool frozen) const {
    CloudConfig copy = *this;
    copy.oidc_client_id = trimmed(oidc_client_id);
    if (copy.oidc_client_id.empty() ||
        core::code_point_count(copy.oidc_client_id) > MAX_CLIENT_ID_CHARACTERS) {
        throw CloudConfigError("The OIDC client ID is invalid");
    }
    // Checked before the URLs, so in a frozen build the validation below always runs with insecure
    // HTTP off.
    if (frozen && allow_insecure_http)
        throw CloudConfigError("A frozen release cannot enable insecure cloud HTTP");
    copy.timeout_seconds =
        positive_float(timeout_seconds, DEFAULT_CLOUD_TIMEOUT_SECONDS, MAX_CLOUD_TIMEOUT_SECONDS);
    copy.summary_timeout_seconds = positive_float(
        summary_timeout_seconds, DEFAULT_CLOUD_SUMMARY_TIMEOUT_SECONDS, MAX_CLOUD_SUMMARY_TIMEOUT_SECONDS);
    copy.api_base_url = validated_service_url(api_base_url, "cloud API", allow_insecure_http);
    copy.oidc_issuer = validated_service_url(oidc_issuer, "OIDC issuer", allow_insecure_http);
    return copy;
}

std::optional<CloudConfig> load_bundled_cloud_config() {
    const CloudConfigInputs inputs = CloudConfigInputs::of_this_program();
    return load_bundled_cloud_config(inputs.bundled_file, inputs.frozen);
}

std::optional<CloudConfig> load_bundled_cloud_config(const fs::path& file, bool frozen) {
    std::error_code error;
    // With the error code overload a failed lookup does not throw; it counts as a missing file.
    if (!fs::is_regular_file(file, error)) {
        if (frozen) {
            throw CloudConfigError(
                "This release has no bundled cloud configuration; online sign-in and processing are "
                "unavailable");
        }
        return std::nullopt;
    }
    // From here on the file exists, so a defect in it is an error even in a run from source; there
    // is no falling back to the defaults.
    const auto text = read_small_file(file);
    const auto document = text ? core::parse_json_bounded(*text) : std::nullopt;
    if (!document) throw CloudConfigError("The bundled cloud configuration is invalid");
    const auto schema = document->is_object() ? document->find("schema_version") : document->end();
    // Both 1 and 1.0 are accepted; the string "1" and true are not numbers and are refused.
    if (!document->is_object() || schema == document->end() || !schema->is_number() ||
        schema->get<double>() != 1.0) {
        throw CloudConfigError("The bundled cloud configuration schema is unsupported");
    }
    std::string values[3];
    const char* keys[] = {"api_base_url", "oidc_issuer", "oidc_client_id"};
    for (int i = 0; i < 3; ++i) {
        const auto entry = document->find(keys[i]);
        if (entry == document->end() || !entry->is_string() ||
            core::strip_blanks(entry->get_ref<const std::string&>()).empty()) {
            throw CloudConfigError("The bundled cloud configuration has no valid " + std::string(keys[i]));
        }
        values[i] = trimmed(entry->get_ref<const std::string&>());
    }
    // Only these three values come from the file. The time-outs and allow_insecure_http keep their
    // defaults, so a shipped file cannot switch on insecure HTTP.
    const CloudConfig config =
        CloudConfig{.api_base_url = values[0], .oidc_issuer = values[1], .oidc_client_id = values[2]}
            .normalized(frozen);
    require_production_endpoint(config.api_base_url, "cloud API");
    require_production_endpoint(config.oidc_issuer, "OIDC issuer");
    return config;
}

CloudConfig CloudConfig::from_environment() {
    return from_environment(CloudConfigInputs::of_this_program());
}

CloudConfig CloudConfig::from_environment(const CloudConfigInputs& inputs) {
    const core::Environment& environment =
        inputs.environment != nullptr ? *inputs.environment : core::process_environment();
    const std::optional<CloudConfig> bundled = load_bundled_cloud_config(inputs.bundled_file, inputs.frozen);
    bool endpoint_override = false;
    // A blank variable does not count as an override here. The time-out variables are not among
    // these keys, so a frozen build accepts them without the flag.
    for (const char* key : DEPLOYMENT_ENVIRONMENT_KEYS)
        endpoint_override = endpoint_override || !is_blank(environment.get(key));
    if (inputs.frozen && endpoint_override && !environment_flag(environment, FROZEN_OVERRIDE_FLAG)) {
        throw CloudConfigError(
            std::string("This signed release does not allow cloud endpoint overrides; set ") +
            FROZEN_OVERRIDE_FLAG + "=1 only for controlled diagnostics");
    }
    // The development defaults are used only in a run from source, since a frozen build without
    // the file has already thrown.
    const CloudConfig base = bundled.value_or(CloudConfig{});
    // A variable that is present replaces the shipped value even when empty, and then fails.
    const auto endpoint = [&](const char* key, const std::string& fallback) {
        return environment.get(key).value_or(fallback);
    };
    // For the time-outs, "45" gives 45 seconds, whereas "0", "301" or unreadable text gives 30 for
    // the ordinary one. In a frozen build the insecure HTTP variable is ignored instead of making
    // normalization throw.
    CloudConfig config{
        .api_base_url = endpoint(API_BASE_URL_VARIABLE, base.api_base_url),
        .oidc_issuer = endpoint(OIDC_ISSUER_VARIABLE, base.oidc_issuer),
        .oidc_client_id = endpoint(OIDC_CLIENT_ID_VARIABLE, base.oidc_client_id),
        .timeout_seconds = positive_float(environment.get(CLOUD_TIMEOUT_VARIABLE),
                                          DEFAULT_CLOUD_TIMEOUT_SECONDS, MAX_CLOUD_TIMEOUT_SECONDS),
        .summary_timeout_seconds =
            positive_float(environment.get(CLOUD_SUMMARY_TIMEOUT_VARIABLE),
                           DEFAULT_CLOUD_SUMMARY_TIMEOUT_SECONDS, MAX_CLOUD_SUMMARY_TIMEOUT_SECONDS),
        .allow_insecure_http = !inputs.frozen && environment_flag(environment, INSECURE_HTTP_FLAG),
    };
    // Overrides are held to these rules but not to the production check, which covers the shipped
    // values alone; that lets a run from source point at a loopback service.
    return config.normalized(inputs.frozen);
}

}  // namespace tindrel::cloud
