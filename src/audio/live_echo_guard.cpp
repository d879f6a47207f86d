#include "audio/live_echo_guard.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "audio/pcm16.h"
#include "core/numbers.h"

namespace tindrel::audio {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Lags beyond this many grid steps either way would make the per-batch work unbounded.
constexpr double MAX_LAG_STEPS = 100000.0;

bool within_unit_range(double value) {
    return value >= 0.0 && value <= 1.0;
}

std::vector<double> pcm_samples(const core::PcmBytes& pcm) {
    std::vector<double> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = pcm16_at(&pcm[2 * i]);
    }
    return samples;
}

// A count of samples from seconds × rate; a value that cannot be rounded counts as too many.
long long sample_count(double value) {
    return core::try_round_half_even(value).value_or(std::numeric_limits<long long>::max());
}

struct Match {
    double correlation = 0.0;
    double residual_ratio = 1.0;
};

struct Alignment {
    Match match;
    double coverage_ratio = 0.0;
    double lag_seconds = 0.0;
    // Where the compared runs begin in each batch, and how many samples they span.
    long long own_offset = 0;
    long long reference_offset = 0;
    long long available = 0;
};

// The search at sample resolution. Shifts are first ranked on block means of this many samples
// (a 2 kHz view of both batches, over at most max_compare_seconds of their overlap), the best few
// blocks and the grid's best lag are looked at sample by sample, ranked there on a sparse subset of
// at most RANKING_SAMPLES samples, and only the best few of those are measured in full.
constexpr long long BLOCK = 8;
constexpr std::size_t BLOCK_SHIFTS_KEPT = 3;
constexpr long long RANKING_SAMPLES = 8000;
constexpr std::size_t SHIFTS_MEASURED = 4;

double sum_of_squares(std::span<const double> values) {
    double sum = 0.0;
    for (double v : values) sum += v * v;
    return sum;
}

// How well the best-scaled copy of the reference run b explains the microphone run a. Both runs
// are scratch copies: they lose their means here.
std::optional<Match> measure_match(std::vector<double>& a, std::vector<double>& b, double energy_floor) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return std::nullopt;
    a.resize(n);
    b.resize(n);
    const double count = static_cast<double>(n);
    if (std::sqrt(sum_of_squares(a) / count) / 32768.0 < energy_floor) return std::nullopt;
    if (std::sqrt(sum_of_squares(b) / count) / 32768.0 < energy_floor) return std::nullopt;
    for (auto* run : {&a, &b}) {
        double mean = 0.0;
        for (double v : *run) mean += v;
        mean /= count;
        for (double& v : *run) v -= mean;
    }
    double ab = 0.0;
    for (std::size_t i = 0; i < n; ++i) ab += a[i] * b[i];
    const double aa = sum_of_squares(a);
    const double bb = sum_of_squares(b);
    const double norm_a = std::sqrt(aa);
    const double denominator = norm_a * std::sqrt(bb);
    if (denominator == 0.0 || bb == 0.0 || norm_a == 0.0) return std::nullopt;
    const double gain = ab / bb;
    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double left = a[i] - gain * b[i];
        residual += left * left;
    }
    return Match{.correlation = std::min(1.0, std::abs(ab) / denominator),
                 .residual_ratio = std::min(1.0, std::sqrt(residual) / norm_a)};
}

double normalised_rms(std::span<const double> values) {
    if (values.empty()) return 0.0;
    return std::sqrt(sum_of_squares(values) / static_cast<double>(values.size())) / 32768.0;
}

// The correlation of the runs a[i * stride], b[i * stride] (means removed, sign ignored), as a
// quick estimate to rank shifts by; 0 when either is flat.
double sparse_correlation(std::span<const double> a, std::span<const double> b, std::size_t count,
                          std::size_t stride) {
    double sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; i += stride, ++n) {
        const double x = a[i], y = b[i];
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
    }
    if (n == 0) return 0.0;
    const double m = static_cast<double>(n);
    const double va = saa - sa * sa / m, vb = sbb - sb * sb / m, cov = sab - sa * sb / m;
    if (!(va > 0.0) || !(vb > 0.0)) return 0.0;
    return std::abs(cov) / std::sqrt(va * vb);
}

