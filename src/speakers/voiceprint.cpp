/*
 * Turns 16-bit PCM into a hand-made voiceprint and compares two voiceprints by cosine. The
 * samples, whole or in pieces, are read through a mean-free signal that is cut into overlapping
 * frames; a loudness gate picks the active frames, and only those feed the pitch, cepstral and
 * spectral statistics. These are appended in a fixed order, and the resulting vector is centred,
 * scaled to unit length and rounded. Frames pass through in chunks, so that memory for them is
 * bounded by the chunk and not by the length of the recording. Input that is too short, too quiet
 * or has too little active speech yields no voiceprint.
 */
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

// Levels are on the scale where full amplitude is 1.0, so 0.002 is about 66 steps of a 16-bit
// sample.
constexpr double LEAST_SIGNAL_RMS = 0.002;
constexpr double LEAST_GATE_THRESHOLD = 0.006;
constexpr double PRE_EMPHASIS = 0.97;
constexpr double ROLL_OFF_SHARE = 0.85;
// The pitch feature is counted in octaves from here: a median of 90 Hz gives -1, 180 Hz gives 0
// and 360 Hz gives 1.
constexpr double REFERENCE_PITCH_HZ = 180.0;
// Needs at least one value, since it divides by their number. The squares are summed as doubles to
// keep the rounding error of long rows small.
double rms(std::span<const float> values) {
    double squares = 0.0;
    for (const float value : values) squares += double{value} * value;
    return std::sqrt(squares / static_cast<double>(values.size()));
}

// The samples of PCM that lies in one piece.
class WholeSamples {
public:
    explicit WholeSamples(std::span<const std::uint8_t> pcm) : pcm_(pcm) {}
    // An odd last byte is half a sample and is left out.
    std::size_t size() const { return pcm_.size() / 2; }
    std::int16_t at(std::size_t n) const {
        // The low byte comes first. The pair is joined unsigned and only then read as signed:
        // bytes 0x34 0xFF form 0xFF34, which is -204.
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm_[2 * n]) |
                                         static_cast<std::uint16_t>(pcm_[2 * n + 1] << 8));
    }

private:
    std::span<const std::uint8_t> pcm_;
};

// The samples of PCM in pieces that follow one another, every piece but the last of whole
// samples. The signal is read forwards, so the piece of the sample last read is kept at hand.
class PieceSamples {
public:
    explicit PieceSamples(const PcmPieces& pieces) {
        std::size_t bytes = 0;
        for (const std::span<const std::uint8_t> piece : pieces) {
            // A piece without a whole sample gets no entry, so the starts are strictly rising and
            // each entry holds at least one sample. Its bytes still count towards the total.
            if (piece.size() < 2) {
                bytes += piece.size();
                continue;
            }
            starts_.push_back(bytes / 2);
            pieces_.push_back(piece);
            bytes += piece.size();
        }
        // Pieces of 400, 0 and 601 bytes give starts 0 and 200 and a size of 500 samples; the odd
        // byte at the end is dropped.
        size_ = bytes / 2;
    }
    std::size_t size() const { return size_; }
    std::int16_t at(std::size_t n) const {
        // One unsigned comparison covers both sides: an n before the kept piece wraps to a huge
        // number. The initial count of 0 forces a search on the first read.
        if (n - first_ >= count_) find(n);
        const std::size_t i = 2 * (n - first_);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(current_[i]) |
                                         static_cast<std::uint16_t>(current_[i + 1] << 8));
    }

private:
    // Needs n below size(). With starts 0 and 200, sample 250 finds the end of the list, steps
    // back to the second piece and is read there as its sample 50. Reading changes the kept piece,
    // so one object must not be read from two threads at once.
    void find(std::size_t n) const {
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), n);
        const auto piece = static_cast<std::size_t>(after - starts_.begin()) - 1;
        current_ = pieces_[piece].data();
        first_ = starts_[piece];
        count_ = pieces_[piece].size() / 2;
    }

    std::vector<std::span<const std::uint8_t>> pieces_;
    std::vector<std::size_t> starts_;  // the first sample of each piece
    std::size_t size_ = 0;
    mutable const std::uint8_t* current_ = nullptr;
    mutable std::size_t first_ = 0;
    mutable std::size_t count_ = 0;
};

