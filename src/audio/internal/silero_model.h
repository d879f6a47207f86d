#pragma once

// The Silero voice-activity model behind a small interface: the detector runs whatever model it
// is given (the ONNX Runtime one in the program, a scripted one in tests), and keeps the
// recurrent state itself, so one loaded model serves every detector of the process.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

namespace tindrel::audio::internal {

// The recurrent state of one stream: the two tensors h and c of 128 values each, in that order
// (the layout of the model's stacked "state" input, [2, 1, 128]).
inline constexpr std::size_t SILERO_STATE_VALUES = 256;
using SileroState = std::span<float, SILERO_STATE_VALUES>;

class SileroModel {
public:
    virtual ~SileroModel() = default;
    // Runs one row (the context followed by one window of samples) and replaces `state` with the
    // new state; returns the speech probability. Safe to call from several threads at once.
    virtual double run(std::span<const float> input, SileroState state) = 0;
};

// A new ONNX Runtime session over the model file: CPU only, one thread each for inter- and
// intra-operator work, no memory arena, fatal log messages only. Takes the model's stacked form
// (inputs "input", "state", "sr") or the split one ("input", "h", "c"). Throws std::runtime_error:
// "Silero VAD model was not found: PATH" for a missing file, and a text naming the file for one
// that cannot be loaded or has other inputs.
std::shared_ptr<SileroModel> load_onnx_silero_model(const std::filesystem::path& path);

// One model kept for the life of the process once a load succeeded; a failed load keeps nothing,
// so the next call tries again.
class SileroModelCache {
public:
    using Loader = std::shared_ptr<SileroModel> (*)(const std::filesystem::path&);
    explicit SileroModelCache(Loader loader = load_onnx_silero_model) : loader_(loader) {}

    std::shared_ptr<SileroModel> get(const std::filesystem::path& path);

private:
    Loader loader_;
    std::mutex mutex_;
    std::shared_ptr<SileroModel> model_;
};

// The shipped model file, assets/silero_vad_v6.onnx under the program's resources.
std::filesystem::path shipped_silero_model_path();

// The process's shared model, loaded from the shipped file on first need.
std::shared_ptr<SileroModel> shared_silero_model();

}  // namespace tindrel::audio::internal
