/*
 * Cuts a signal into frames and turns each frame into a row of power values, one per frequency
 * bin, using FFTW. frame_geometry derives the sizes from the sample rate, frame_spans records
 * where frames start without copying samples, and frame_audio copies those frames into a matrix.
 * power_spectra takes either form, windows the frames, pads them with zeros and transforms them
 * block by block. Small wrappers own the FFTW memory and plans, and one mutex serialises making
 * and destroying plans.
 */
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "core/numbers.h"
#include "speakers/internal/voiceprint_steps.h"

namespace tindrel::speakers::internal {

namespace {

constexpr std::size_t FRAMES_PER_TRANSFORM_BLOCK = 64;

// FFTW's planner keeps global state: planning and destroying plans must not run on two threads at
// once. Executing a finished plan is safe.
std::mutex& fftw_planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct FftwFree {
    void operator()(void* memory) const { fftw_free(memory); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

template <typename T>
FftwBuffer<T> fftw_buffer(std::size_t count) {
    // At least one element is requested, so a null result means that memory ran out and not that
    // the count was zero.
    auto* memory = static_cast<T*>(fftw_malloc(sizeof(T) * std::max<std::size_t>(count, 1)));
    if (memory == nullptr) throw std::bad_alloc();
    return FftwBuffer<T>(memory);
}

class RealTransformPlan {
public:
    // `frames` transforms of `size` real points each, from `in` (size values per frame) to `out`
    // (size / 2 + 1 values per frame).
    RealTransformPlan(std::size_t size, std::size_t frames, double* in, fftw_complex* out) {
        const int n = static_cast<int>(size);
        const int bins = n / 2 + 1;
        const std::lock_guard lock(fftw_planner_mutex());
        // Frames lie end to end: input rows are n values apart and output rows n / 2 + 1.
        // FFTW_ESTIMATE chooses a plan without timing trial transforms, which keeps planning cheap
        // for a plan that serves a single power_spectra call.
        plan_ = fftw_plan_many_dft_r2c(1, &n, static_cast<int>(frames), in, nullptr, 1, n, out, nullptr, 1,
                                       bins, FFTW_ESTIMATE);
        if (plan_ == nullptr) throw std::runtime_error("FFTW could not plan a real transform");
    }
    ~RealTransformPlan() {
        const std::lock_guard lock(fftw_planner_mutex());
        fftw_destroy_plan(plan_);
    }
    // A copy would hold the same fftw_plan, and it would then be destroyed twice.
    RealTransformPlan(const RealTransformPlan&) = delete;
    RealTransformPlan& operator=(const RealTransformPlan&) = delete;

    void execute() { fftw_execute(plan_); }

private:
    fftw_plan plan_ = nullptr;
};

}  // namespace

// Frames last 25 ms and start every 10 ms, with floors of 256 and 80 samples; the transform is the
// smallest power of two that holds a frame. At 16000 Hz this gives 400, 160 and 512; at 8000 Hz
// the 200-sample frame is raised to 256, with hop 80 and transform 256.
FrameGeometry frame_geometry(int sample_rate) {
    FrameGeometry geometry;
    geometry.frame_length =
        static_cast<std::size_t>(std::max<long long>(256, core::round_half_even(sample_rate * 0.025)));
    geometry.hop =
        static_cast<std::size_t>(std::max<long long>(80, core::round_half_even(sample_rate * 0.010)));
    geometry.transform_size = 1;
    while (geometry.transform_size < geometry.frame_length) geometry.transform_size *= 2;
    return geometry;
}

FrameSpans frame_spans(std::span<const float> signal, std::size_t frame_length, std::size_t hop,
                       const std::vector<bool>* keep) {
    FrameSpans frames{.signal = signal, .starts = {}, .length = frame_length};
    if (frame_length == 0 || hop == 0 || signal.size() < frame_length) return frames;
    // Only whole frames count. 1000 samples with length 400 and hop 160 give 1 + 600 / 160 = 4
    // frames, starting at 0, 160, 320 and 480; the last 120 samples belong to none.
    const std::size_t count = 1 + (signal.size() - frame_length) / hop;
    frames.starts.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        // A frame past the end of `keep` is dropped, just like one marked false.
        if (keep != nullptr && !(index < keep->size() && (*keep)[index])) continue;
        frames.starts.push_back(index * hop);
    }
    return frames;
}

FrameSpans spans_of(const FrameMatrix& frames) {
    FrameSpans spans{.signal = frames.values, .starts = {}, .length = frames.columns};
    spans.starts.reserve(frames.rows);
    for (std::size_t r = 0; r < frames.rows; ++r) spans.starts.push_back(r * frames.columns);
    return spans;
}

FrameMatrix frame_audio(std::span<const float> signal, std::size_t frame_length, std::size_t hop,
                        const std::vector<bool>* keep) {
    const FrameSpans spans = frame_spans(signal, frame_length, hop, keep);
    FrameMatrix frames;
    frames.columns = frame_length;
    frames.rows = spans.rows();
    frames.values.reserve(frames.rows * frame_length);
    for (std::size_t r = 0; r < spans.rows(); ++r) {
        const auto row = spans.row(r);
        frames.values.insert(frames.values.end(), row.begin(), row.end());
    }
    return frames;
}

std::vector<float> hann_window(std::size_t length) {
    // The formula divides by length - 1, which is zero here. Length 5 gives 0, 0.5, 1, 0.5, 0.
    if (length == 1) return {1.0F};
    std::vector<float> window(length);
    for (std::size_t n = 0; n < length; ++n) {
        window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                            static_cast<double>(length - 1)));
    }
    return window;
}

