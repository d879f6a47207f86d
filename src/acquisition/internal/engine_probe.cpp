// One route probe: how fast the first bytes of a model file arrive over a route.

#include <algorithm>
#include <chrono>
#include <string>

#include "acquisition/download_engine.h"
#include "core/http/http_client.h"

namespace tindrel::acquisition {

namespace {

// Thrown from the body handler once enough bytes have arrived, to end the transfer early.
struct ProbeHasEnough {};

}  // namespace

RouteProbeResult probe_network_route(const std::string& route, const std::string& url,
                                     const std::optional<std::string>& token) {
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::max(0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    };
    core::http::HttpRequest request;
    request.url = url;
    request.headers = {{"Range", "bytes=0-" + std::to_string(ROUTE_PROBE_BYTES - 1)}};
    request.bearer_token = token;
    request.proxy = route == ROUTE_PROXY ? core::http::ProxyMode::environment : core::http::ProxyMode::direct;
    request.timeouts = {.connect = std::chrono::seconds(10), .read = std::chrono::seconds(15)};
    std::int64_t received = 0;
    try {
        const core::http::HttpClient client;
        client.stream(
            request,
            [](const core::http::HttpResponse& head) {
                core::http::raise_for_status(head);
                return true;
            },
            [&](std::string_view piece) {
                received += static_cast<std::int64_t>(piece.size());
                if (received >= ROUTE_PROBE_BYTES) throw ProbeHasEnough{};
            });
    } catch (const ProbeHasEnough&) {
    } catch (const std::exception& error) {
        return {.route = route, .bytes_downloaded = 0, .elapsed_seconds = elapsed(),
                .error = core::http::mask_url_credentials(error.what())};
    }
    return {.route = route, .bytes_downloaded = received, .elapsed_seconds = elapsed(), .error = std::nullopt};
}

}  // namespace tindrel::acquisition
