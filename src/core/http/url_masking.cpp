#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <regex>

#include "core/http/http_client.h"
#include "core/text.h"

namespace tindrel::core::http {

std::string mask_url_credentials(std::string_view text) {
    // User information runs to the last "@" before the host: a password may hold an unescaped "@",
    // and every byte of it is hidden. It holds no "/" and no white space.
    static const std::regex USER_INFO(R"(((?:https?|socks5h|socks[45]?)://)[^/\s]+@)", std::regex::icase);
    return std::regex_replace(std::string(text), USER_INFO, "$1***@");
}

std::string mask_proxy_credentials(std::string_view proxy) {
    // A value without a scheme is what libcurl reads as an HTTP proxy: its user information is
    // everything before the last "@" of the authority.
    if (proxy.find("://") == std::string_view::npos) {
        const std::size_t authority_end = proxy.find_first_of("/?#");
        const std::size_t at = proxy.substr(0, authority_end).rfind('@');
        if (at != std::string_view::npos) return "***" + std::string(proxy.substr(at));
        return std::string(proxy);
    }
    // Any scheme a proxy variable may name, whether or not mask_url_credentials knows it.
    static const std::regex USER_INFO(R"(^(\s*[A-Za-z][A-Za-z0-9+.-]*://)[^/?#]*@)");
    return std::regex_replace(std::string(proxy), USER_INFO, "$1***@", std::regex_constants::format_first_only);
}

std::string url_for_message(std::string_view url) {
    return mask_url_credentials(url.substr(0, url.find_first_of("?#")));
}

namespace {

bool is_loopback_ipv4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

// Four dotted decimal parts, the first 127 (inet_pton accepts no other spelling).
bool is_loopback_dotted(const std::string& name) {
    in_addr address{};
    return inet_pton(AF_INET, name.c_str(), &address) == 1 && is_loopback_ipv4(address);
}

// ::1 in any spelling, and ::ffff:127.x.y.z.
bool is_loopback_ipv6(const std::string& name) {
    in6_addr address{};
    if (inet_pton(AF_INET6, name.c_str(), &address) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
    in_addr mapped{};
    std::memcpy(&mapped, address.s6_addr + 12, sizeof mapped);
    return is_loopback_ipv4(mapped);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    std::string name = ascii_lower(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') return is_loopback_ipv6(name.substr(1, name.size() - 2));
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
    return is_loopback_dotted(name) || is_loopback_ipv6(name);
}

}  // namespace tindrel::core::http
