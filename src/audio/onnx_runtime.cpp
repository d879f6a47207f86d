#include "audio/onnx_runtime.h"

#include <mutex>
#include <string>

#include "audio/internal/quiet_stderr.h"

namespace tindrel::audio {

namespace {

// Guards the one environment and every session creation, so the stderr redirection of one
// load never overlaps another.
std::mutex& onnx_load_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Created once under the load lock and kept for the process (never destroyed: sessions of
// threads still running at exit need it alive).
Ort::Env& onnx_environment() {
    static Ort::Env* environment = [] {
        try {
            return new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "tindrel");
        } catch (const std::exception& error) {
            throw OnnxRuntimeUnavailableError(std::string("ONNX Runtime could not start: ") + error.what());
        }
    }();
    return *environment;
}

}  // namespace

Ort::SessionOptions single_thread_cpu_session_options() {
    Ort::SessionOptions options;
    options.SetInterOpNumThreads(1);
    options.SetIntraOpNumThreads(1);
    options.DisableCpuMemArena();
    options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_FATAL);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    return options;
}

std::unique_ptr<Ort::Session> create_onnx_session(const std::filesystem::path& model,
                                                  const Ort::SessionOptions& options) {
    const std::lock_guard lock(onnx_load_mutex());
    const internal::QuietStderr quiet;
    Ort::Env& environment = onnx_environment();
    return std::make_unique<Ort::Session>(environment, model.c_str(), options);
}

}  // namespace tindrel::audio
