#include "speakers/voiceprint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "speakers/internal/voiceprint_steps.h"

namespace tindrel::speakers {

namespace {

using internal::FrameMatrix;
using internal::FrameSpans;

constexpr double LEAST_SIGNAL_RMS = 0.002;
constexpr double LEAST_GATE_THRESHOLD = 0.006;
constexpr double PRE_EMPHASIS = 0.97;
constexpr double ROLL_OFF_SHARE = 0.85;
constexpr double REFERENCE_PITCH_HZ = 180.0;
// The active frames go through the spectra a chunk at a time, since hours of speech would hold
// 257 values a frame at once. A chunk is whole transform blocks of 64 frames, so every frame is
// transformed exactly as in one pass over all of them.
constexpr std::size_t FRAMES_PER_SPECTRA_CHUNK = 64 * 64;

std::vector<float> decode_centered(std::span<const std::uint8_t> pcm) {
    std::vector<float> samples(pcm.size() / 2);
    double sum = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                                   static_cast<std::uint16_t>(pcm[2 * i + 1] << 8));
        samples[i] = static_cast<float>(raw) / 32768.0F;
        sum += samples[i];
    }
    const auto mean = static_cast<float>(sum / static_cast<double>(samples.size()));
    for (float& sample : samples) sample -= mean;
    return samples;
}

double rms(std::span<const float> values) {
    double squares = 0.0;
    for (const float value : values) squares += double{value} * value;
    return std::sqrt(squares / static_cast<double>(values.size()));
}

// Active frames are those at least as loud as max(0.006, min(1.8 x 30th, 0.35 x 95th percentile)).
std::vector<bool> activity_gate(const FrameSpans& frames, std::size_t& active_count) {
    std::vector<double> levels(frames.rows());
    for (std::size_t r = 0; r < frames.rows(); ++r) levels[r] = static_cast<float>(rms(frames.row(r)));
    const double peak = internal::percentile(levels, 95.0);
    const double floor = internal::percentile(levels, 30.0);
    const double threshold = std::max(LEAST_GATE_THRESHOLD, std::min(1.8 * floor, 0.35 * peak));
    std::vector<bool> active(frames.rows());
    active_count = 0;
    for (std::size_t r = 0; r < frames.rows(); ++r) {
        active[r] = levels[r] >= threshold;
        active_count += active[r] ? 1 : 0;
    }
    return active;
}

// y[n] = x[n] - 0.97 x[n - 1], from the end backwards so that every x[n - 1] is still the plain one.
void pre_emphasise(std::vector<float>& signal) {
    for (std::size_t n = signal.size(); n-- > 1;) {
        signal[n] = signal[n] - static_cast<float>(PRE_EMPHASIS) * signal[n - 1];
    }
}

class Features {
public:
    void add(double value) { values_.push_back(static_cast<float>(value)); }
    void add(const internal::MeanStd& statistics) {
        add(statistics.mean);
        add(statistics.std);
    }
    std::vector<float>& values() { return values_; }

private:
    std::vector<float> values_;
};

std::vector<double> column(const FrameMatrix& matrix, std::size_t index) {
    std::vector<double> values(matrix.rows);
    for (std::size_t r = 0; r < matrix.rows; ++r) values[r] = matrix.values[r * matrix.columns + index];
    return values;
}

void add_cepstral_statistics(Features& features, const FrameMatrix& cepstra) {
    std::vector<internal::MeanStd> statistics;
    std::vector<double> delta_std;
    for (std::size_t k = 0; k < cepstra.columns; ++k) {
        const auto values = column(cepstra, k);
        statistics.push_back(internal::mean_std(values));
        std::vector<double> deltas;
        for (std::size_t r = 1; r < values.size(); ++r) {
            deltas.push_back(static_cast<float>(values[r]) - static_cast<float>(values[r - 1]));
        }
        delta_std.push_back(internal::mean_std(deltas).std);
    }
    for (const auto& s : statistics) features.add(s.mean / 20.0);
    for (const auto& s : statistics) features.add(s.std / 10.0);
    for (const double s : delta_std) features.add(s / 10.0);
}

