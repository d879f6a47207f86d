#pragma once

// Stand-ins for the recognition runtime's record and texts, which model loading answers with and
// words its CUDA failure in, until the runtime resolver (recognition/runtime.h and
// internal/cuda_texts.h) is part of the build: same names, same shapes, same texts. Remove this
// file when those arrive.

#include <exception>
#include <string>
#include <string_view>

#include "core/constants.h"

namespace tindrel::recognition {

// The resolved recognition runtime; the defaults describe the plain CPU fallback.
struct WhisperRuntime {
    std::string device = std::string(core::DEFAULT_DEVICE);  // "cpu" or "cuda"
    std::string compute_type = std::string(core::DEFAULT_COMPUTE_TYPE);
    int device_index = 0;
    std::string label = "CPU · int8";
    std::string reason = "CPU fallback";

    bool operator==(const WhisperRuntime&) const = default;
};

// Parakeet always runs on the CPU; its runtime is checked when it is used.
WhisperRuntime parakeet_runtime_descriptor();

// The model id, trimmed and case-folded, is "parakeet".
bool is_parakeet_model(std::string_view model_id);

namespace internal {

// A failure in one line: "<kind>: <message>" with white space collapsed, or the kind alone.
std::string exception_summary(const std::exception_ptr& error);

// What the user can check when the engine's CUDA support is unusable.
std::string cuda_runtime_action();

}  // namespace internal

}  // namespace tindrel::recognition
