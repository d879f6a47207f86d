#pragma once

// The neural voiceprint: a 256-value speaker embedding of a short stretch of 16 kHz speech from a
// ResNet speaker model in ONNX form, run by ONNX Runtime on the CPU. The clustering of speaker
// windows and the per-speaker profiles rest on it; whenever the model cannot be loaded or run the
// callers get absent vectors and use the hand-made voiceprint instead, so it never stops an
// analysis.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/records.h"

namespace tindrel::speakers {

// Hub repository of the model and its file name there and on disk.
inline constexpr const char* WESPEAKER_REPO_ID = "Wespeaker/wespeaker-voxceleb-resnet34-LM";
inline constexpr const char* WESPEAKER_FILENAME = "voxceleb_resnet34_LM.onnx";
// A failed model load is not tried again within this time, and inference failures are logged at
// most once per this time.
inline constexpr double MODEL_LOAD_RETRY_SECONDS = 30.0;
inline constexpr double INFERENCE_ERROR_LOG_INTERVAL_SECONDS = 30.0;

// One entry per window of little-endian signed 16-bit mono PCM, in input order: the model's
// embedding scaled to unit length and rounded to 7 decimal places, or absent (another rate than
// 16 kHz or another width than 2, a window under 35 ms, a model that cannot be loaded or run, a
// zero output). Windows of equal length share batches of up to batch_size. Never throws.
std::vector<std::optional<core::Voiceprint>> extract_neural_voiceprints(
    const std::vector<std::span<const std::uint8_t>>& pcm_windows, int sample_rate, int sample_width_bytes = 2,
    int batch_size = 32);

// The neural voiceprint of one stretch.
std::optional<core::Voiceprint> extract_neural_voiceprint(std::span<const std::uint8_t> pcm, int sample_rate,
                                                          int sample_width_bytes = 2);

}  // namespace tindrel::speakers