class AlignmentSearch {
public:
    AlignmentSearch(const LiveEchoGuardOptions& options, int rate, long long minimum)
        : options_(options),
          rate_(rate),
          minimum_(minimum),
          max_samples_(std::max(1LL, sample_count(rate * options.max_compare_seconds))) {}

    // The lag with the highest correlation (the smaller one between equals), or nothing.
    std::optional<Alignment> best(const core::AudioBatch& own, std::span<const double> own_samples,
                                  const core::AudioBatch& reference,
                                  std::span<const double> reference_samples) {
        const double s0 = own.started_at, s1 = own.ended_at;
        const double r0 = reference.started_at, r1 = reference.ended_at;
        const auto own_count = static_cast<long long>(own_samples.size());
        const auto reference_count = static_cast<long long>(reference_samples.size());
        std::optional<Alignment> best;
        for (double lag : candidate_lags(s0 - r0, s1 - r1)) {
            const double common_start = std::max(s0, r0 + lag);
            const double common_end = std::min(s1, r1 + lag);
            if (!(common_end > common_start)) continue;
            const auto own_offset = core::try_round_half_even((common_start - s0) * rate_);
            const auto reference_offset = core::try_round_half_even((common_start - lag - r0) * rate_);
            const auto span = core::try_round_half_even((common_end - common_start) * rate_);
            if (!own_offset || !reference_offset || !span || *own_offset < 0 || *reference_offset < 0)
                continue;
            const long long available =
                std::min({own_count - *own_offset, reference_count - *reference_offset, *span});
            if (available < minimum_) continue;
            gather(own_samples.subspan(static_cast<std::size_t>(*own_offset)),
                   reference_samples.subspan(static_cast<std::size_t>(*reference_offset)), available);
            const auto match = measure_match(own_run_, reference_run_, options_.energy_floor);
            if (!match) continue;
            if (!best || match->correlation > best->match.correlation) {
                best = Alignment{
                    .match = *match,
                    .lag_seconds = lag,
                    .own_offset = *own_offset,
                    .reference_offset = *reference_offset,
                    .available = available,
                };
            }
        }
        if (!best) return best;
        refine(*best, s0, r0, own_samples, reference_samples);
        best->coverage_ratio = coverage(*best, own_samples);
        return best;
    }

private:
    // Two captures of one sound are never stamped a whole number of grid steps apart: their
    // clocks differ by some fraction of a step (and of a sample), and on speech the grid's best
    // lag can then lie a step or two beside the copy. So before the thresholds are applied the
    // alignment is refined at the resolution of single samples, over every shift within the lag
    // limit: ranked quickly on block means, then looked at sample by sample around the best
    // blocks and around the grid's best lag. A shift replaces the grid's lag only when its
    // correlation is strictly higher.
    void refine(Alignment& best, double s0, double r0, std::span<const double> own_samples,
                std::span<const double> reference_samples) {
        const auto own_count = static_cast<long long>(own_samples.size());
        const auto reference_count = static_cast<long long>(reference_samples.size());
        // Reference sample index = own sample index + shift; the shifts within the lag limit.
        const double centre = (s0 - r0) * rate_;
        const double reach = options_.max_lag_seconds * rate_;
        const auto lowest = static_cast<long long>(std::ceil(centre - reach - 1e-6));
        const auto highest = static_cast<long long>(std::floor(centre + reach + 1e-6));
        if (lowest > highest) return;

        std::vector<long long> shifts;
        const auto around = [&](long long middle, long long width) {
            for (long long shift = std::max(lowest, middle - width);
                 shift <= std::min(highest, middle + width); ++shift)
                shifts.push_back(shift);
        };
        around(best.reference_offset - best.own_offset, BLOCK);
        for (long long block_shift : best_block_shifts(own_samples, reference_samples, lowest, highest))
            around(block_shift * BLOCK, BLOCK);
        std::sort(shifts.begin(), shifts.end());
        shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());

