/*
 * Fetches the complete file listing of a repository revision, page by page. list_files reads each
 * page through HubConnection::fetch_json, collects path, size and SHA-256 of the file entries, and
 * asks next_page_link for the following page until there is none. Before a page link is followed,
 * origin_of is used to confirm that it stays on the endpoint's origin, and the set of visited URLs
 * stops a listing that loops. One bad page or file name fails the whole listing, so callers never
 * get a partial one.
 */
#include "acquisition/internal/hub_listing.h"

#include <set>

#include "acquisition/internal/url_encoding.h"
#include "core/digest.h"
#include "core/text.h"

namespace tindrel::acquisition::internal {

namespace {

// Two URLs share an origin when all three parts are equal, which is why origin_of has to bring
// them to one form first.
struct Origin {
    std::string scheme{};
    std::string host{};
    std::string port{};

    bool operator==(const Origin&) const = default;
};

// scheme://host:port of an absolute URL (names lower-cased, the scheme's default port filled in);
// absent when the text is not one.
std::optional<Origin> origin_of(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Origin origin{.scheme = core::ascii_lower(url.substr(0, colon))};
    std::string_view authority = url.substr(colon + 3);
    // The authority ends at the first slash, question mark or hash; without one, npos makes substr
    // keep everything.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // User and password are dropped up to the last @, so the host is what follows even if the
    // password holds an @ too.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    // An IPv6 host has colons of its own, so the port is looked for only after the closing
    // bracket: [::1]:8080 gives host [::1] and port 8080.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
        authority = authority.substr(0, close + 1);
    } else if (const std::size_t separator = authority.find(':'); separator != std::string_view::npos) {
        port = authority.substr(separator + 1);
        authority = authority.substr(0, separator);
    }
    if (authority.empty()) return std::nullopt;
    origin.host = core::ascii_lower(authority);
    // Filling in the default makes an https URL without a port equal to one that names 443. For
    // schemes other than http and https a missing port stays empty.
    origin.port = !port.empty() ? std::string(port) : origin.scheme == "https" ? "443" : origin.scheme == "http" ? "80" : "";
    return origin;
}

// The target of the rel="next" entry of the response's Link headers, when there is one.
std::optional<std::string> next_page_link(const core::http::HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
        // The comparison is exact, so it relies on header names being stored in lower case.
        if (name != "link") continue;
        std::string_view rest = value;
        while (true) {
            const std::size_t open = rest.find('<');
            if (open == std::string_view::npos) break;
            const std::size_t close = rest.find('>', open);
            if (close == std::string_view::npos) break;
            const std::string_view target = rest.substr(open + 1, close - open - 1);
            // The entry is cut off before its parameters are examined, so that the continue below
            // moves on to the next entry instead of reading this one again.
            rest.remove_prefix(close + 1);
            // The parameters run up to the next entry.
            const std::string parameters = core::ascii_lower(rest.substr(0, rest.find('<')));
            std::size_t rel = parameters.find("rel=");
            if (rel == std::string::npos) continue;
            std::string_view relations = std::string_view(parameters).substr(rel + 4);
            if (relations.starts_with('"')) {
                relations.remove_prefix(1);
                relations = relations.substr(0, relations.find('"'));
            } else {
                relations = relations.substr(0, relations.find_first_of(";, "));
            }
            std::size_t start = 0;
            // One rel may hold several names separated by spaces, as in "last next", so each is
            // compared whole; a name that merely contains "next" does not count.
            while (start < relations.size()) {
                const std::size_t space = relations.find(' ', start);
                if (relations.substr(start, space - start) == "next") return std::string(core::strip_blanks(target));
                if (space == std::string_view::npos) break;
                start = space + 1;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<ListedFile> list_files(const HubConnection& connection, const std::string& repo_id,
                                   const std::string& revision) {
    const HubSubject subject{.repo_id = repo_id, .description = "the file listing of " + repo_id + " at " + revision};
    // Stays absent when the endpoint is not an absolute URL; the first page can still be
    // requested, but no next page is followed then.
    const auto endpoint_origin = origin_of(connection.endpoint);
    std::string url = connection.endpoint + "/api/models/" + percent_encode(strip_slashes(repo_id), "/") + "/tree/" +
                      percent_encode(revision) + "?recursive=true";
    std::set<std::string> visited;
    std::vector<ListedFile> files;
    while (true) {
        visited.insert(url);
        const auto [response, entries] = connection.fetch_json(subject, url);
        if (!entries.is_array()) {
            throw HubError("the hub sent " + subject.description + " in an unexpected form: " + url_for_message(url));
        }
        for (const auto& entry : entries) {
            if (!entry.is_object()) continue;
            const auto type = entry.find("type");
            // Folders and entries without a usable type are skipped; the recursive listing names
            // the files inside folders by their full paths.
            if (type == entry.end() || !type->is_string() || type->get<std::string>() != "file") continue;
            const auto path = entry.find("path");
            if (path == entry.end() || !path->is_string()) {
                throw HubError("the hub listed a file without a name in " + subject.description);
            }
            const std::string name = path->get<std::string>();
            try {
                // Called only for its check, and the resulting path is dropped. A name that would
                // leave its folder is refused here, before any caller builds a path from it; the
                // catch adds which listing it came from.
                repo_path_inside("/listing", name);
            } catch (const UnsafeRepoPathError& error) {
                throw UnsafeRepoPathError(std::string(error.what()) + " (" + subject.description + ")");
            }
            // The size is optional: an entry without an integer size is still listed, only with
            // the size unknown.
            std::optional<std::int64_t> size;
            if (const auto listed = entry.find("size"); listed != entry.end() && listed->is_number_integer()) {
                size = listed->get<std::int64_t>();
            }
            std::optional<std::string> sha256;
            if (const auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
                // Either key may hold the digest, and sha256 is tried first. A value that is not a
                // SHA-256 in hex is passed over, and the accepted one is lower-cased so that later
                // comparisons need not care about case.
                for (const char* key : {"sha256", "oid"}) {
                    const auto digest = lfs->find(key);
                    if (digest != lfs->end() && digest->is_string() && core::is_sha256_hex(digest->get<std::string>())) {
                        sha256 = core::ascii_lower(digest->get<std::string>());
                        break;
                    }
                }
            }
            files.push_back({.path = name, .size = size, .sha256 = sha256});
        }
        auto next = next_page_link(response);
        if (!next) break;
        // A link starting with // names a host of its own, so it is not completed here; it has no
        // scheme, and the origin check below rejects it.
        if (next->starts_with('/') && !next->starts_with("//") && endpoint_origin) {
            // A link without scheme and host is on the endpoint's origin.
            const std::size_t path_start = connection.endpoint.find('/', connection.endpoint.find("://") + 3);
            *next = connection.endpoint.substr(0, path_start) + *next;
        }
        const auto next_origin = origin_of(*next);
        // The next request would carry the token again, so the scheme, host and port must all
        // match the endpoint's. A relative link that does not start with a slash has no origin and
        // fails here too.
        if (!next_origin || !endpoint_origin || *next_origin != *endpoint_origin) {
            throw HubError("the hub pointed the next page of " + subject.description + " to another place (" +
                           url_for_message(*next) + "); it is not followed off " + url_for_message(connection.endpoint));
        }
        // Without this check, pages that point back to each other would keep the loop running and
        // the file list growing forever.
        if (visited.contains(*next)) {
            throw HubError("the hub sent the same page of " + subject.description + " twice (" +
                           url_for_message(*next) + ")");
        }
        url = std::move(*next);
    }
    return files;
}

}  // namespace tindrel::acquisition::internal
