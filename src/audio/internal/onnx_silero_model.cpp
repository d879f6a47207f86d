// The Silero model run by ONNX Runtime. Nothing outside this file sees an ONNX Runtime type.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "audio/internal/silero_model.h"
#include "audio/onnx_runtime.h"

namespace tindrel::audio::internal {

namespace {

// Handed to the model with every run in the stacked form; the split form has no input for it.
constexpr std::int64_t SILERO_SAMPLE_RATE = 16000;
// In the split form the first half of the caller's state is "h" and the second half "c".
constexpr std::size_t HALF_STATE = SILERO_STATE_VALUES / 2;

// The two layouts of the model's recurrent state.
enum class StateForm {
    stacked,  // "state" [2, 1, 128] and "sr"
    split,    // "h" and "c", 128 values each
};

// ONNX Runtime reports a dimension left open by the model as -1. Here it becomes 1, so [2, -1,
// 128] turns into [2, 1, 128], a batch of one.
std::vector<std::int64_t> concrete_shape(std::vector<std::int64_t> shape) {
    for (auto& dimension : shape) dimension = std::max<std::int64_t>(dimension, 1);
    return shape;
}

// An empty shape gives 1, so a scalar counts as one value.
std::size_t element_count(const std::vector<std::int64_t>& shape) {
    std::size_t count = 1;
    for (const auto dimension : shape) count *= static_cast<std::size_t>(dimension);
    return count;
}

// Holds one session together with the names, shapes and state layout read from it at load; run
// relies on these and changes none of them. The recurrent state stays with the caller, who passes
// it in again for the next piece of audio.
class OnnxSileroModel : public SileroModel {
public:
    explicit OnnxSileroModel(const std::filesystem::path& path)
        : path_(path), memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {
        // The session must exist before its signature can be read. Errors that read_signature
        // words itself are no Ort::Exception and pass through without being wrapped a second time.
        try {
            create_session();
            read_signature();
        } catch (const Ort::Exception& error) {
            throw load_error(error.what());
        }
    }

    double run(std::span<const float> input, SileroState state) override {
        const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(input.size())};
        // The model writes its new state here and not over the caller's, so a failed run leaves
        // the caller's state as it was.
        std::array<float, SILERO_STATE_VALUES> new_state{};
        float probability[1] = {0.0f};
        std::int64_t sample_rate = SILERO_SAMPLE_RATE;
        std::vector<Ort::Value> inputs;
        std::vector<Ort::Value> outputs;
        inputs.reserve(3);
        outputs.reserve(3);
        // ONNX Runtime never writes to inputs; its interface just takes them as mutable.
        inputs.push_back(tensor(const_cast<float*>(input.data()), input.size(), input_shape));
        // Inputs and outputs are matched to names by position, so the order of the pushes in both
        // branches must stay that of names_ and of the model's outputs.
        outputs.push_back(tensor(probability, 1, probability_shape_));
        if (form_ == StateForm::stacked) {
            inputs.push_back(tensor(state.data(), SILERO_STATE_VALUES, state_shape_));
            // No dimensions are given: the rate is a scalar.
            inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory_, &sample_rate, 1, nullptr, 0));
            outputs.push_back(tensor(new_state.data(), SILERO_STATE_VALUES, state_shape_));
        } else {
            inputs.push_back(tensor(state.data(), HALF_STATE, state_shape_));
            inputs.push_back(tensor(state.data() + HALF_STATE, HALF_STATE, state_shape_));
            outputs.push_back(tensor(new_state.data(), HALF_STATE, state_shape_));
            outputs.push_back(tensor(new_state.data() + HALF_STATE, HALF_STATE, state_shape_));
        }
        try {
            session_->Run(Ort::RunOptions{nullptr}, input_names_.data(), inputs.data(), inputs.size(),
                          output_names_.data(), outputs.data(), outputs.size());
        } catch (const Ort::Exception& error) {
            throw std::runtime_error("Silero VAD model run failed: " + std::string(error.what()));
        }
        // Reached only after a successful run; the next call continues from this state.
        std::copy(new_state.begin(), new_state.end(), state.begin());
        return static_cast<double>(probability[0]);
    }