        struct Ranked {
            double estimate;
            long long shift;
        };
        std::vector<Ranked> ranked;
        for (long long shift : shifts) {
            const long long own_offset = std::max(0LL, -shift);
            const long long available =
                std::min(own_count - own_offset, reference_count - own_offset - shift);
            if (available < minimum_) continue;
            const auto span = static_cast<std::size_t>(available);
            const auto stride = static_cast<std::size_t>(std::max(1LL, available / RANKING_SAMPLES));
            ranked.push_back(
                {sparse_correlation(
                     own_samples.subspan(static_cast<std::size_t>(own_offset), span),
                     reference_samples.subspan(static_cast<std::size_t>(own_offset + shift), span), span,
                     stride),
                 shift});
        }
        const std::size_t kept = std::min(SHIFTS_MEASURED, ranked.size());
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                          [](const Ranked& a, const Ranked& b) { return a.estimate > b.estimate; });
        ranked.resize(kept);
        // Measured in ascending lag order (descending shift), so that between equals the smaller lag wins.
        std::sort(ranked.begin(), ranked.end(),
                  [](const Ranked& a, const Ranked& b) { return a.shift > b.shift; });
        for (const Ranked& candidate : ranked) {
            const long long own_offset = std::max(0LL, -candidate.shift);
            const long long reference_offset = own_offset + candidate.shift;
            if (own_offset == best.own_offset && reference_offset == best.reference_offset) continue;
            const long long available = std::min(own_count - own_offset, reference_count - reference_offset);
            gather(own_samples.subspan(static_cast<std::size_t>(own_offset)),
                   reference_samples.subspan(static_cast<std::size_t>(reference_offset)), available);
            const auto match = measure_match(own_run_, reference_run_, options_.energy_floor);
            if (!match || !(match->correlation > best.match.correlation)) continue;
            best = Alignment{
                .match = *match,
                .lag_seconds = s0 - r0 - static_cast<double>(candidate.shift) / rate_,
                .own_offset = own_offset,
                .reference_offset = reference_offset,
                .available = available,
            };
        }
    }

    // The block shifts (in blocks of BLOCK samples) whose block means correlate best, over the
    // shifts from `lowest` to `highest` samples.
    std::vector<long long> best_block_shifts(std::span<const double> own_samples,
                                             std::span<const double> reference_samples, long long lowest,
                                             long long highest) {
        block_means(own_samples, own_blocks_);
        block_means(reference_samples, reference_blocks_);
        const auto own_count = static_cast<long long>(own_blocks_.size());
        const auto reference_count = static_cast<long long>(reference_blocks_.size());
        const long long longest = std::max(1LL, max_samples_ / BLOCK);
        struct Ranked {
            double estimate;
            long long shift;
        };
        std::vector<Ranked> ranked;
        for (long long shift = core::floor_div(lowest, BLOCK); shift <= -core::floor_div(-highest, BLOCK);
             ++shift) {
            const long long own_offset = std::max(0LL, -shift);
            const long long available =
                std::min({own_count - own_offset, reference_count - own_offset - shift, longest});
            if (available * BLOCK < minimum_) continue;
            const auto span = static_cast<std::size_t>(available);
            ranked.push_back(
                {sparse_correlation(
                     std::span<const double>(own_blocks_).subspan(static_cast<std::size_t>(own_offset), span),
                     std::span<const double>(reference_blocks_)
                         .subspan(static_cast<std::size_t>(own_offset + shift), span),
                     span, 1),
                 shift});
        }
        const std::size_t kept = std::min(BLOCK_SHIFTS_KEPT, ranked.size());
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                          [](const Ranked& a, const Ranked& b) { return a.estimate > b.estimate; });
        std::vector<long long> shifts;
        for (std::size_t i = 0; i < kept; ++i) shifts.push_back(ranked[i].shift);
        return shifts;
    }

    static void block_means(std::span<const double> samples, std::vector<double>& blocks) {
        blocks.assign(samples.size() / static_cast<std::size_t>(BLOCK), 0.0);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            double sum = 0.0;
            for (long long j = 0; j < BLOCK; ++j)
                sum += samples[i * static_cast<std::size_t>(BLOCK) + static_cast<std::size_t>(j)];
            blocks[i] = sum / static_cast<double>(BLOCK);
        }
    }

    // The share of the microphone batch that the compared stretch covers. Two segmenters never
    // cut one sound at quite the same frames, so a copy's batch often reaches a frame or two past
    // the remote batch, into the silence around the speech: an edge of the microphone batch
    // outside the compared stretch (which is outside the remote batch) is left out of the count
    // when it is below the energy floor. An edge with sound in it still counts, so a batch the
    // remote batch covers only in part stays no echo.
    double coverage(const Alignment& best, std::span<const double> own_samples) const {
        const auto own_count = static_cast<long long>(own_samples.size());
        long long counted = own_count;
        const long long stretch_end = std::min(own_count, best.own_offset + best.available);
        const auto leading =
            own_samples.first(static_cast<std::size_t>(std::clamp(best.own_offset, 0LL, own_count)));
        const auto trailing = own_samples.subspan(static_cast<std::size_t>(std::max(0LL, stretch_end)));
        for (const auto edge : {leading, trailing}) {
            if (!edge.empty() && normalised_rms(edge) < options_.energy_floor)
                counted -= static_cast<long long>(edge.size());
        }
        return std::min(1.0,
                        static_cast<double>(best.available) / static_cast<double>(std::max(1LL, counted)));
    }

    // The grid of steps, the limits themselves when the grid falls short of them, and the two
    // lags that line up the batches' starts or ends; ascending, without repeats.
    std::vector<double> candidate_lags(double start_lag, double end_lag) const {
        const double max_lag = options_.max_lag_seconds;
        const double step = options_.lag_step_seconds;
        const auto n = static_cast<long long>(max_lag / step);
        std::vector<double> lags;
        lags.reserve(static_cast<std::size_t>(2 * n + 5));
        for (long long k = -n; k <= n; ++k) lags.push_back(static_cast<double>(k) * step);
        if (max_lag != 0.0 && static_cast<double>(n) * step < max_lag) {
            lags.push_back(-max_lag);
            lags.push_back(max_lag);
        }
        for (double boundary : {start_lag, end_lag}) {
            if (std::abs(boundary) <= max_lag) lags.push_back(boundary);
        }
        std::sort(lags.begin(), lags.end());
        lags.erase(std::unique(lags.begin(), lags.end()), lags.end());
        return lags;
    }

    // Both runs from their offsets: `available` consecutive samples, or max_samples_ positions
    // spread evenly over them (both ends included) when there are more.
    void gather(std::span<const double> own, std::span<const double> reference, long long available) {
        own_run_.clear();
        reference_run_.clear();
        if (available <= max_samples_) {
            const auto count = static_cast<std::size_t>(available);
            own_run_.assign(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(count));
            reference_run_.assign(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(count));
            return;
        }
        const double last = static_cast<double>(available - 1);
        const double step = max_samples_ > 1 ? last / static_cast<double>(max_samples_ - 1) : 0.0;
        for (long long i = 0; i < max_samples_; ++i) {
            const double position = i == max_samples_ - 1 ? last : static_cast<double>(i) * step;
            const auto index = static_cast<std::size_t>(position);
            own_run_.push_back(own[index]);
            reference_run_.push_back(reference[index]);
        }
    }

    const LiveEchoGuardOptions& options_;
    int rate_;
    long long minimum_;
    long long max_samples_;
    std::vector<double> own_run_{};
    std::vector<double> reference_run_{};
    std::vector<double> own_blocks_{};
    std::vector<double> reference_blocks_{};
};

