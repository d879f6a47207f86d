#pragma once

// One HTTP exchange whose answer is read into memory up to a bound: a peer that sends more gets
// its transfer cut there, and the caller treats the answer as unreadable.

#include <cstddef>
#include <string>

#include "core/http/http_client.h"

namespace tindrel::cloud::internal {

inline constexpr std::size_t IDENTITY_BODY_LIMIT = 1024 * 1024;
inline constexpr std::size_t API_BODY_LIMIT = 16 * 1024 * 1024;

struct BoundedAnswer {
    long status = 0;
    std::string body{};
    bool too_large = false;  // the body went beyond the bound and was cut off
};

// Runs the request (redirects never followed). Transport failures raise core::http::HttpError;
// what check_cancelled throws leaves as thrown.
BoundedAnswer bounded_exchange(const core::http::HttpClient& client, core::http::HttpRequest request,
                               std::size_t max_body_bytes);

}  // namespace tindrel::cloud::internal
