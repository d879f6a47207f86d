#include "core/http/url.h"

#include <curl/curl.h>

#include <memory>

#include "core/http/internal/url_origin.h"
#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::core::http {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

bool is_scheme_char(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool has_blank_or_control(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return true;
    }
    return false;
}

bool all_digits(std::string_view text) {
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Host and port of an authority without its user information.
bool split_host_port(std::string_view host_port, UrlParts& parts) {
    std::string_view host = host_port;
    std::optional<std::string_view> port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty() || host == "[]") return false;
    if (port && !port->empty()) {
        if (!all_digits(*port) || port->size() > 5) return false;
        const auto number = parse_whole_number(*port);
        if (!number || *number > 65535) return false;
        parts.port = std::string(*port);
    }
    parts.host = std::string(host);
    return true;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
    if (url.empty() || has_blank_or_control(url)) return std::nullopt;
    // scheme ":" "//" authority path [ "?" query ] [ "#" fragment ]  (RFC 3986, appendix B)
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_scheme_char(url[i], i == 0)) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);

    UrlParts parts;
    parts.scheme = ascii_lower(url.substr(0, colon));
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    parts.authority = std::string(authority);
    std::string_view host_port = authority;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.user_info = std::string(authority.substr(0, at));
        host_port = authority.substr(at + 1);
    }
    if (!split_host_port(host_port, parts)) return std::nullopt;

    // libcurl must see the same host and port, or a check made here would hold for another peer
    // than the one the request reaches.
    const auto origin = internal::url_origin(url);
    if (!origin || origin->scheme != parts.scheme || origin->host != ascii_lower(parts.host))
        return std::nullopt;
    if (parts.port && !parts.port->empty() && origin->port != parse_whole_number(*parts.port))
        return std::nullopt;
    return parts;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    const std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string base_text(base);
    const std::string reference_text(reference);
    if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, reference_text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* value = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &value, 0) != CURLUE_OK || value == nullptr)
        return std::nullopt;
    std::string resolved(value);
    curl_free(value);
    return resolved;
}

}  // namespace tindrel::core::http