private:
    // The tensor borrows `data` and does not copy it, so the buffer has to outlive the run. That
    // is why run keeps all its buffers as locals declared before the tensors.
    template <typename T, typename Shape>
    Ort::Value tensor(T* data, std::size_t count, const Shape& shape) {
        return Ort::Value::CreateTensor<T>(memory_, data, count, shape.data(), shape.size());
    }

    std::runtime_error load_error(const std::string& what) const {
        return std::runtime_error("Silero VAD model could not be loaded from " + path_.string() + ": " +
                                  what);
    }

    void create_session() {
        // Only a missing runtime is reworded here; an Ort::Exception goes on to the constructor,
        // which adds the model's path.
        try {
            session_ = create_onnx_session(path_, single_thread_cpu_session_options());
        } catch (const OnnxRuntimeUnavailableError& error) {
            throw std::runtime_error(std::string("Silero VAD dependencies are missing: ") + error.what());
        }
    }

    // Decides the state layout from the input names and checks everything run takes for granted,
    // so that an unsuitable model fails at load and not at the first frame.
    void read_signature() {
        Ort::AllocatorWithDefaultOptions allocator;
        std::vector<std::string> inputs;
        for (std::size_t i = 0; i < session_->GetInputCount(); ++i) {
            inputs.emplace_back(session_->GetInputNameAllocated(i, allocator).get());
        }
        // The search is by name, so the order in which the model lists its inputs does not matter.
        const auto has = [&](const char* name) { return std::ranges::find(inputs, name) != inputs.end(); };
        std::vector<std::string> state_inputs;
        if (has("input") && has("state") && has("sr")) {
            form_ = StateForm::stacked;
            names_ = {"input", "state", "sr"};
            state_inputs = {"state"};
        } else if (has("input") && has("h") && has("c")) {
            form_ = StateForm::split;
            names_ = {"input", "h", "c"};
            state_inputs = {"h", "c"};
        } else {
            std::string listed;
            for (const auto& name : inputs) listed += (listed.empty() ? "" : ", ") + name;
            throw load_error("expected the inputs input, state and sr (or input, h and c), found " +
                             (listed.empty() ? std::string("none") : listed));
        }
        // The three names are known to be present, so a different count means an input that run
        // would not supply.
        if (inputs.size() != names_.size()) {
            throw load_error("expected " + std::to_string(names_.size()) + " inputs, found " +
                             std::to_string(inputs.size()));
        }
        // One probability plus the new states: two outputs in the stacked form, three in the split
        // form.
        const std::size_t expected_outputs = 1 + state_inputs.size();
        if (session_->GetOutputCount() != expected_outputs) {
            throw load_error("expected " + std::to_string(expected_outputs) + " outputs, found " +
                             std::to_string(session_->GetOutputCount()));
        }
        // Output names are taken as they come and not checked. By position the first is the
        // probability and the rest are the states, in the order of state_inputs.
        for (std::size_t i = 0; i < expected_outputs; ++i) {
            output_storage_.emplace_back(session_->GetOutputNameAllocated(i, allocator).get());
        }
        const auto input_index = [&](const std::string& name) {
            return static_cast<std::size_t>(std::ranges::find(inputs, name) - inputs.begin());
        };
        // Only the first state input is asked for its shape; in the split form that shape serves
        // for "h" and "c" alike.
        state_shape_ = concrete_shape(session_->GetInputTypeInfo(input_index(state_inputs.front()))
                                          .GetTensorTypeAndShapeInfo()
                                          .GetShape());
        // The stacked [2, 1, 128] gives 256 times one input, and a split [2, 1, 64] gives 128
        // times two, also 256. run wraps the caller's buffer with these shapes, so a different
        // total would not fit it.
        const std::size_t state_values = element_count(state_shape_) * state_inputs.size();
        if (state_values != SILERO_STATE_VALUES) {
            throw load_error("its recurrent state holds " + std::to_string(state_values) + " values, not " +
                             std::to_string(SILERO_STATE_VALUES));
        }
        probability_shape_ =
            concrete_shape(session_->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape());
        if (element_count(probability_shape_) != 1)
            throw load_error("its probability output is not one value");
        // Pointers are taken only now that both string vectors are complete: growing a vector
        // moves its strings, and the text of a short one moves with it.
        for (const auto& name : names_) input_names_.push_back(name.c_str());
        for (const auto& name : output_storage_) output_names_.push_back(name.c_str());
    }

    std::filesystem::path path_;
    Ort::MemoryInfo memory_;
    std::unique_ptr<Ort::Session> session_;
    StateForm form_ = StateForm::stacked;
    std::vector<std::string> names_;
    // Owns the text output_names_ points into, as names_ does for input_names_; neither may change
    // after load.
    std::vector<std::string> output_storage_;
    std::vector<const char*> input_names_;
    std::vector<const char*> output_names_;
    std::vector<std::int64_t> state_shape_;
    std::vector<std::int64_t> probability_shape_;
};

}  // namespace

std::shared_ptr<SileroModel> load_onnx_silero_model(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code does not throw, so a path that cannot be examined is
    // reported as not found too.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw std::runtime_error("Silero VAD model was not found: " + path.string());
    }
    return std::make_shared<OnnxSileroModel>(path);
}

}  // namespace tindrel::audio::internal
