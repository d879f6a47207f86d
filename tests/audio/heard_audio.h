#pragma once

// Where a batch's audio was heard: its sound is found in the 16 kHz reference of what the source
// played (its parts one after another, the pauses left out), and that position is turned into the
// wall-clock time at which the source delivered it.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/records.h"
#include "native_audio.h"
#include "support/live_call.h"

namespace tindrel::audio::testing {

// One part of what a source played: its 16 kHz mono reference, and its length in the source.
struct PlayedPart {
    std::vector<std::int16_t> reference;
};

struct Heard {
    double position = 0.0;  // seconds into the joined reference
    double wall = 0.0;      // when the source delivered it
};

// `part_starts`: when the source began delivering each part (wall clock).
inline std::optional<Heard> heard(const core::AudioBatch& batch, const std::vector<PlayedPart>& parts,
                                  const std::vector<double>& part_starts) {
    std::vector<std::int16_t> joined;
    std::vector<double> offsets;
    for (const PlayedPart& part : parts) {
        offsets.push_back(static_cast<double>(joined.size()) / 16000.0);
        joined.insert(joined.end(), part.reference.begin(), part.reference.end());
    }
    const double length = static_cast<double>(joined.size()) / 16000.0;
    const std::optional<double> position =
        tindrel::testing::locate_in(batch.pcm_bytes, joined, length / 2, length / 2 + 1.0);
    if (!position) return std::nullopt;
    // The part that holds the middle of the batch: its start may lie a few samples off a part's
    // start, where the joined reference runs on without the pause.
    const double middle = *position + static_cast<double>(batch.pcm_bytes.size()) / 32000.0 / 2;
    std::size_t k = 0;
    while (k + 1 < offsets.size() && offsets[k + 1] <= middle) ++k;
    return Heard{.position = *position, .wall = part_starts.at(k) + (*position - offsets[k])};
}

inline std::optional<Heard> heard(const core::AudioBatch& batch, const std::vector<PlayedPart>& parts,
                                  const PacedSource& source) {
    std::vector<double> starts;
    for (std::size_t k = 0; k < parts.size(); ++k) starts.push_back(source.part_started_at(k));
    return heard(batch, parts, starts);
}

inline std::vector<std::int16_t> samples_of(const core::PcmBytes& pcm) {
    std::vector<std::int16_t> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8));
    return samples;
}

inline std::vector<std::int16_t> silence_16k(double seconds) {
    return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 16000), 0);
}

inline std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> pieces) {
    std::vector<std::int16_t> out;
    for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

}  // namespace tindrel::audio::testing
