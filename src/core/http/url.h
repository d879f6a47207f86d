#pragma once

// URLs as the program checks and builds them: split into their parts (RFC 3986), relative
// references resolved against a base, and form encoding (application/x-www-form-urlencoded).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tindrel::core::http {

// An absolute URL with an authority ("scheme://authority/path?query#fragment").
struct UrlParts {
    std::string scheme;                      // lower-cased
    std::string authority;                   // as written (user information included)
    std::optional<std::string> user_info{};  // before the last "@" of the authority
    std::string host;                        // as written; an IPv6 address keeps its brackets
    std::optional<std::string> port{};       // the digits as written, when the authority names one
    std::string path;
    std::optional<std::string> query{};     // after "?" (present also when empty)
    std::optional<std::string> fragment{};  // after "#" (present also when empty)
};

// Absent for a text that is not an absolute URL with a host and a valid port, that holds white
// space or control characters, or that libcurl (which sends it) would take for another host or
// port than the text names: what is checked here is what goes out.
std::optional<UrlParts> split_url(std::string_view url);

// The reference resolved against the absolute base URL (RFC 3986, section 5), as libcurl makes
// it; absent when either cannot be parsed.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// "name=value&..." with every byte but ASCII letters, digits and "-._~" percent-encoded and
// blanks written as "+".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// The fields of a form-encoded text in their order: split at "&", each at its first "=" (a field
// without one has an empty value, an empty piece is no field), "+" read as a blank and percent escapes
// decoded (a malformed escape kept as it stands). Empty names and values are kept; bytes that are not UTF-8
// after decoding are replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_fields(std::string_view text);

}  // namespace tindrel::core::http