// The PCM as the mean-free float signal, made a stretch at a time where it is read: hours of
// speech as floats would hold twice the PCM they come from.
template <typename Samples>
class CenteredSignal {
public:
    explicit CenteredSignal(const Samples& samples) : samples_(samples), size_(samples.size()) {
        double sum = 0.0;
        for (std::size_t n = 0; n < size_; ++n) sum += plain(n);
        // Needs at least one sample; features_of turns empty input away before it builds the
        // signal.
        mean_ = static_cast<float>(sum / static_cast<double>(size_));
    }

    std::size_t size() const { return size_; }

    // Sample n; pre-emphasised, y[n] = x[n] - 0.97 x[n - 1] (y[0] = x[0]).
    float at(std::size_t n, bool emphasised) const {
        // The mean is taken off both samples before the emphasis, so a constant offset in the
        // recording reaches neither the plain nor the emphasised signal.
        const float value = plain(n) - mean_;
        if (!emphasised || n == 0) return value;
        return value - static_cast<float>(PRE_EMPHASIS) * (plain(n - 1) - mean_);
    }

    double rms() const {
        double squares = 0.0;
        for (std::size_t n = 0; n < size_; ++n) {
            const float value = at(n, false);
            squares += double{value} * value;
        }
        return std::sqrt(squares / static_cast<double>(size_));
    }

private:
    float plain(std::size_t n) const { return static_cast<float>(samples_.at(n)) / 32768.0F; }

    // Held by reference, so the samples must outlive the signal.
    const Samples& samples_;
    std::size_t size_;
    float mean_ = 0.0F;
};

// Hands the frames of the signal (all, or those marked in `keep`) to `visit` as FrameSpans of at
// most `frames_per_chunk` rows. A chunk's frames are made into one buffer of their own, where
// overlapping frames share their common samples; the frames come in their order.
template <typename Signal, typename Visit>
void for_frame_chunks(const Signal& signal, bool emphasised, const internal::FrameGeometry& geometry,
                      const std::vector<bool>* keep, std::size_t frames_per_chunk, Visit&& visit) {
    const std::size_t length = geometry.frame_length;
    // Without this check the unsigned subtraction below would wrap and give a huge frame count.
    if (signal.size() < length) return;
    // Only full frames count: 1000 samples with length 400 and hop 160 give 1 + 600 / 160 = 4
    // frames, the last ending at 880, and the remaining 120 samples lie in none.
    const std::size_t count = 1 + (signal.size() - length) / geometry.hop;
    std::vector<float> buffer;
    FrameSpans chunk{.signal = {}, .starts = {}, .length = length};
    std::size_t buffer_end = 0;  // the sample just past the buffer's last one
    const auto hand_over = [&] {
        // The signal is set only now, when the buffer has stopped growing. The visitor must take
        // what it needs before it returns, because buffer and starts are cleared for the next
        // chunk.
        chunk.signal = buffer;
        visit(std::as_const(chunk));
        buffer.clear();
        chunk.starts.clear();
    };
    for (std::size_t index = 0; index < count; ++index) {
        if (keep != nullptr && !(index < keep->size() && (*keep)[index])) continue;
        const std::size_t start = index * geometry.hop;
        std::size_t from = start;
        // A new chunk starts with an empty buffer, so its first frame is written in full even
        // where it overlaps the frame before.
        if (!chunk.starts.empty() && start < buffer_end) {
            // The buffer ends with the previous kept frame, so the overlap is counted back from
            // its end. With length 400, a frame at 160 after one at 0 starts at 400 - (400 - 160)
            // = 160, and only samples 400 to 559 are added.
            chunk.starts.push_back(buffer.size() - (buffer_end - start));
            from = buffer_end;
        } else {
            chunk.starts.push_back(buffer.size());
        }
        for (std::size_t n = from; n < start + length; ++n) buffer.push_back(signal.at(n, emphasised));
        buffer_end = start + length;
        if (chunk.starts.size() == frames_per_chunk) hand_over();
    }
    if (!chunk.starts.empty()) hand_over();
}

