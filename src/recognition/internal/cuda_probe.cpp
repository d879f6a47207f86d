/*
 * Finds out whether the engine can run on one CUDA device and with which compute type.
 * probe_cuda_runtime goes from the engine to its device count, then to the range of the index and
 * the device's compute types, and returns at the first step that fails, with the reason in the
 * probe's error. What was learned before a failure stays in the result, so a positive device count
 * can stand beside an error.
 */
#include "recognition/internal/cuda_probe.h"

#include <algorithm>
#include <exception>

#include "recognition/internal/cuda_seams.h"
#include "recognition/internal/cuda_texts.h"

namespace tindrel::recognition::internal {

namespace {

// A set iterates in sorted order, so the same types give the same text whatever order the engine
// found them in.
std::string joined(const std::set<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}

}  // namespace

CudaRuntimeProbe probe_cuda_runtime(int device_index, const CudaProbeSeams& seams) {
    const std::string engine_name = WHISPER_ENGINE_NAME;
    CudaRuntimeProbe probe;
    WhisperEngine* engine = nullptr;
    try {
        engine = seams.engine ? &seams.engine() : &whisper_engine();
    } catch (...) {
        probe.error = engine_name + " could not be imported: " + exception_summary(std::current_exception());
        return probe;
    }
    try {
        // A negative count is treated as zero and so ends in the "no visible CUDA devices" error
        // below.
        probe.device_count = std::max(0, engine->cuda_device_count());
    } catch (...) {
        probe.device_count = 0;
        probe.error =
            engine_name + " could not initialize CUDA: " + exception_summary(std::current_exception());
        return probe;
    }
    if (probe.device_count == 0) {
        std::string error = engine_name + " reports no visible CUDA devices.";
        // A mask can hide every device, so its value is quoted in the error. One that is set but
        // empty shows as CUDA_VISIBLE_DEVICES=''.
        if (const auto mask = probe_environment(seams).get("CUDA_VISIBLE_DEVICES")) {
            error += " CUDA_VISIBLE_DEVICES='" + *mask + "'";
        }
        probe.error = std::move(error);
        return probe;
    }
    const std::string device = std::to_string(device_index);
    // Checked before the engine is asked about the device. With two devices, index 2 is reported
    // as outside the range 0..1.
    if (device_index < 0 || device_index >= probe.device_count) {
        probe.error = "logical CUDA device " + device + " is outside the " + engine_name + " range 0.." +
                      std::to_string(probe.device_count - 1);
        return probe;
    }
    try {
        probe.supported_compute_types = engine->supported_compute_types(device_index);
    } catch (...) {
        probe.error = engine_name + " CUDA device " + device +
                      " failed its runtime probe: " + exception_summary(std::current_exception());
        return probe;
    }
    // The preference list sets the order, not the engine's set: a device reporting "float32" and
    // "int8" gets "int8".
    for (const auto type : PREFERRED_COMPUTE_TYPES) {
        if (probe.supported_compute_types.contains(std::string(type))) {
            probe.compute_type = std::string(type);
            return probe;
        }
    }
    const auto& reported = probe.supported_compute_types;
    probe.error = engine_name + " CUDA device " + device +
                  " has no supported Whisper compute type (reported: " +
                  (reported.empty() ? std::string("none") : joined(reported)) + ")";
    return probe;
}

}  // namespace tindrel::recognition::internal