// A reference whose samples are given apart from its batch (which then carries only its times,
// rate and device).
struct Reference {
    core::AudioBatch batch;
    std::vector<double> samples{};
};

// The remote batches of one device that reach into the window from `from` to `to`, joined in
// time order into one reference, with silence where the device's segmenter kept nothing; one per
// device that has two or more of them. The two sides' segmenters cut one sound independently, so
// a microphone copy may run on where its original was closed and a next one begun; no single
// remote batch then covers it. The silence between them only lets a microphone batch through
// that was silent there too, so a batch with sound of its own in a gap stays no echo.
std::vector<Reference> joined_references(const std::deque<core::AudioBatch>& references, int rate, double from,
                                         double to) {
    std::vector<std::vector<const core::AudioBatch*>> devices;
    for (const core::AudioBatch& reference : references) {
        if (reference.sample_rate != rate || reference.ended_at < from || reference.started_at > to) continue;
        auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const auto& group) { return group.front()->device_name == reference.device_name; });
        if (device == devices.end()) devices.push_back({&reference});
        else device->push_back(&reference);
    }
    std::vector<Reference> joined;
    for (auto& group : devices) {
        if (group.size() < 2) continue;
        std::sort(group.begin(), group.end(),
                  [](const core::AudioBatch* a, const core::AudioBatch* b) { return a->started_at < b->started_at; });
        Reference reference{.batch = {.source = core::Source::remote,
                                      .started_at = group.front()->started_at,
                                      .ended_at = group.front()->ended_at,
                                      .sample_rate = rate,
                                      .device_name = group.front()->device_name},
                            .samples = {}};
        for (const core::AudioBatch* part : group) {
            const std::vector<double> samples = pcm_samples(part->pcm_bytes);
            const long long offset =
                std::max(0LL, sample_count((part->started_at - reference.batch.started_at) * rate));
            const auto at = static_cast<std::size_t>(offset);
            if (reference.samples.size() < at + samples.size()) reference.samples.resize(at + samples.size(), 0.0);
            std::copy(samples.begin(), samples.end(), reference.samples.begin() + static_cast<std::ptrdiff_t>(at));
            reference.batch.ended_at = std::max(reference.batch.ended_at, part->ended_at);
        }
        joined.push_back(std::move(reference));
    }
    return joined;
}

}  // namespace

