#pragma once

// The steps of the hand-made voiceprint, each over whole arrays of frames: framing, windowing,
// the power spectra of all frames in one transform, the mel filterbank, the cepstral transform,
// the pitch search and the statistics the voiceprint is assembled from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "speakers/internal/vector_math.h"
#include "speakers/voiceprint.h"

namespace tindrel::speakers::internal {

// Frames of one signal, one row per frame, rows stored one after the other.
struct FrameMatrix {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<float> values;

    std::span<float> row(std::size_t index) { return {values.data() + index * columns, columns}; }
    std::span<const float> row(std::size_t index) const { return {values.data() + index * columns, columns}; }
};

// Frames that lie in one signal, read where they lie instead of copied: row i is the `length`
// values from starts[i] on.
struct FrameSpans {
    std::span<const float> signal;
    std::vector<std::size_t> starts;
    std::size_t length = 0;

    std::size_t rows() const { return starts.size(); }
    std::span<const float> row(std::size_t index) const { return signal.subspan(starts[index], length); }
};

// Frame length, hop and transform size for a sample rate: max(256, 25 ms), max(80, 10 ms) and the
// smallest power of two not below the frame length (400, 160 and 512 at 16 kHz).
struct FrameGeometry {
    std::size_t frame_length = 0;
    std::size_t hop = 0;
    std::size_t transform_size = 0;

    std::size_t bins() const { return transform_size / 2 + 1; }
};
FrameGeometry frame_geometry(int sample_rate);

// Frames starting at 0, hop, 2 x hop, ...; the tail that does not fill a frame is dropped. No
// frames when the signal is shorter than one frame. With `keep`, only the frames marked true.
FrameMatrix frame_audio(std::span<const float> signal, std::size_t frame_length, std::size_t hop,
                        const std::vector<bool>* keep = nullptr);

// The same frames as frame_audio, as spans of the signal.
FrameSpans frame_spans(std::span<const float> signal, std::size_t frame_length, std::size_t hop,
                       const std::vector<bool>* keep = nullptr);

// The rows of a frame matrix as spans of its values.
FrameSpans spans_of(const FrameMatrix& frames);

// The symmetric Hann window: 0.5 - 0.5 cos(2 pi n / (L - 1)); a single point is 1.
std::vector<float> hann_window(std::size_t length);

// Per frame, the squared magnitudes of the zero-padded real transform of the windowed frame
// (bins 0 to size / 2) plus `added` in every bin. One transform plan serves every frame of a call.
FrameMatrix power_spectra(const FrameSpans& frames, std::span<const float> window, std::size_t transform_size,
                          float added = 1e-10F);
FrameMatrix power_spectra(const FrameMatrix& frames, std::span<const float> window,
                          std::size_t transform_size, float added = 1e-10F);

double hz_to_mel(double hz);
double mel_to_hz(double mel);

inline constexpr std::size_t MEL_BANDS = 30;
inline constexpr std::size_t CEPSTRAL_COEFFICIENTS = 13;

// The 32 bin indices of the band edges: 70 Hz to min(7600, rate / 2 - 1) Hz equally spaced in
// mel, each floor((size + 1) f / rate), clipped to 0 ... size / 2.
std::vector<std::size_t> mel_edge_bins(int sample_rate, std::size_t transform_size);

// 30 triangular bands (rows) over the size / 2 + 1 bins (columns).
FrameMatrix mel_filterbank(int sample_rate, std::size_t transform_size);

// Per frame, the log band energies: ln(max(1e-10, power x filterbank)).
FrameMatrix log_band_energies(const FrameMatrix& power, const FrameMatrix& filterbank);

// Per row of log energies, the unnormalised DCT-II coefficients 1 to `coefficients` (c[0] dropped).
FrameMatrix dct(const FrameMatrix& log_energies, std::size_t coefficients = CEPSTRAL_COEFFICIENTS);

// The pitch of the frames that carry one, and how strongly it shows.
struct PitchTrack {
    std::vector<double> pitch_hz;
    std::vector<double> strength;
};

// Autocorrelation pitch of each frame (its mean removed, then windowed) between 70 and 350 Hz.
PitchTrack estimate_pitch(const FrameSpans& frames, std::span<const float> window, int sample_rate);
PitchTrack estimate_pitch(const FrameMatrix& frames, std::span<const float> window, int sample_rate);

struct MeanStd {
    double mean = 0.0;
    double std = 0.0;
};
// Mean and population standard deviation; both 0 for no values.
MeanStd mean_std(std::span<const double> values);

// The value at `percent` of the values sorted, interpolated linearly between neighbouring order
// statistics at rank percent / 100 x (count - 1). The values must not be empty.
double percentile(std::vector<double> values, double percent);

// A voice band of the band-ratio features: lower bound included, upper bound excluded.
struct VoiceBand {
    double low_hz = 0.0;
    double high_hz = 0.0;
};
// 80-250, 250-500, 500-1000, 1000-2000, 2000-3500 and 3500-min(7600, rate / 2) Hz.
std::array<VoiceBand, 6> voice_bands(int sample_rate);

// How many frames of the signal are made into floats and gone through at once. A chunk is whole
// transform blocks of 64 frames, so every frame is transformed exactly as in one pass over all.
inline constexpr std::size_t VOICEPRINT_FRAMES_PER_CHUNK = 64 * 64;

// The 64 features of a voiceprint before the mean is removed and the length scaled (non-finite
// values not yet replaced); absent when the audio does not qualify. The signal is read
// `frames_per_chunk` frames at a time (a multiple of 64); the features do not depend on it.
std::optional<std::vector<float>> voiceprint_features(std::span<const std::uint8_t> pcm, int sample_rate,
                                                       std::size_t frames_per_chunk = VOICEPRINT_FRAMES_PER_CHUNK);
// The same over PCM in pieces, as over the pieces joined.
std::optional<std::vector<float>> voiceprint_features(
    const PcmPieces& pieces, int sample_rate, std::size_t frames_per_chunk = VOICEPRINT_FRAMES_PER_CHUNK);

}  // namespace tindrel::speakers::internal