// The spectral shape features, gathered frame by frame over the power spectra of one signal.
class SpectralShape {
public:
    SpectralShape(int sample_rate, std::size_t bins, std::size_t transform_size)
        : rate_(static_cast<double>(sample_rate)), frequencies_(bins), bands_(internal::voice_bands(sample_rate)) {
        for (std::size_t k = 0; k < bins; ++k) {
            frequencies_[k] =
                static_cast<float>(static_cast<double>(k) * rate_ / static_cast<double>(transform_size));
        }
        // Each band's bins, the first one and the one past its last (the frequencies only grow).
        for (std::size_t b = 0; b < bands_.size(); ++b) {
            std::size_t first = 0;
            while (first < frequencies_.size() && !(bands_[b].low_hz <= frequencies_[first])) ++first;
            std::size_t end = first;
            while (end < frequencies_.size() && frequencies_[end] < bands_[b].high_hz) ++end;
            band_bins_[b] = {first, end};
        }
    }

    void add_frames(const FrameMatrix& power) {
        for (std::size_t r = 0; r < power.rows; ++r) add_frame(power.row(r));
    }

    void add_to(Features& features) const {
        features.add(internal::mean_std(centroids_));
        features.add(internal::mean_std(bandwidths_));
        features.add(internal::mean_std(roll_offs_));
        features.add(internal::mean_std(flatnesses_));
        for (std::size_t b = 0; b < bands_.size(); ++b) {
            if (band_bins_[b].first < band_bins_[b].second) {
                features.add(internal::mean_std(band_ratios_[b]));
            } else {
                features.add(internal::MeanStd{});
            }
        }
    }

private:
    void add_frame(std::span<const float> p) {
        double total = 0.0;
        double weighted = 0.0;
        double log_sum = 0.0;
        for (std::size_t k = 0; k < p.size(); ++k) {
            total += p[k];
            weighted += p[k] * frequencies_[k];
            log_sum += std::log(double{p[k]});
        }
        const double centroid = weighted / total;
        double spread = 0.0;
        for (std::size_t k = 0; k < p.size(); ++k) {
            spread += (frequencies_[k] - centroid) * (frequencies_[k] - centroid) * p[k];
        }
        double running = 0.0;
        double roll_off = frequencies_.back();
        for (std::size_t k = 0; k < p.size(); ++k) {
            running += p[k];
            if (running >= ROLL_OFF_SHARE * total) {
                roll_off = frequencies_[k];
                break;
            }
        }
        const double count = static_cast<double>(p.size());
        centroids_.push_back(centroid / rate_);
        bandwidths_.push_back(std::sqrt(spread / total) / rate_);
        roll_offs_.push_back(roll_off / rate_);
        flatnesses_.push_back(std::exp(log_sum / count) / (total / count));
        for (std::size_t b = 0; b < bands_.size(); ++b) {
            double band_power = 0.0;
            for (std::size_t k = band_bins_[b].first; k < band_bins_[b].second; ++k) band_power += p[k];
            band_ratios_[b].push_back(std::log(std::max(band_power / total, 1e-6)) / 6.0);
        }
    }

    double rate_;
    std::vector<double> frequencies_;
    std::array<internal::VoiceBand, 6> bands_;
    std::array<std::pair<std::size_t, std::size_t>, 6> band_bins_{};
    std::vector<double> centroids_, bandwidths_, roll_offs_, flatnesses_;
    std::array<std::vector<double>, 6> band_ratios_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

void add_pitch(Features& features, const internal::PitchTrack& track, std::size_t active_frames) {
    if (track.pitch_hz.empty()) {
        for (int i = 0; i < 5; ++i) features.add(0.0);
        return;
    }
    const auto pitch = internal::mean_std(track.pitch_hz);
    features.add(static_cast<double>(track.pitch_hz.size()) / static_cast<double>(active_frames));
    features.add(std::log2(std::max(1.0, median(track.pitch_hz)) / REFERENCE_PITCH_HZ));
    features.add(pitch.std / std::max(1.0, pitch.mean));
    features.add(internal::mean_std(track.strength));
}

// Mean-free, unit length, 6 decimals; absent for a vector without length.
std::optional<core::Voiceprint> normalised(std::vector<float> values) {
    double sum = 0.0;
    for (float& value : values) {
        if (!std::isfinite(value)) value = 0.0F;
        sum += value;
    }
    const auto mean = static_cast<float>(sum / static_cast<double>(values.size()));
    double squares = 0.0;
    for (float& value : values) {
        value -= mean;
        squares += double{value} * value;
    }
    const auto norm = static_cast<float>(std::sqrt(squares));
    if (!std::isfinite(norm) || norm <= 1e-8F) return std::nullopt;
    core::Voiceprint voiceprint;
    voiceprint.reserve(values.size());
    for (const float value : values) voiceprint.push_back(internal::round_to_places(value / norm, 6));
    return voiceprint;
}

}  // namespace

