/*
 * Starts a capture and a model download, then polls from a timer until both have shown progress.
 * The capture callback counts activity updates per side in shared atomics, while the download's
 * progress is read from its partial state on disk. When both sides and the download are above
 * zero, the timer stops and one JSON line is printed; capture and download are left running.
 */
#include "ui/close_services_benchmark.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QTimer>

#include <nlohmann/json.hpp>

#include "acquisition/download_service.h"
#include "acquisition/ranged_download.h"
#include "audio/capture.h"
#include "core/logging.h"
#include "core/paths.h"
#include "ui/main_window.h"
#include "ui/processing/model_load_controller.h"

namespace tindrel::ui {

namespace {

constexpr const char* CLOSE_SERVICES_VARIABLE = "TINDREL_BENCH_CLOSE_SERVICES";
constexpr int POLL_MS = 100;

// Frames of each side, counted on the capture threads.
struct CaptureCount {
    std::atomic<std::int64_t> self{0};
    std::atomic<std::int64_t> remote{0};
};

// Called once for the request and once for the path to poll, so both name the same destination.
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
    // Shared by the capture callback and the timer's handler, so the counters live as long as
    // either of them.
    auto frames = std::make_shared<CaptureCount>();
    window.audio_backend().start([](const core::AudioBatch&) {}, {},
                                 [frames](const core::ActivityUpdate& update) {
                                     (update.source == core::Source::remote ? frames->remote : frames->self)
                                         .fetch_add(1);
                                 },
                                 audio::CaptureDeviceSelection{});
    acquisition::ModelDownloadService& download = window.model_load_controller().model_download_service();
    download.start(bench_download(endpoint));

    // The window's model load controller drains the service's records; what has arrived is read
    // from the download's state on disk.
    const auto destination = std::filesystem::path(bench_download(endpoint).destination) / "model.bin";
    auto* poll = new QTimer(&window);
    auto downloaded = std::make_shared<std::int64_t>(0);
    // The window is both the timer's parent and the connection's context, so polling ends with the
    // window whose reference is captured here.
    QObject::connect(poll, &QTimer::timeout, &window, [&window, &download, poll, frames, downloaded, destination] {
        if (const auto state = acquisition::load_partial_state(destination)) {
            // Completed chunks count at the full chunk size, unfinished ones by the bytes written:
            // two completed chunks of 1000 and one with 300 written give 2300.
            std::int64_t bytes = static_cast<std::int64_t>(state->completed.size()) * state->chunk_size;
            // The highest count seen is kept, so a later poll that finds no state on disk does not
            // lose the progress.
            for (const auto& [chunk, written] : state->partial_chunks) bytes += written;
            *downloaded = std::max(*downloaded, bytes);
        }
        // There is no time limit: if one side stays silent or no bytes arrive, polling goes on and
        // nothing is printed.
        if (frames->self.load() == 0 || frames->remote.load() == 0 || *downloaded == 0) return;
        // Stopped before printing, so the line appears once.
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