// Active frames are those at least as loud as max(0.006, min(1.8 x 30th, 0.35 x 95th percentile)).
template <typename Signal>
std::vector<bool> activity_gate(const Signal& signal, const internal::FrameGeometry& geometry,
                                std::size_t frames_per_chunk, std::size_t& active_count) {
    // One level per frame of the whole signal, in frame order, so that the index of a level is the
    // frame index that for_frame_chunks looks up in `keep`.
    std::vector<double> levels;
    for_frame_chunks(signal, false, geometry, nullptr, frames_per_chunk, [&](const FrameSpans& frames) {
        for (std::size_t r = 0; r < frames.rows(); ++r) levels.push_back(static_cast<float>(rms(frames.row(r))));
    });
    active_count = 0;
    if (levels.empty()) return {};
    const double peak = internal::percentile(levels, 95.0);
    const double floor = internal::percentile(levels, 30.0);
    // The share of the peak caps the threshold, so steady speech is not shut out by its own high
    // floor. A 30th percentile of 0.01 and a 95th of 0.1 give 0.018; 0.05 and 0.08 give 0.028
    // instead of 0.09.
    const double threshold = std::max(LEAST_GATE_THRESHOLD, std::min(1.8 * floor, 0.35 * peak));
    std::vector<bool> active(levels.size());
    for (std::size_t r = 0; r < levels.size(); ++r) {
        active[r] = levels[r] >= threshold;
        active_count += active[r] ? 1 : 0;
    }
    return active;
}

// Collects the features in the order they are added. That order is the layout of the voiceprint:
// the cosine compares position with position, so a change of order makes new vectors incomparable
// with older ones.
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
    // The values lie row by row, one row per frame, so a column follows one coefficient through
    // time.
    for (std::size_t r = 0; r < matrix.rows; ++r) values[r] = matrix.values[r * matrix.columns + index];
    return values;
}

// Adds three values per coefficient, grouped by kind: all means, then all deviations, then all
// deviations of the change from frame to frame. Changes are taken between neighbouring active
// frames, which may lie apart in the recording.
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
    // A larger value weighs more in the cosine, so these divisors set how much the cepstra count
    // against the other features.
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
            // A band includes its low edge and excludes its high one, so no bin falls into two
            // bands. With 16000 Hz and a transform of 512, bins are 31.25 Hz apart and the band
            // from 250 to 500 Hz holds bins 8 to 15.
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
                // A band without bins, as the top one at low sample rates, still takes its two
                // places, so that the vector length does not depend on the rate.
                features.add(internal::MeanStd{});
            }
        }
    }

