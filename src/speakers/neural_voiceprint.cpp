/*
 * Turns windows of PCM into unit-length embeddings by running the speaker model in batches. Each
 * window becomes a feature matrix, windows with equal frame counts are grouped so that a batch is
 * one rectangular block, and each group is cut into slices for the model. An output row is
 * normalised and written to the slot of its input window, so grouping does not change the result
 * order. Slots start absent and stay so unless a usable row arrives.
 */
#include "speakers/neural_voiceprint.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "speakers/internal/fbank.h"
#include "speakers/internal/shared_speaker_model.h"
#include "speakers/internal/vector_math.h"

namespace tindrel::speakers {

namespace {

// Audio of another rate or width is answered with absent vectors; nothing here resamples or
// converts it.
constexpr int MODEL_SAMPLE_RATE = 16000;
constexpr int MODEL_SAMPLE_WIDTH = 2;
constexpr double LEAST_EMBEDDING_NORM = 1e-8;
constexpr int EMBEDDING_DECIMALS = 7;

using internal::FrameMatrix;

// Windows whose features have the same number of frames, in input order.
struct FrameCountGroup {
    std::size_t frames = 0;
    std::vector<std::size_t> members{};
};

// Groups in the order in which their frame count first occurs.
std::vector<FrameCountGroup> group_by_frame_count(const std::vector<std::optional<FrameMatrix>>& features) {
    std::vector<FrameCountGroup> groups;
    std::map<std::size_t, std::size_t> group_of_frames;
    for (std::size_t index = 0; index < features.size(); ++index) {
        // A window without features joins no group, so its result slot is never written and stays
        // absent.
        if (!features[index]) continue;
        // groups.size() is the index the next push_back will fill, so a new frame count maps to
        // its coming group. Frame counts 98, 48, 98 give group 0 with windows 0 and 2, and group 1
        // with window 1.
        const auto [found, added] = group_of_frames.try_emplace(features[index]->rows, groups.size());
        if (added) groups.push_back(FrameCountGroup{.frames = features[index]->rows});
        groups[found->second].members.push_back(index);
    }
    return groups;
}

// The row scaled to unit length and rounded; absent for a row without length or with a value
// that is not finite.
std::optional<core::Voiceprint> unit_embedding(std::span<const float> row) {
    core::Voiceprint vector(row.begin(), row.end());
    for (const double value : vector) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    const double norm = internal::euclidean_norm(vector);
    // The negated comparison also turns away a norm that is not a number, and the floor keeps the
    // division below from blowing up a near-zero row.
    if (!(norm > LEAST_EMBEDDING_NORM) || !std::isfinite(norm)) return std::nullopt;
    for (double& value : vector) value = internal::round_to_places(value / norm, EMBEDDING_DECIMALS);
    return vector;
}

void embed_group(const internal::SpeakerModel& model, const FrameCountGroup& group,
                 const std::vector<std::optional<FrameMatrix>>& features, std::size_t slice_size,
                 std::vector<std::optional<core::Voiceprint>>& results) {
    const std::size_t matrix_values = group.frames * internal::FBANK_BANDS;
    std::vector<float> batch;
    for (std::size_t first = 0; first < group.members.size(); first += slice_size) {
        // The last slice may be short: 70 members with a slice size of 32 run as 32, 32 and 6.
        const std::size_t count = std::min(slice_size, group.members.size() - first);
        batch.resize(count * matrix_values);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& matrix = features[group.members[first + i]]->values;
            std::copy(matrix.begin(), matrix.end(),
                      batch.begin() + static_cast<std::ptrdiff_t>(i * matrix_values));
        }
        const FrameMatrix embeddings = model.run(batch, count, group.frames, internal::FBANK_BANDS);
        for (std::size_t i = 0; i < count; ++i)
            results[group.members[first + i]] = unit_embedding(embeddings.row(i));
    }
}

}  // namespace

std::vector<std::optional<core::Voiceprint>> extract_neural_voiceprints(
    const std::vector<std::span<const std::uint8_t>>& pcm_windows, int sample_rate, int sample_width_bytes,
    int batch_size) {
    std::vector<std::optional<core::Voiceprint>> results;
    try {
        // Sized inside the try, so a failed allocation is caught too and leaves the list empty.
        results.resize(pcm_windows.size());
        if (pcm_windows.empty() || sample_rate != MODEL_SAMPLE_RATE ||
            sample_width_bytes != MODEL_SAMPLE_WIDTH) {
            return results;
        }
        const auto model = internal::shared_speaker_model();
        std::vector<std::optional<FrameMatrix>> features;
        features.reserve(pcm_windows.size());
        for (const auto window : pcm_windows)
            features.push_back(internal::compute_fbank(window, sample_rate));
        // At least 1, since a slice size of 0 would keep the loop in embed_group from advancing.
        const auto slice_size = static_cast<std::size_t>(std::max(1, batch_size));
        for (const auto& group : group_by_frame_count(features)) {
            embed_group(*model, group, features, slice_size, results);
        }
    } catch (...) {
        // Slices finished before the failure keep their vectors; the remaining windows stay
        // absent.
        internal::log_inference_error(std::current_exception());
    }
    return results;
}

std::optional<core::Voiceprint> extract_neural_voiceprint(std::span<const std::uint8_t> pcm, int sample_rate,
                                                          int sample_width_bytes) {
    const auto results = extract_neural_voiceprints({pcm}, sample_rate, sample_width_bytes);
    return results.empty() ? std::nullopt : results.front();
}

}  // namespace tindrel::speakers