namespace internal {

std::array<VoiceBand, 6> voice_bands(int sample_rate) {
    return {{{80, 250},
             {250, 500},
             {500, 1000},
             {1000, 2000},
             {2000, 3500},
             {3500, std::min(7600.0, sample_rate / 2.0)}}};
}

std::optional<std::vector<float>> voiceprint_features(std::span<const std::uint8_t> pcm, int sample_rate) {
    if (pcm.empty() || sample_rate <= 0) return std::nullopt;
    const auto least_samples = static_cast<std::size_t>(sample_rate * MIN_ACTIVE_SPEECH_SECONDS);
    if (pcm.size() / 2 < least_samples || pcm.size() < 2) return std::nullopt;
    std::vector<float> signal = decode_centered(pcm);
    if (rms(signal) < LEAST_SIGNAL_RMS) return std::nullopt;

    // The frames are read where they lie in the signal; long audio is never copied frame by frame.
    const auto geometry = frame_geometry(sample_rate);
    const FrameSpans all_frames = frame_spans(signal, geometry.frame_length, geometry.hop);
    if (all_frames.rows() == 0) return std::nullopt;
    std::size_t active_count = 0;
    const std::vector<bool> active = activity_gate(all_frames, active_count);
    if (static_cast<double>(active_count * geometry.hop) / sample_rate < MIN_ACTIVE_SPEECH_SECONDS) {
        return std::nullopt;
    }

    const auto window = hann_window(geometry.frame_length);
    const internal::PitchTrack pitch =
        estimate_pitch(frame_spans(signal, geometry.frame_length, geometry.hop, &active), window, sample_rate);
    // The pitch has read the plain signal; the spectra read it pre-emphasised, in its own place.
    pre_emphasise(signal);
    const FrameSpans emphasised = frame_spans(signal, geometry.frame_length, geometry.hop, &active);
    const FrameMatrix filterbank = mel_filterbank(sample_rate, geometry.transform_size);
    FrameMatrix cepstra{.rows = 0, .columns = CEPSTRAL_COEFFICIENTS, .values = {}};
    SpectralShape shape(sample_rate, geometry.bins(), geometry.transform_size);
    for (std::size_t first = 0; first < emphasised.rows(); first += FRAMES_PER_SPECTRA_CHUNK) {
        const std::size_t count = std::min(FRAMES_PER_SPECTRA_CHUNK, emphasised.rows() - first);
        const auto starts = emphasised.starts.begin() + static_cast<std::ptrdiff_t>(first);
        const FrameSpans chunk{.signal = emphasised.signal,
                               .starts = std::vector<std::size_t>(starts, starts + static_cast<std::ptrdiff_t>(count)),
                               .length = emphasised.length};
        const FrameMatrix power = power_spectra(chunk, window, geometry.transform_size);
        const FrameMatrix part = dct(log_band_energies(power, filterbank));
        cepstra.values.insert(cepstra.values.end(), part.values.begin(), part.values.end());
        cepstra.rows += part.rows;
        shape.add_frames(power);
    }

    Features features;
    add_cepstral_statistics(features, cepstra);
    shape.add_to(features);
    add_pitch(features, pitch, active_count);
    return std::move(features.values());
}

}  // namespace internal

std::optional<core::Voiceprint> extract_voiceprint(std::span<const std::uint8_t> pcm, int sample_rate,
                                                   int sample_width_bytes) {
    if (sample_width_bytes != 2) return std::nullopt;
    auto features = internal::voiceprint_features(pcm, sample_rate);
    if (!features) return std::nullopt;
    return normalised(std::move(*features));
}

double cosine_similarity(const std::vector<double>& left, const std::vector<double>& right) {
    if (left.size() != right.size() || left.empty()) return -1.0;
    double dot = 0.0;
    double left_sq = 0.0;
    double right_sq = 0.0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        dot += left[i] * right[i];
        left_sq += left[i] * left[i];
        right_sq += right[i] * right[i];
    }
    const double left_norm = std::sqrt(left_sq);
    const double right_norm = std::sqrt(right_sq);
    if (!(left_norm > 0.0) || !(right_norm > 0.0)) return -1.0;
    return dot / (left_norm * right_norm);
}

}  // namespace tindrel::speakers
