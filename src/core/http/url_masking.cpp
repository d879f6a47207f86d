#include <regex>

#include "core/http/http_client.h"
#include "core/text.h"

namespace tindrel::core::http {

std::string mask_url_credentials(std::string_view text) {
    // User information holds no "/", no "@" before the host and no white space.
    static const std::regex USER_INFO(R"(((?:https?|socks5h|socks[45]?)://)[^/@\s]+@)", std::regex::icase);
    return std::regex_replace(std::string(text), USER_INFO, "$1***@");
}

bool is_loopback_host(std::string_view host) {
    std::string name = ascii_lower(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
    if (name == "::1" || name == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8 in dotted form: four decimal parts of at most three digits, the first 127.
    int parts = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = name.find('.', start);
        const std::string part = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        if (std::stoi(part) > 255) return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace tindrel::core::http