LiveEchoGuard::LiveEchoGuard(LiveEchoGuardOptions options) : options_(options) {
    if (!(options_.max_lag_seconds >= 0.0))
        throw std::invalid_argument("max_lag_seconds cannot be negative.");
    if (!within_unit_range(options_.correlation_threshold)) {
        throw std::invalid_argument("correlation_threshold must be between 0 and 1.");
    }
    if (!(options_.energy_floor >= 0.0)) throw std::invalid_argument("energy_floor cannot be negative.");
    if (!within_unit_range(options_.residual_ratio_threshold)) {
        throw std::invalid_argument("residual_ratio_threshold must be between 0 and 1.");
    }
    if (!within_unit_range(options_.minimum_coverage_ratio)) {
        throw std::invalid_argument("minimum_coverage_ratio must be between 0 and 1.");
    }
    if (!(options_.min_compare_seconds > 0.0) || !(options_.lag_step_seconds > 0.0)) {
        throw std::invalid_argument("Echo comparison durations must be positive.");
    }
    if (!(options_.retention_seconds > 0.0) || !(options_.max_compare_seconds > 0.0)) {
        throw std::invalid_argument("Echo retention durations must be positive.");
    }
    if (!(options_.max_lag_seconds / options_.lag_step_seconds <= MAX_LAG_STEPS)) {
        throw std::invalid_argument("Echo lag step is too small for max_lag_seconds.");
    }
}

