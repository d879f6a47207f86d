#include "ui/close_services_benchmark.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include <QTimer>

#include <nlohmann/json.hpp>

#include "acquisition/download_service.h"
#include "audio/capture.h"
#include "core/logging.h"
#include "core/paths.h"
#include "ui/main_window.h"

namespace tindrel::ui {

namespace {

constexpr const char* CLOSE_SERVICES_VARIABLE = "TINDREL_BENCH_CLOSE_SERVICES";
constexpr int POLL_MS = 100;

// Frames of each side, counted on the capture threads.
struct CaptureCount {
    std::atomic<std::int64_t> self{0};
    std::atomic<std::int64_t> remote{0};
};

acquisition::ModelDownloadRequest bench_download(const std::string& endpoint) {
    acquisition::ModelDownloadRequest request;
    request.job_id = "bench-close";
    request.model_kind = "stt:bench";
    request.repo_id = "bench/close";
    request.filenames = {"model.bin"};
    request.destination = (core::data_dir() / "bench-close").string();
    request.endpoint = endpoint;
    request.route_policy = "direct";
    request.profile = "stable";
    return request;
}

}  // namespace

void install_close_services_benchmark(MainWindow& window) {
    const char* endpoint = std::getenv(CLOSE_SERVICES_VARIABLE);
    if (endpoint == nullptr || *endpoint == '\0') return;
    auto frames = std::make_shared<CaptureCount>();
    window.audio_backend().start([](const core::AudioBatch&) {}, {},
                                 [frames](const core::ActivityUpdate& update) {
                                     (update.source == core::Source::remote ? frames->remote : frames->self)
                                         .fetch_add(1);
                                 },
                                 audio::CaptureDeviceSelection{});
    acquisition::ModelDownloadService& download = *window.state().model_load.model_download_service;
    download.start(bench_download(endpoint));

    // Polled as the window polls its downloads, so the worker's records never pile up.
    auto* poll = new QTimer(&window);
    auto downloaded = std::make_shared<std::int64_t>(0);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, &download, poll, frames, downloaded] {
        for (const acquisition::DownloadEvent& event : download.poll_events()) {
            if (const auto* progress = std::get_if<acquisition::ModelDownloadProgress>(&event)) {
                *downloaded = std::max(*downloaded, progress->downloaded_bytes.value_or(0));
            } else if (const auto* failure = std::get_if<acquisition::DownloadFailure>(&event)) {
                core::log_quietly(spdlog::level::err, "benchmark download ended: " + failure->message);
            }
        }
        if (frames->self.load() == 0 || frames->remote.load() == 0 || *downloaded == 0) return;
        poll->stop();
        const nlohmann::ordered_json line{{"window_id", static_cast<std::uint64_t>(window.winId())},
                                          {"capture_frames", frames->self.load() + frames->remote.load()},
                                          {"downloaded_bytes", *downloaded},
                                          {"download_worker_pid", download.worker_pid().value_or(0)}};
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    });
    poll->start(POLL_MS);
}

}  // namespace tindrel::ui