private:
    // Expects powers above 0, as it takes the log of each and divides by their total.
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
            // The roll-off is the first bin where the running sum reaches the share: powers 5, 3,
            // 1, 1 need 8.5 and reach it at the third bin with 9.
            if (running >= ROLL_OFF_SHARE * total) {
                roll_off = frequencies_[k];
                break;
            }
        }
        const double count = static_cast<double>(p.size());
        centroids_.push_back(centroid / rate_);
        bandwidths_.push_back(std::sqrt(spread / total) / rate_);
        roll_offs_.push_back(roll_off / rate_);
        // The geometric mean over the arithmetic mean: 1 for equal powers, lower the more they
        // differ. Powers 1 and 4 give 2 / 2.5 = 0.8.
        flatnesses_.push_back(std::exp(log_sum / count) / (total / count));
        for (std::size_t b = 0; b < bands_.size(); ++b) {
            double band_power = 0.0;
            for (std::size_t k = band_bins_[b].first; k < band_bins_[b].second; ++k) band_power += p[k];
            // The lower limit keeps the log finite for a band without power, so the value runs
            // from about -2.3 to 0.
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

// Takes a copy because it sorts. The list must not be empty; an even count gives the mean of the
// middle two, so 100, 120, 140, 200 give 130.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

void add_pitch(Features& features, const internal::PitchTrack& track, std::size_t active_frames) {
    if (track.pitch_hz.empty()) {
        // Five zeros stand in for the five values added below, so that a signal without pitch gets
        // a vector of the same length.
        for (int i = 0; i < 5; ++i) features.add(0.0);
        return;
    }
    const auto pitch = internal::mean_std(track.pitch_hz);
    features.add(static_cast<double>(track.pitch_hz.size()) / static_cast<double>(active_frames));
    features.add(std::log2(std::max(1.0, median(track.pitch_hz)) / REFERENCE_PITCH_HZ));
    // The deviation is taken relative to the mean, so high and low voices with the same relative
    // movement score alike.
    features.add(pitch.std / std::max(1.0, pitch.mean));
    features.add(internal::mean_std(track.strength));
}

// Mean-free, unit length, 6 decimals; absent for a vector without length.
std::optional<core::Voiceprint> normalised(std::vector<float> values) {
    double sum = 0.0;
    for (float& value : values) {
        // Replaced before the sum, because a single NaN or infinity would spread through the mean
        // into every position.
        if (!std::isfinite(value)) value = 0.0F;
        sum += value;
    }
    const auto mean = static_cast<float>(sum / static_cast<double>(values.size()));
    double squares = 0.0;
    for (float& value : values) {
        // Without the mean, an offset common to all features no longer pulls the cosine of two
        // voiceprints up.
        value -= mean;
        squares += double{value} * value;
    }
    const auto norm = static_cast<float>(std::sqrt(squares));
    // Equal features leave nothing once the mean is gone, and dividing by such a norm would only
    // magnify rounding noise.
    if (!std::isfinite(norm) || norm <= 1e-8F) return std::nullopt;
    core::Voiceprint voiceprint;
    voiceprint.reserve(values.size());
    for (const float value : values) voiceprint.push_back(internal::round_to_places(value / norm, 6));
    return voiceprint;
}

}  // namespace

