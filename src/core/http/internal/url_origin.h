#pragma once

// The origin of a URL (scheme, host, port), the unit a bearer token is bound to.

#include <optional>
#include <string>
#include <string_view>

namespace tindrel::core::http::internal {

struct UrlOrigin {
    std::string scheme;  // lower-cased
    std::string host;    // lower-cased; an IPv6 address in brackets
    long port = 0;       // the scheme's default when the URL names none

    bool operator==(const UrlOrigin&) const = default;
};

// Absent for a text that is not an absolute URL with a host.
std::optional<UrlOrigin> url_origin(std::string_view url);

}  // namespace tindrel::core::http::internal
