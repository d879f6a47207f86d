// Which way the hub is reached: through the environment's proxy or directly.

#include <array>
#include <chrono>
#include <format>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/download_engine.h"
#include "core/environment.h"
#include "core/http/http_client.h"
#include "core/logging.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace {

// "direct" wins a race only by this factor, so a working proxy is not dropped for noise.
constexpr double DIRECT_SPEED_ADVANTAGE = 1.1;

// A transfer can end without an error and still have delivered nothing, for instance on an empty
// body, so success needs at least one byte as well as no error.
bool probe_succeeded(const RouteProbeResult& result) { return !result.error && result.bytes_downloaded > 0; }

// The fallback text covers the probe that failed only by delivering zero bytes and so has no error
// to quote.
std::string probe_error_text(const RouteProbeResult& result) {
    return result.error ? *result.error : "нет данных";
}

// A probe that throws is a failed probe, so the choice below always sees two results.
RouteProbeResult run_probe(const RouteProbe& probe, const std::string& route, const std::string& url,
                           const std::optional<std::string>& token) {
    const auto started = std::chrono::steady_clock::now();
    try {
        return probe(route, url, token);
    } catch (const std::exception& error) {
        // The throw left no result behind, so the time is taken again from this function's own
        // start.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return {.route = route, .bytes_downloaded = 0, .elapsed_seconds = elapsed, .error = error.what()};
    }
}

// When exactly one probe succeeded, its route wins whatever the speeds. Otherwise the speeds
// decide, with the proxy favoured: direct at 10.5 against proxy at 10 is a ratio of 1.05, below
// 1.1, and gives proxy; direct at 12 gives 1.2 and wins.
std::string choose_between(const RouteProbeResult& proxy, const RouteProbeResult& direct) {
    const bool proxy_ok = probe_succeeded(proxy);
    const bool direct_ok = probe_succeeded(direct);
    if (proxy_ok != direct_ok) return proxy_ok ? proxy.route : direct.route;
    const double proxy_speed = proxy.speed_bps();
    const double direct_speed = direct.speed_bps();
    const bool direct_faster = direct_speed > proxy_speed;
    const double faster = direct_faster ? direct_speed : proxy_speed;
    const double slower = direct_faster ? proxy_speed : direct_speed;
    // The test for a positive slower speed comes first because it is the divisor.
    if (slower > 0 && faster / slower < DIRECT_SPEED_ADVANTAGE) return std::string(ROUTE_PROXY);
    return std::string(direct_faster ? ROUTE_DIRECT : ROUTE_PROXY);
}

}  // namespace

bool network_proxy_configured() {
    const core::Environment& environment = core::process_environment();
    for (const std::string_view name : PROXY_ENV_NAMES) {
        const auto value = environment.get(name);
        // A variable that is set but holds only blanks counts as not set.
        if (value && !core::strip_blanks(*value).empty()) return true;
    }
    return false;
}

RouteSelection select_network_route(const std::string& url, const std::string& policy,
                                    const std::optional<std::string>& token, const RouteProbe& probe) {
    // A fixed policy is taken at its word: nothing is probed, and the empty probe list shows that.
    // Any other policy text goes on to the automatic choice.
    if (policy == ROUTE_PROXY || policy == ROUTE_DIRECT) return {.route = policy, .probes = {}};
    if (!network_proxy_configured()) return {.route = std::string(ROUTE_DIRECT), .probes = {}};

    // An empty probe function stands for the real network probe; the lambda leaves the time limit
    // to that function's default.
    const RouteProbe chosen_probe =
        probe ? probe : RouteProbe([](const std::string& route, const std::string& url,
                                      const std::optional<std::string>& token) {
            return probe_network_route(route, url, token);
        });
    // Slot 0 is the proxy and slot 1 is direct; the failure check and choose_between below rely on
    // this order.
    std::array<RouteProbeResult, 2> results;
    {
        const std::array<std::string, 2> routes{std::string(ROUTE_PROXY), std::string(ROUTE_DIRECT)};
        // The jthreads join when this inner block ends, so both results are complete before they
        // are read. Each thread writes only its own slot, which is why no lock is needed, and i is
        // captured by value because the loop goes on changing it.
        std::array<std::jthread, 2> probes;
        for (std::size_t i = 0; i < routes.size(); ++i) {
            probes[i] = std::jthread(core::logged_thread("route-probe-" + routes[i], [&, i] {
                results[i] = run_probe(chosen_probe, routes[i], url, token);
            }));
        }
    }
    std::vector<RouteProbeResult> probes(results.begin(), results.end());

    if (!probe_succeeded(results[0]) && !probe_succeeded(results[1])) {
        std::string message = "Hugging Face недоступен через proxy и direct: ";
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (i > 0) message += "; ";
            message += results[i].route + ": " + probe_error_text(results[i]);
        }
        // run_probe keeps the raw text of a caught exception, which may quote a proxy URL with its
        // password, so the whole message is masked here.
        throw std::runtime_error(core::http::mask_url_credentials(message));
    }
    std::string route = choose_between(results[0], results[1]);
    core::log_quietly(spdlog::level::info, "model download route chosen route=" + route + " url=" +
                                               core::http::mask_url_credentials(url) + " " +
                                               route_detail_text(route, probes));
    return {.route = std::move(route), .probes = std::move(probes)};
}

std::string route_detail_text(const std::string& route, const std::vector<RouteProbeResult>& probes) {
    std::string text = "Маршрут: " + route;
    for (const RouteProbeResult& probe : probes) {
        text += " · ";
        if (probe_succeeded(probe)) {
            // The divisor is 1024 * 1024, so a speed of 5242880 is shown as 5.00 MB/s.
            text += std::format("{}: {:.2f} MB/s", probe.route, probe.speed_bps() / 1048576.0);
        } else {
            text += probe.route + ": недоступен";
        }
    }
    return text;
}

}  // namespace tindrel::acquisition
