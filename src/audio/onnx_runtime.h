#pragma once

// ONNX Runtime as every model of the program uses it: one runtime environment per process, and
// sessions created one at a time under one process-wide lock, with the runtime's start-up noise
// kept off standard error. Only source files of the areas that run a model include this header.

#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace tindrel::audio {

// The runtime environment could not be created (the library cannot start in this process).
class OnnxRuntimeUnavailableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// CPU only, one thread each for inter- and intra-operator work, operators run in sequence, no
// CPU memory arena, fatal log messages only: what a worker process that may sit beside others
// wants of a small model.
Ort::SessionOptions single_thread_cpu_session_options();

// A session over the model file. Throws OnnxRuntimeUnavailableError ("ONNX Runtime could not
// start: ...") when the environment cannot be made, and Ort::Exception when the file cannot be
// loaded.
std::unique_ptr<Ort::Session> create_onnx_session(const std::filesystem::path& model,
                                                  const Ort::SessionOptions& options);

}  // namespace tindrel::audio