FrameMatrix power_spectra(const FrameSpans& frames, std::span<const float> window, std::size_t transform_size,
                          float added) {
    FrameMatrix power;
    // Set before the early return, so a result without rows still tells its column count.
    power.columns = transform_size / 2 + 1;
    const std::size_t rows = frames.rows();
    if (rows == 0) return power;
    if (window.size() != frames.length || frames.length > transform_size) {
        throw std::invalid_argument("power_spectra: the window or transform does not fit the frames");
    }
    power.rows = rows;
    power.values.resize(power.rows * power.columns);
    // Blocks of frames go through buffers that stay in the cache, however long the audio.
    const std::size_t block = std::min(rows, FRAMES_PER_TRANSFORM_BLOCK);
    auto in = fftw_buffer<double>(block * transform_size);
    auto out = fftw_buffer<fftw_complex>(block * power.columns);
    // Planned before the input is written: planning may use the arrays as scratch space.
    RealTransformPlan whole_block(transform_size, block, in.get(), out.get());
    std::optional<RealTransformPlan> last_block;
    for (std::size_t first = 0; first < rows; first += block) {
        const std::size_t count = std::min(block, rows - first);
        // Only a final block shorter than the others needs its own plan, since a plan fixes its
        // number of transforms. 150 rows run as 64, 64 and 22; 40 rows make one block of 40 and
        // need no second plan.
        if (count < block) last_block.emplace(transform_size, count, in.get(), out.get());
        for (std::size_t r = 0; r < count; ++r) {
            const auto frame = frames.row(first + r);
            double* row = in.get() + r * transform_size;
            for (std::size_t n = 0; n < frame.size(); ++n) row[n] = static_cast<double>(frame[n] * window[n]);
            // The buffer starts uninitialised and is reused by later blocks, so the tail is
            // cleared for each row.
            std::fill(row + frame.size(), row + transform_size, 0.0);
        }
        (count < block ? *last_block : whole_block).execute();
        float* values = power.values.data() + first * power.columns;
        // Output rows and matrix rows are both packed at the same width, so one flat loop covers
        // the whole block.
        for (std::size_t i = 0; i < count * power.columns; ++i) {
            const float re = static_cast<float>(out[i][0]);
            const float im = static_cast<float>(out[i][1]);
            values[i] = re * re + im * im + added;
        }
    }
    return power;
}

FrameMatrix power_spectra(const FrameMatrix& frames, std::span<const float> window,
                          std::size_t transform_size, float added) {
    return power_spectra(spans_of(frames), window, transform_size, added);
}

}  // namespace tindrel::speakers::internal
