#include "core/http/internal/url_origin.h"

#include <curl/curl.h>

#include <memory>

#include "core/http/http_client.h"
#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::core::http {

namespace internal {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
    const std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    // Any scheme parses, so that an ftp:// or file:// URL is refused by the caller, not mistaken here.
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    const auto host = url_part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    UrlOrigin origin{.scheme = ascii_lower(*scheme), .host = ascii_lower(*host)};
    const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const auto number = port ? parse_whole_number(*port) : std::nullopt;
    if (number) origin.port = static_cast<long>(*number);
    return origin;
}

}  // namespace internal

bool may_send_token(std::string_view url) {
    const auto origin = internal::url_origin(url);
    if (!origin) return false;
    return origin->scheme == "https" || (origin->scheme == "http" && is_loopback_host(origin->host));
}

bool may_send_token_through(std::string_view url, const std::optional<std::string>& proxy) {
    if (!proxy) return true;
    const auto origin = internal::url_origin(url);
    if (!origin) return false;
    if (origin->scheme == "https") return true;
    // A proxy value without a scheme is an HTTP proxy, as libcurl reads it.
    const std::string proxy_url = proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy;
    const auto proxy_origin = internal::url_origin(proxy_url);
    return proxy_origin && is_loopback_host(proxy_origin->host);
}

}  // namespace tindrel::core::http
