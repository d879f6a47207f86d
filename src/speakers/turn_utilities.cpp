/*
 * Cuts PCM by time, joins two turns into one and splits overlong turns. A join runs in two steps:
 * the first builds times, audio, counts and clustering vector, and the second settles the
 * hand-made voiceprint and its confidence, which depend on the first step's totals. Audio is
 * either PCM held by the turn or a range in a file, and this decides whether a joined voiceprint
 * is computed from sound or averaged from the two stored ones. Throughout, an empty vector counts
 * as a missing one.
 */
#include "speakers/turn_utilities.h"

#include <algorithm>
#include <cmath>

#include "core/numbers.h"
#include "speakers/internal/turn_joining.h"
#include "speakers/internal/turn_measures.h"
#include "speakers/internal/vector_math.h"

namespace tindrel::speakers {

namespace {

using internal::effective_turn_voiceprint;
using internal::has_audio_reference;
using internal::turn_duration_seconds;
using internal::turn_speech_seconds;

constexpr int SAMPLE_WIDTH_BYTES = 2;
// Checked while the count is still a double, before it is cast to an integer.
constexpr double MAX_PARTS = 2147483647.0;

// The pointer leads into the argument, so it is valid only as long as the turn that owns the
// vector.
const core::Voiceprint* present(const std::optional<core::Voiceprint>& vector) {
    return vector && !vector->empty() ? &*vector : nullptr;
}

// The sample at `seconds`, halves to even, kept within [0, limit] so that no value is cast out of
// range; `otherwise` when the time is not a number.
long long sample_position(double seconds, int sample_rate, long long limit, long long otherwise) {
    const double position = seconds * sample_rate;
    // Clamping would let a NaN through to the rounding. Infinite positions need no such test, as
    // the clamp brings them to 0 or the limit.
    if (std::isnan(position)) return otherwise;
    return core::round_half_even(std::clamp(position, 0.0, static_cast<double>(limit)));
}

// The speech-weighted unit mean of the two hand-made voiceprints, or the one that can stand alone.
std::optional<core::Voiceprint> combined_speaker_voiceprint(const core::SpeakerTurn& left,
                                                            const core::SpeakerTurn& right) {
    const core::Voiceprint* left_vector = present(left.speaker_voiceprint);
    const core::Voiceprint* right_vector = present(right.speaker_voiceprint);
    if (!right_vector) return left_vector ? std::optional(*left_vector) : std::nullopt;
    if (!left_vector) return *right_vector;
    // Vectors of different lengths cannot be averaged, so the left one is kept unchanged.
    if (left_vector->size() != right_vector->size()) return *left_vector;
    // A turn with 3 s of speech counts three times as much as one with 1 s. The floor of 0.001
    // keeps both weights positive, so their sum cannot be zero.
    return internal::unit_scaled(internal::weighted_mean(*left_vector, std::max(0.001, turn_speech_seconds(left)),
                                                         *right_vector, std::max(0.001, turn_speech_seconds(right))));
}

// The window-weighted unit mean of the two effective vectors, or the one that can stand alone.
std::optional<core::Voiceprint> combined_clustering_voiceprint(const core::SpeakerTurn& left,
                                                               const core::SpeakerTurn& right) {
    const core::Voiceprint* left_vector = effective_turn_voiceprint(left);
    const core::Voiceprint* right_vector = effective_turn_voiceprint(right);
    if (!left_vector) return right_vector ? std::optional(*right_vector) : std::nullopt;
    if (!right_vector || left_vector->size() != right_vector->size()) return *left_vector;
    const auto weight = [](const core::SpeakerTurn& turn) {
        // A turn with no counted windows still weighs 1, so joining 6 windows with 0 gives weights
        // of 6 to 1.
        return static_cast<double>(std::max<std::int64_t>(1, turn.voiceprint_window_count));
    };
    return internal::unit_scaled(internal::weighted_mean(*left_vector, weight(left), *right_vector, weight(right)));
}

// Keeps a borrowed vector together with the confidence of the turn it came from.
struct InheritedVoiceprint {
    std::optional<core::Voiceprint> vector;
    bool confident = false;
};

// A confident side's voiceprint first, then any side's.
InheritedVoiceprint inherited_voiceprint(const core::SpeakerTurn& left, const core::SpeakerTurn& right) {
    const core::Voiceprint* left_vector = present(left.speaker_voiceprint);
    const core::Voiceprint* right_vector = present(right.speaker_voiceprint);
    // Confidence outranks side: a confident right vector is taken before an unconfident left one,
    // and left wins only between equals.
    if (left_vector && left.is_confident_voiceprint) return {*left_vector, true};
    if (right_vector && right.is_confident_voiceprint) return {*right_vector, true};
    if (left_vector) return {*left_vector, false};
    if (right_vector) return {*right_vector, false};
    return {};
}

}  // namespace

// Needs a vector, enough speech and enough windows together; both limits are inclusive.
bool is_confident_voiceprint(double speech_duration, const std::optional<core::Voiceprint>& vector,
                             std::int64_t window_count) {
    return present(vector) && speech_duration >= CONFIDENT_VOICEPRINT_SECONDS &&
           window_count >= CONFIDENT_VOICEPRINT_WINDOWS;
}

// Returns a view into the caller's bytes, which must outlive it. At 16000 Hz, 0.5 s to 1.0 s
// becomes samples 8000 to 16000 and so bytes 16000 to 32000. Times outside the buffer are cut to
// its ends.
std::span<const std::uint8_t> pcm_slice_view(std::span<const std::uint8_t> pcm_bytes, int sample_rate,
                                             double start_seconds, double end_seconds) {
    // A byte count serves as the limit for sample positions too. That is looser than needed, but
    // it keeps the doubling below from overflowing, and the byte offsets are capped again
    // afterwards.
    const auto limit = static_cast<long long>(pcm_bytes.size());
    const long long first = sample_position(start_seconds, sample_rate, limit, 0);
    // An end before the start, or one that is not a number, gives an empty slice. Without the max
    // the unsigned subtraction below would wrap around.
    const long long last = std::max(first, sample_position(end_seconds, sample_rate, limit, first));
    const auto begin = static_cast<std::size_t>(std::min(first * SAMPLE_WIDTH_BYTES, limit));
    const auto end = static_cast<std::size_t>(std::min(last * SAMPLE_WIDTH_BYTES, limit));
    return pcm_bytes.subspan(begin, end - begin);
}

// Copies the slice, so the result stays valid after the source buffer is gone.
core::PcmBytes slice_pcm(std::span<const std::uint8_t> pcm_bytes, int sample_rate, double start_seconds,
                         double end_seconds) {
    const std::span<const std::uint8_t> slice = pcm_slice_view(pcm_bytes, sample_rate, start_seconds, end_seconds);
    return core::PcmBytes(slice.begin(), slice.end());
}

namespace internal {

bool is_hand_made_extractor(const VoiceprintExtractor& extractor) {
    using HandMade = std::optional<core::Voiceprint>(std::span<const std::uint8_t>, int, int);
    // Succeeds only when the function object holds a plain function pointer of this exact type. A
    // lambda that merely calls extract_voiceprint is not recognised.
    HandMade* const* target = extractor.target<HandMade*>();
    return target != nullptr && *target == &extract_voiceprint;
}

bool shares_audio_file(const core::SpeakerTurn& left, const core::SpeakerTurn& right) {
    return has_audio_reference(left) && has_audio_reference(right) && *left.audio_path == *right.audio_path;
}

// One side with PCM is enough. When neither has any there is nothing to hear, and combine_turns
// averages the stored voiceprints instead.
bool hears_own_audio(const core::SpeakerTurn& left, const core::SpeakerTurn& right) {
    return !shares_audio_file(left, right) && !(left.pcm_bytes.empty() && right.pcm_bytes.empty());
}

std::size_t gap_bytes(const core::SpeakerTurn& left, const core::SpeakerTurn& right) {
    const double gap_samples = (right.started_at - left.ended_at) * left.sample_rate;
    // Written as a negation so that NaN ends here as well as touching or overlapping turns.
    if (!(gap_samples > 0.0)) return 0;
    const auto samples = core::try_round_half_even(gap_samples);
    // A gap of 0.5 s at 16000 Hz is 8000 samples, or 16000 bytes. A gap that cannot be rounded to
    // an integer adds no silence.
    return samples ? static_cast<std::size_t>(*samples) * SAMPLE_WIDTH_BYTES : 0;
}

// Puts the two buffers directly after each other, unlike the joined turn's own PCM, which may have
// silence between them.
core::PcmBytes heard_audio(std::span<const std::uint8_t> left_pcm, std::span<const std::uint8_t> right_pcm) {
    core::PcmBytes pcm;
    pcm.reserve(left_pcm.size() + right_pcm.size());
    pcm.insert(pcm.end(), left_pcm.begin(), left_pcm.end());
    pcm.insert(pcm.end(), right_pcm.begin(), right_pcm.end());
    return pcm;
}

std::optional<core::Voiceprint> heard_voiceprint(std::span<const std::uint8_t> pcm, int sample_rate,
                                                 const VoiceprintExtractor& voiceprint_extractor) {
    // Calling an empty std::function would throw, so a missing extractor simply yields no
    // voiceprint.
    if (!voiceprint_extractor) return std::nullopt;
    std::optional<core::Voiceprint> vector = voiceprint_extractor(pcm, sample_rate, SAMPLE_WIDTH_BYTES);
    // Callers test only whether the optional is set, so an empty vector must not pass as a result.
    if (vector && vector->empty()) vector.reset();
    return vector;
}

core::SpeakerTurn joined_without_voiceprint(const core::SpeakerTurn& left, const core::SpeakerTurn& right,
                                            const std::string& reason) {
    core::SpeakerTurn copy = left;
    // The move selects the overload that takes over its left argument; passing the copy as an
    // lvalue would call this function again without end.
    return joined_without_voiceprint(std::move(copy), right, reason);
}

// Takes left's PCM unless both turns refer to the same file, so anything that needs to hear left
// must run before this call. The result has no speaker voiceprint and no settled confidence until
// settle_joined_voiceprint has run.
core::SpeakerTurn joined_without_voiceprint(core::SpeakerTurn&& left, const core::SpeakerTurn& right,
                                            const std::string& reason) {
    const bool shared_audio = shares_audio_file(left, right);
    core::PcmBytes pcm;
    if (!shared_audio) {
        // Both sides are audio here, so the gap becomes silence: the joined samples then keep
        // matching the joined times, which cutting the turn later relies on.
        const std::size_t gap =
            !left.pcm_bytes.empty() && !right.pcm_bytes.empty() ? gap_bytes(left, right) : 0;
        // Left's buffer grows in place (geometrically), so a run of joins costs its audio once.
        pcm = std::move(left.pcm_bytes);
        // Zero bytes are silence in signed 16-bit PCM.
        pcm.insert(pcm.end(), gap, std::uint8_t{0});
        pcm.insert(pcm.end(), right.pcm_bytes.begin(), right.pcm_bytes.end());
    }
    // Expects left to come before right, as it takes the start from one and the end from the
    // other. Left's device name and cluster win when present, and window counts and speech seconds
    // add up, so the gap never counts as speech.
    core::SpeakerTurn joined{
        .source = left.source,
        .started_at = left.started_at,
        .ended_at = right.ended_at,
        .sample_rate = left.sample_rate,
        .pcm_bytes = std::move(pcm),
        .device_name = left.device_name && !left.device_name->empty() ? left.device_name : right.device_name,
        .clustering_voiceprint = combined_clustering_voiceprint(left, right),
        .local_cluster_id = left.local_cluster_id ? left.local_cluster_id : right.local_cluster_id,
        .voiceprint_window_count = left.voiceprint_window_count + right.voiceprint_window_count,
        .speech_duration = turn_speech_seconds(left) + turn_speech_seconds(right),
        .merge_reason = reason,
    };
    // Turns of one file carry no PCM after the join. Their range runs from the earlier start to
    // the later end and so includes whatever lies between them in the file.
    if (shared_audio) {
        joined.audio_path = left.audio_path;
        joined.audio_start_seconds =
            std::min(left.audio_start_seconds.value_or(0.0), right.audio_start_seconds.value_or(0.0));
        joined.audio_end_seconds =
            std::max(left.audio_end_seconds.value_or(0.0), right.audio_end_seconds.value_or(0.0));
    }
    return joined;
}

// Needs joined.speech_duration to be set, which joined_without_voiceprint does; it is read without
// a check. A missing own voiceprint is replaced by one inherited from left or right.
void settle_joined_voiceprint(core::SpeakerTurn& joined, std::optional<core::Voiceprint> own,
                              const core::SpeakerTurn& left, const core::SpeakerTurn& right) {
    bool inherited_confidence = false;
    if (!own) {
        InheritedVoiceprint inherited = inherited_voiceprint(left, right);
        own = std::move(inherited.vector);
        inherited_confidence = inherited.confident;
    }
    // Judged on the summed speech and windows, so two turns that were each too short can be
    // confident together. Confidence passed on with an inherited vector is kept even if the totals
    // fall short. This must come before own is moved away below.
    joined.is_confident_voiceprint =
        is_confident_voiceprint(*joined.speech_duration, own ? own : joined.clustering_voiceprint,
                                joined.voiceprint_window_count) ||
        inherited_confidence;
    joined.speaker_voiceprint = std::move(own);
}

}  // namespace internal

core::SpeakerTurn combine_turns(const core::SpeakerTurn& left, const core::SpeakerTurn& right,
                                const std::string& reason, const VoiceprintExtractor& voiceprint_extractor) {
    // Uses the copying overload, so left still holds its PCM when the voiceprint is computed
    // below.
    core::SpeakerTurn joined = internal::joined_without_voiceprint(left, right, reason);
    // The voiceprint hears the speech only, never the silence between the turns.
    std::optional<core::Voiceprint> own =
        internal::hears_own_audio(left, right)
            ? internal::heard_voiceprint(internal::heard_audio(left.pcm_bytes, right.pcm_bytes),
                                         left.sample_rate, voiceprint_extractor)
            : combined_speaker_voiceprint(left, right);
    // Comes last because confidence depends on the totals and the clustering vector already stored
    // in joined.
    internal::settle_joined_voiceprint(joined, std::move(own), left, right);
    return joined;
}

// Turns that need no cut are passed through unchanged, and the parts of a cut turn take its place
// in order.
std::vector<core::SpeakerTurn> split_long_turns(const std::vector<core::SpeakerTurn>& turns, double max_seconds) {
    std::vector<core::SpeakerTurn> result;
    result.reserve(turns.size());
    for (const core::SpeakerTurn& turn : turns) {
        const double duration = turn_duration_seconds(turn);
        // Cuts into equal parts instead of full ones with a short rest: 65 s with a maximum of 30
        // s gives 3 parts of about 21.7 s. The division comes before the check for a maximum of
        // zero, which is harmless for doubles because that turn is then kept whole.
        const double part_count = std::max(2.0, std::ceil(duration / max_seconds));
        // A duration that is not finite, or absurdly many parts, cannot be cut (nor counted).
        if (max_seconds <= 0.0 || duration <= max_seconds || !(part_count <= MAX_PARTS)) {
            result.push_back(turn);
            continue;
        }
        const auto parts = static_cast<std::size_t>(part_count);
        // Where in the turn the speech lies is not known here, so each part is credited with an
        // equal share.
        const double speech_share = turn_speech_seconds(turn) / part_count;
        const bool referenced = has_audio_reference(turn);
        const std::size_t byte_count = turn.pcm_bytes.size();
        std::size_t bytes_per_part = byte_count / parts;
        // Rounds down to whole samples, so no cut falls between the two bytes of one. 100 bytes in
        // 3 parts gives 32, 32 and 36, the last part taking the rest.
        bytes_per_part -= bytes_per_part % SAMPLE_WIDTH_BYTES;

        // Every part inherits the turn's remaining fields, including vectors, cluster and window
        // count. Dropping the PCM first keeps the loop from copying the whole recording for each
        // part.
        core::SpeakerTurn blank = turn;
        blank.pcm_bytes.clear();
        blank.pcm_bytes.shrink_to_fit();
        blank.merge_reason = "long_turn_split";
        for (std::size_t i = 0; i < parts; ++i) {
            core::SpeakerTurn part = blank;
            const double time_begin = duration * static_cast<double>(i) / part_count;
            // The same formula as the next part's beginning, so neighbouring parts meet without a
            // gap and rounding errors do not build up.
            const double time_end = duration * static_cast<double>(i + 1) / part_count;
            // Parts of a referenced turn get new times and file positions but no PCM of their own.
            if (referenced) {
                part.started_at = turn.started_at + time_begin;
                part.ended_at = turn.started_at + time_end;
                part.audio_start_seconds = *turn.audio_start_seconds + time_begin;
                part.audio_end_seconds = *turn.audio_start_seconds + time_end;
            } else {
                const std::size_t begin = i * bytes_per_part;
                const std::size_t end = i + 1 == parts ? byte_count : begin + bytes_per_part;
                part.pcm_bytes.assign(turn.pcm_bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                      turn.pcm_bytes.begin() + static_cast<std::ptrdiff_t>(end));
                if (turn.sample_rate > 0) {
                    const double bytes_per_second = static_cast<double>(SAMPLE_WIDTH_BYTES) * turn.sample_rate;
                    // Times follow from the byte offsets so that they match the audio actually
                    // cut: at 16000 Hz, a part beginning at byte 32000 starts 1 s into the turn.
                    part.started_at = turn.started_at + static_cast<double>(begin) / bytes_per_second;
                    part.ended_at = turn.started_at + static_cast<double>(end) / bytes_per_second;
                } else {
                    // Without a sample rate the bytes say nothing about time: cut the times evenly.
                    part.started_at = turn.started_at + time_begin;
                    part.ended_at = turn.started_at + time_end;
                }
            }
            // The equal share can exceed a part's own length, because parts cut by bytes may
            // differ in length from an even cut of the times.
            part.speech_duration = std::min(part.ended_at - part.started_at, speech_share);
            result.push_back(std::move(part));
        }
    }
    return result;
}

}  // namespace tindrel::speakers
