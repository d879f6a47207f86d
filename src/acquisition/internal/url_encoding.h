#pragma once

// Percent-encoding of the parts of hub URLs, shared by every piece that builds one, so the hub
// client and the ranged download address a file by the same URL.

#include <string>
#include <string_view>

namespace tindrel::acquisition::internal {

// Every byte percent-encoded ("%2F", upper-case digits) except the unreserved ones (letters,
// digits, "_", ".", "-", "~") and those listed in `keep`.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// The text without leading and trailing "/".
std::string_view strip_slashes(std::string_view text);

// endpoint/REPO/resolve/REVISION/PATH: the repository and the path without surrounding "/" and
// encoded keeping "/", the revision encoded whole (a "/" in a branch name becomes "%2F").
std::string hub_resolve_url(std::string_view endpoint, std::string_view repo_id, std::string_view revision,
                            std::string_view repo_path);

}  // namespace tindrel::acquisition::internal
