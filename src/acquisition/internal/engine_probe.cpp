// One route probe: how fast the first bytes of a model file arrive over a route.

#include <algorithm>
#include <chrono>
#include <format>
#include <string>

#include "acquisition/download_engine.h"
#include "core/http/http_client.h"

namespace tindrel::acquisition {

namespace {

// Thrown from the body handler once enough bytes have arrived, to end the transfer early.
struct ProbeHasEnough {};
// Thrown from the cancel poll once the probe's time is up.
struct ProbeTimeUp {};

}  // namespace

RouteProbeResult probe_network_route(const std::string& route, const std::string& url,
                                     const std::optional<std::string>& token, std::chrono::milliseconds time_limit) {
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
    // The read limit only catches less than a byte a second: a route that trickles (a proxy passing
    // an answer on a few bytes at a time) is measured by what it moved when the time is up.
    const auto deadline = started + time_limit;
    request.check_cancelled = [deadline] {
        if (std::chrono::steady_clock::now() >= deadline) throw ProbeTimeUp{};
    };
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
    } catch (const ProbeTimeUp&) {
        if (received == 0) {
            return {.route = route, .bytes_downloaded = 0, .elapsed_seconds = elapsed(),
                    .error = std::format("no data within {:g} s", static_cast<double>(time_limit.count()) / 1000.0)};
        }
    } catch (const std::exception& error) {
        return {.route = route, .bytes_downloaded = 0, .elapsed_seconds = elapsed(),
                .error = core::http::mask_url_credentials(error.what())};
    }
    return {.route = route, .bytes_downloaded = received, .elapsed_seconds = elapsed(), .error = std::nullopt};
}

}  // namespace tindrel::acquisition
