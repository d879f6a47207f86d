/*
 * Joins an endpoint with a percent-encoded repository, revision and path into a file URL, working
 * on bytes rather than characters. The endpoint is copied as it is and followed by a slash, so
 * callers pass it without a trailing one.
 */
#include "acquisition/internal/url_encoding.h"

namespace tindrel::acquisition::internal {

namespace {

bool is_unreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '.' || byte == '-' || byte == '~';
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F would be negative and index outside HEX after
        // the shift. A space, 0x20, gives the digits 2 and 0: "%20".
        const auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte) || keep.find(c) != std::string_view::npos) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(HEX[byte >> 4]);
            encoded.push_back(HEX[byte & 0x0F]);
        }
    }
    return encoded;
}

std::string_view strip_slashes(std::string_view text) {
    const auto first = text.find_first_not_of('/');
    // Empty or all-slash text stops here, since substr() throws for a start of npos.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of('/');
    return text.substr(first, last - first + 1);
}

std::string hub_resolve_url(std::string_view endpoint, std::string_view repo_id, std::string_view revision,
                            std::string_view repo_path) {
    std::string url(endpoint);
    url += '/';
    url += percent_encode(strip_slashes(repo_id), "/");
    url += "/resolve/";
    url += percent_encode(revision);
    url += '/';
    url += percent_encode(strip_slashes(repo_path), "/");
    return url;
}

}  // namespace tindrel::acquisition::internal