LiveEchoDecision LiveEchoGuard::observe(const core::AudioBatch& batch) {
    return batch.source == core::Source::remote ? remember_remote(batch) : classify_self(batch);
}

LiveEchoDecision LiveEchoGuard::remember_remote(const core::AudioBatch& batch) {
    if (batch.source != core::Source::remote) {
        throw std::invalid_argument("Only a remote batch can be an echo reference.");
    }
    Lock lock(mutex_);
    forget_older_than(batch.started_at);
    references_.push_back(batch);
    return LiveEchoDecision{.batch = batch};
}

LiveEchoDecision LiveEchoGuard::classify_self(const core::AudioBatch& batch) {
    if (batch.source != core::Source::self) {
        throw std::invalid_argument("Only a self batch can be classified as microphone echo.");
    }
    Lock lock(mutex_);
    forget_older_than(batch.started_at);
    LiveEchoDecision decision{.batch = batch};
    const std::vector<double> own = pcm_samples(batch.pcm_bytes);
    const int rate = batch.sample_rate;
    const long long minimum = std::max(1LL, sample_count(rate * options_.min_compare_seconds));
    if (static_cast<long long>(own.size()) < minimum) return decision;

    AlignmentSearch search(options_, rate, minimum);
    std::optional<Alignment> best;
    const core::AudioBatch* best_reference = nullptr;
    // Newest first: between equal correlations the newer reference wins.
    for (auto reference = references_.rbegin(); reference != references_.rend(); ++reference) {
        if (reference->sample_rate != rate) continue;
        const std::vector<double> samples = pcm_samples(reference->pcm_bytes);
        if (static_cast<long long>(samples.size()) < minimum) continue;
        const auto alignment = search.best(batch, own, *reference, samples);
        if (alignment && (!best || alignment->match.correlation > best->match.correlation)) {
            best = alignment;
            best_reference = &*reference;
        }
    }
    const auto is_echo = [&](const Alignment& alignment) {
        return alignment.match.correlation >= options_.correlation_threshold &&
               alignment.match.residual_ratio <= options_.residual_ratio_threshold &&
               alignment.coverage_ratio >= options_.minimum_coverage_ratio;
    };
    // A copy that no single remote batch covers is looked for in the remote batches it spans;
    // the single batches' best match stands unless that finds the echo.
    std::optional<Reference> joined_best;
    if (!best || !is_echo(*best)) {
        const double reach = options_.max_lag_seconds;
        for (Reference& reference :
             joined_references(references_, rate, batch.started_at - reach, batch.ended_at + reach)) {
            const auto alignment = search.best(batch, own, reference.batch, reference.samples);
            if (alignment && is_echo(*alignment) &&
                (!joined_best || alignment->match.correlation > best->match.correlation)) {
                best = alignment;
                joined_best = std::move(reference);
            }
        }
        if (joined_best) best_reference = &joined_best->batch;
    }
    if (!best) return decision;
    decision.correlation = best->match.correlation;
    decision.residual_ratio = best->match.residual_ratio;
    decision.coverage_ratio = best->coverage_ratio;
    decision.lag_seconds = best->lag_seconds;
    decision.remote_device_name = best_reference->device_name;
    decision.is_echo = is_echo(*best);
    return decision;
}

void LiveEchoGuard::clear() {
    Lock lock(mutex_);
    references_.clear();
}

void LiveEchoGuard::forget_older_than(double reference_time) {
    const double cutoff = reference_time - options_.retention_seconds - options_.max_lag_seconds;
    while (!references_.empty() && references_.front().ended_at < cutoff) references_.pop_front();
}

}  // namespace tindrel::audio
