/*
 * Streams one HTTP answer into memory and stops at the caller's bound, whether the announced
 * length or the received bytes exceed it; the caller then gets a too_large answer with an empty
 * body instead of an exception.
 */
#include "cloud/internal/bounded_exchange.h"

#include "core/numbers.h"

namespace tindrel::cloud::internal {

namespace {

struct TooLarge {};

}  // namespace

BoundedAnswer bounded_exchange(const core::http::HttpClient& client, core::http::HttpRequest request,
                               std::size_t max_body_bytes) {
    request.follow_redirects = false;
    BoundedAnswer answer;
    try {
        const core::http::HttpResponse head = client.stream(
            request,
            [&](const core::http::HttpResponse& response) {
                // Stored before the length check, so an answer cut off by TooLarge still carries
                // its status.
                answer.status = response.status;
                const auto length = response.header("content-length");
                const auto announced = length ? core::parse_whole_number(*length) : std::nullopt;
                if (announced && *announced > 0 &&
                    static_cast<unsigned long long>(*announced) > max_body_bytes)
                    throw TooLarge{};
                return true;
            },
            [&](std::string_view piece) {
                // The subtraction cannot wrap, since the body never outgrows the bound: with a
                // bound of 10 and 8 bytes held, 2 more fit and 3 throw.
                if (piece.size() > max_body_bytes - answer.body.size()) throw TooLarge{};
                answer.body.append(piece);
            });
        answer.status = head.status;
    } catch (const TooLarge&) {
        answer.body.clear();
        answer.too_large = true;
    }
    return answer;
}

}  // namespace tindrel::cloud::internal
