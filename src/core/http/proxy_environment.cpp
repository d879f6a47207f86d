#include <array>

#include "core/http/http_client.h"
#include "core/http/internal/url_origin.h"
#include "core/text.h"

namespace tindrel::core::http {

std::optional<std::string> environment_proxy_for(std::string_view url, const Environment& environment) {
    const auto origin = internal::url_origin(url);
    const std::string scheme = origin ? origin->scheme : std::string();
    // The scheme's own variable (lower case first, as libcurl and most tools read it), then ALL_PROXY.
    std::array<std::string, 4> names{"", "", "all_proxy", "ALL_PROXY"};
    if (scheme == "http" || scheme == "https") {
        names[0] = scheme + "_proxy";
        names[1] = scheme == "http" ? "HTTP_PROXY" : "HTTPS_PROXY";
    }
    for (const std::string& name : names) {
        if (name.empty()) continue;
        const auto value = environment.get(name);
        if (!value) continue;
        const std::string_view trimmed = strip_blanks(*value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

}  // namespace tindrel::core::http
