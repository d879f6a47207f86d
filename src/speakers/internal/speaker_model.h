#pragma once

// The speaker-embedding model run by ONNX Runtime on the CPU. Nothing outside its source file
// sees an ONNX Runtime type.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

#include "speakers/internal/voiceprint_steps.h"

namespace tindrel::speakers::internal {

class SpeakerModel {
public:
    // Loads the model file with one inter- and one intra-operator thread, no CPU memory arena,
    // fatal log messages only and the CPU provider alone. Throws what the runtime raises for a file
    // it cannot load, or std::runtime_error for a model without an input or an output.
    explicit SpeakerModel(const std::filesystem::path& file);
    ~SpeakerModel();
    SpeakerModel(const SpeakerModel&) = delete;
    SpeakerModel& operator=(const SpeakerModel&) = delete;

    // One run: `features` holds `batch` matrices of frames x bands, one after the other, fed to
    // the model's first input as [batch, frames, bands]; returns its first output with one row per
    // matrix (the rest of each row flattened). Throws for a run the model refuses and for an
    // output that is not 32-bit floats with one row per matrix. Safe to call from several threads.
    FrameMatrix run(std::span<const float> features, std::size_t batch, std::size_t frames,
                    std::size_t bands) const;

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

}  // namespace tindrel::speakers::internal