namespace internal {

// The top band ends at half the sample rate if that is below 7600 Hz: at 8000 Hz it runs from 3500
// to 4000, and at 7000 Hz or less it is empty.
std::array<VoiceBand, 6> voice_bands(int sample_rate) {
    return {{{80, 250},
             {250, 500},
             {500, 1000},
             {1000, 2000},
             {2000, 3500},
             {3500, std::min(7600.0, sample_rate / 2.0)}}};
}

namespace {

template <typename Samples>
std::optional<std::vector<float>> features_of(const Samples& samples, int sample_rate,
                                              std::size_t frames_per_chunk) {
    // Has to come first: the steps below divide by the sample count and by the rate.
    if (samples.size() == 0 || sample_rate <= 0) return std::nullopt;
    const auto least_samples = static_cast<std::size_t>(sample_rate * MIN_ACTIVE_SPEECH_SECONDS);
    if (samples.size() < least_samples) return std::nullopt;
    const CenteredSignal<Samples> signal(samples);
    if (signal.rms() < LEAST_SIGNAL_RMS) return std::nullopt;

    const auto geometry = frame_geometry(sample_rate);
    std::size_t active_count = 0;
    const std::vector<bool> active = activity_gate(signal, geometry, frames_per_chunk, active_count);
    if (active.empty()) return std::nullopt;
    // Each active frame counts as one hop, not as its full length, since overlapping frames would
    // count shared samples twice. For example 50 frames with a hop of 160 at 16000 Hz are 0.5
    // seconds.
    if (static_cast<double>(active_count * geometry.hop) / sample_rate < MIN_ACTIVE_SPEECH_SECONDS) {
        return std::nullopt;
    }

    // The pitch reads the plain signal, the spectra read it pre-emphasised.
    const auto window = hann_window(geometry.frame_length);
    internal::PitchTrack pitch;
    for_frame_chunks(signal, false, geometry, &active, frames_per_chunk, [&](const FrameSpans& frames) {
        internal::PitchTrack part = estimate_pitch(frames, window, sample_rate);
        pitch.pitch_hz.insert(pitch.pitch_hz.end(), part.pitch_hz.begin(), part.pitch_hz.end());
        pitch.strength.insert(pitch.strength.end(), part.strength.begin(), part.strength.end());
    });
    const FrameMatrix filterbank = mel_filterbank(sample_rate, geometry.transform_size);
    // Starts with no rows but a fixed column count, so that each chunk's rows can be appended at
    // the end and the frames stay in time order for the deltas.
    FrameMatrix cepstra{.rows = 0, .columns = CEPSTRAL_COEFFICIENTS, .values = {}};
    SpectralShape shape(sample_rate, geometry.bins(), geometry.transform_size);
    for_frame_chunks(signal, true, geometry, &active, frames_per_chunk, [&](const FrameSpans& frames) {
        const FrameMatrix power = power_spectra(frames, window, geometry.transform_size);
        const FrameMatrix part = dct(log_band_energies(power, filterbank));
        cepstra.values.insert(cepstra.values.end(), part.values.begin(), part.values.end());
        cepstra.rows += part.rows;
        shape.add_frames(power);
    });

    // The order of these three calls fixes the positions in the voiceprint.
    Features features;
    add_cepstral_statistics(features, cepstra);
    shape.add_to(features);
    add_pitch(features, pitch, active_count);
    return std::move(features.values());
}

}  // namespace

std::optional<std::vector<float>> voiceprint_features(std::span<const std::uint8_t> pcm, int sample_rate,
                                                      std::size_t frames_per_chunk) {
    if (pcm.empty()) return std::nullopt;
    return features_of(WholeSamples(pcm), sample_rate, frames_per_chunk);
}

std::optional<std::vector<float>> voiceprint_features(const PcmPieces& pieces, int sample_rate,
                                                      std::size_t frames_per_chunk) {
    return features_of(PieceSamples(pieces), sample_rate, frames_per_chunk);
}

}  // namespace internal

std::optional<core::Voiceprint> extract_voiceprint(std::span<const std::uint8_t> pcm, int sample_rate,
                                                   int sample_width_bytes) {
    // The samples are read as byte pairs, so other widths are turned away instead of misread.
    if (sample_width_bytes != 2) return std::nullopt;
    auto features = internal::voiceprint_features(pcm, sample_rate);
    if (!features) return std::nullopt;
    return normalised(std::move(*features));
}

// Takes no sample width: the pieces must hold 16-bit samples. Gives the voiceprint of the joined
// bytes without joining them.
std::optional<core::Voiceprint> extract_voiceprint_of_pieces(const PcmPieces& pieces, int sample_rate) {
    auto features = internal::voiceprint_features(pieces, sample_rate);
    if (!features) return std::nullopt;
    return normalised(std::move(*features));
}

double cosine_similarity(const std::vector<double>& left, const std::vector<double>& right) {
    // Vectors that cannot be compared get the lowest cosine there is, so they stay below any
    // threshold above -1.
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
    // Written as a negation so that a NaN norm also ends here, since it fails every comparison.
    if (!(left_norm > 0.0) || !(right_norm > 0.0)) return -1.0;
    return dot / (left_norm * right_norm);
}

}  // namespace tindrel::speakers
