#include "recognition/internal/whisper_backend.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <whisper.h>

#include "core/logging.h"
#include "recognition/bundled_ffmpeg_model.h"
#include "recognition/whisper_engine.h"

namespace tindrel::recognition::internal {

namespace {

// Library lines may come in pieces (GGML_LOG_LEVEL_CONT); whole lines go to the log.
struct LineJoiner {
    std::mutex mutex;
    std::string pending;
};

LineJoiner& joiner() {
    static LineJoiner instance;
    return instance;
}

// Lines of the library on this thread that said an allocation failed: a model the library refuses
// after one was refused for want of memory, not for its contents.
thread_local int allocation_failures = 0;

// Lines longer than this are written in parts rather than held back.
constexpr std::size_t LONGEST_PENDING_LINE = 4096;

// One record per line: pieces of a line that arrive in several calls are joined first. Nothing
// thrown here may reach the library.
void library_log(ggml_log_level, const char* text, void*) {
    if (!text) return;
    if (std::string_view(text).find("failed to allocate") != std::string_view::npos) ++allocation_failures;
    try {
        std::vector<std::string> lines;
        {
            LineJoiner& j = joiner();
            std::lock_guard lock(j.mutex);
            j.pending += text;
            std::size_t end = 0;
            while ((end = j.pending.find('\n')) != std::string::npos) {
                lines.push_back(j.pending.substr(0, end));
                j.pending.erase(0, end + 1);
            }
            if (j.pending.size() > LONGEST_PENDING_LINE) lines.push_back(std::exchange(j.pending, {}));
        }
        for (const std::string& line : lines) {
            if (!line.empty()) core::get_logger()->debug("{}: {}", WHISPER_ENGINE_NAME, line);
        }
    } catch (...) {
        // A log that cannot be written drops the line.
    }
}

}  // namespace

int library_allocation_failures() {
    return allocation_failures;
}

void ensure_whisper_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A packaged build registers the decoder guard before the engine's libraries start.
        install_frozen_av_stub();
        ggml_log_set(library_log, nullptr);
        whisper_log_set(library_log, nullptr);
        ggml_backend_load_all();
    });
}

std::vector<GgmlDevice> ggml_devices() {
    ensure_whisper_backends();
    std::vector<GgmlDevice> devices;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        ggml_backend_reg_t registry = ggml_backend_dev_backend_reg(device);
        const char* backend = registry ? ggml_backend_reg_name(registry) : nullptr;
        const char* name = ggml_backend_dev_name(device);
        const char* description = ggml_backend_dev_description(device);
        const auto type = ggml_backend_dev_type(device);
        devices.push_back(GgmlDevice{
            .backend = backend ? backend : "",
            .name = name ? name : "",
            .description = description ? description : "",
            .gpu = type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU,
        });
    }
    return devices;
}

std::vector<GgmlDevice> cuda_devices() {
    std::vector<GgmlDevice> cuda;
    for (GgmlDevice& device : ggml_devices()) {
        if (device.gpu && device.backend == "CUDA") cuda.push_back(std::move(device));
    }
    return cuda;
}

}  // namespace tindrel::recognition::internal
