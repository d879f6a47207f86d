/*
 * Wraps an ONNX Runtime session that turns a batch of feature frames into one row of values per
 * batch entry. The constructor opens the session and keeps the names of its first input and first
 * output, which `run` passes on each call. `run` checks the size of what goes in and the type and
 * first dimension of what comes out, then copies the values into a matrix of its own.
 */
#include "speakers/internal/speaker_model.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/onnx_runtime.h"

namespace tindrel::speakers::internal {

struct SpeakerModel::Session {
    std::unique_ptr<Ort::Session> session;
    std::string input_name;
    std::string output_name;
};

SpeakerModel::SpeakerModel(const std::filesystem::path& file) : session_(std::make_unique<Session>()) {
    session_->session = audio::create_onnx_session(file, audio::single_thread_cpu_session_options());
    Ort::Session& session = *session_->session;
    if (session.GetInputCount() == 0 || session.GetOutputCount() == 0) {
        throw std::runtime_error("the speaker model " + file.string() + " has no input or no output");
    }
    Ort::AllocatorWithDefaultOptions allocator;
    // The runtime hands the name over in a smart pointer that frees it at the end of the
    // statement, so the text is copied into a string.
    session_->input_name = session.GetInputNameAllocated(0, allocator).get();
    session_->output_name = session.GetOutputNameAllocated(0, allocator).get();
}

// Defaulted here, where Session is a complete type, which deleting it requires.
SpeakerModel::~SpeakerModel() = default;

FrameMatrix SpeakerModel::run(std::span<const float> features, std::size_t batch, std::size_t frames,
                              std::size_t bands) const {
    // The match must be exact: 2 entries of 100 frames with 80 bands need 16000 floats.
    if (features.size() != batch * frames * bands) {
        throw std::invalid_argument("speaker model run: the features do not fill the batch");
    }
    const std::array<std::int64_t, 3> shape{static_cast<std::int64_t>(batch),
                                            static_cast<std::int64_t>(frames),
                                            static_cast<std::int64_t>(bands)};
    // The tensor made with this wraps the caller's buffer without copying it, so `features` has to
    // stay valid until Run returns.
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    // ONNX Runtime never writes to inputs; its interface just takes them as mutable.
    const Ort::Value input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(features.data()),
                                                             features.size(), shape.data(), shape.size());
    const char* input_names[] = {session_->input_name.c_str()};
    const char* output_names[] = {session_->output_name.c_str()};
    auto outputs = session_->session->Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
    if (outputs.size() != 1 || !outputs.front().IsTensor()) {
        throw std::runtime_error("the speaker model gave no output tensor");
    }
    const auto info = outputs.front().GetTensorTypeAndShapeInfo();
    // Checked before the values are read, since GetTensorData<float> does not convert other types.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw std::runtime_error("the speaker model's output is not 32-bit floats");
    }
    const auto output_shape = info.GetShape();
    if (output_shape.empty() || output_shape.front() != static_cast<std::int64_t>(batch)) {
        throw std::runtime_error("the speaker model gave " +
                                 (output_shape.empty() ? std::string("a scalar")
                                                       : std::to_string(output_shape.front()) + " rows") +
                                 " for a batch of " + std::to_string(batch));
    }
    FrameMatrix embeddings;
    embeddings.rows = batch;
    // Dimensions after the first are flattened into columns: an output of 4 x 1 x 256 has 1024
    // elements and gives 4 rows of 256. An empty batch gives 0 columns instead of a division by
    // zero.
    embeddings.columns = batch == 0 ? 0 : info.GetElementCount() / batch;
    const float* values = outputs.front().GetTensorData<float>();
    // Copied because the values belong to `outputs`, which is released on return.
    embeddings.values.assign(values, values + embeddings.rows * embeddings.columns);
    return embeddings;
}

}  // namespace tindrel::speakers::internal
