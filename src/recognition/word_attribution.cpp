/*
 * Gives the timed words of one audio file to speaker turns and builds results on the
 * conversation's timeline. The turns are first checked and reduced to a context; each word then
 * gets the index of a turn in it, leftover words are recovered through their neighbours, and runs
 * of one identity become groups, which yield results unless their text is blank. Indices are
 * positions in the context's list, so these steps must share one unchanged list. Live batches get
 * their file references here too, in the form the context's checks expect.
 */
#include "recognition/word_attribution.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "core/constants.h"
#include "core/text.h"
#include "recognition/turn_results.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;

namespace {

// Tests presence only: a start of 0.0 counts as given. Whether the values are finite and in order
// is checked in attributed_media_context.
bool references_audio_range(const core::SpeakerTurn& turn) {
    return turn.audio_path && turn.audio_start_seconds && turn.audio_end_seconds;
}

// The emptiness test is needed because std::all_of answers true for an empty list.
bool all_reference_audio(const std::vector<core::SpeakerTurn>& turns) {
    return !turns.empty() && std::all_of(turns.begin(), turns.end(), references_audio_range);
}

// The path as the platform names the file: absolute, links resolved, and on Windows without case.
std::string comparable_path(const std::string& path) {
    // The error_code overloads report file-system failures without throwing, and each failure
    // falls back to a weaker form. weakly_canonical also accepts a path whose last parts do not
    // exist.
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) absolute = fs::path(path);
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) resolved = absolute.lexically_normal();
#ifdef _WIN32
    return core::case_fold(resolved.string());
#else
    return resolved.string();
#endif
}

// A turn's stretch as the nearest-turn search reads it: a missing start is 0, a missing or zero
// end is the start.
std::pair<double, double> search_stretch(const core::SpeakerTurn& turn) {
    // The search also accepts turns that no context has checked. Start 4.0 without an end becomes
    // the point 4.0 to 4.0, which overlaps nothing but still has a distance.
    const double start = turn.audio_start_seconds.value_or(0.0);
    const double end = turn.audio_end_seconds.value_or(0.0);
    return {start, end != 0.0 ? end : start};
}

// Who a piece speaks for: nobody, a local cluster, or (a turn without cluster) that one turn.
struct PieceIdentity {
    // The kind takes part in the comparison so that cluster 2 and the turn at position 2 stay
    // different speakers.
    enum class Kind { unattributed, cluster, turn } kind = Kind::unattributed;
    std::int64_t value = 0;
    bool operator==(const PieceIdentity&) const = default;
};

// Turns sharing a cluster get equal identities, so one utterance may run across several turns. The
// index must come from a search over this context's list; it is not range-checked here.
PieceIdentity identity_of(const AttributedMediaContext& context, const AttributedTextPiece& piece) {
    if (!piece.turn_index) return {};
    const core::SpeakerTurn& turn = context.turns[*piece.turn_index];
    if (turn.local_cluster_id) return {PieceIdentity::Kind::cluster, *turn.local_cluster_id};
    return {PieceIdentity::Kind::turn, static_cast<std::int64_t>(*piece.turn_index)};
}

struct PieceGroup {
    PieceIdentity identity{};
    double started_at = 0.0;
    double ended_at = 0.0;
    std::string text{};
    std::vector<std::size_t> turns{};  // distinct, in order of first appearance
};

// One pass in word order where only the last group can still grow: speakers A, B, A give three
// groups. Neighbouring pieces without a turn form groups of their own.
std::vector<PieceGroup> group_pieces(const AttributedMediaContext& context,
                                     const std::vector<AttributedTextPiece>& pieces) {
    std::vector<PieceGroup> groups;
    for (const AttributedTextPiece& piece : pieces) {
        const PieceIdentity identity = identity_of(context, piece);
        // With a group from 0.0 to 29.5, a word at 29.6 to 30.2 is close enough, but its end
        // passes the 30 s limit and it opens a new group. A single word longer than the limit
        // still gets a group.
        const bool joins = !groups.empty() && groups.back().identity == identity &&
                           piece.started_at - groups.back().ended_at <= ATTRIBUTED_GROUP_GAP_SECONDS &&
                           piece.ended_at - groups.back().started_at <= ATTRIBUTED_MAX_GROUP_DURATION_SECONDS;
        if (!joins) groups.push_back(PieceGroup{.identity = identity, .started_at = piece.started_at});
        PieceGroup& group = groups.back();
        group.ended_at = piece.ended_at;
        group.text += piece.text;
        if (piece.turn_index && std::find(group.turns.begin(), group.turns.end(), *piece.turn_index) == group.turns.end()) {
            group.turns.push_back(*piece.turn_index);
        }
    }
    return groups;
}

// The group's most trustworthy turn: a confident voiceprint, then more voiceprint windows, more
// speech, a longer turn; ties to the turn listed first.
std::optional<std::size_t> chosen_turn(const AttributedMediaContext& context, const PieceGroup& group) {
    // Tuples compare from left to right, so a later field counts only when the earlier ones are
    // equal: a confident voiceprint with 1 window beats an unconfident one with 5.
    const auto rank = [&](std::size_t index) {
        const core::SpeakerTurn& turn = context.turns[index];
        return std::make_tuple(turn.is_confident_voiceprint ? 1 : 0, turn.voiceprint_window_count,
                               turn.speech_duration.value_or(0.0), turn.duration_ms());
    };
    std::optional<std::size_t> best;
    for (const std::size_t index : group.turns) {
        if (!best || rank(index) > rank(*best)) best = index;
    }
    return best;
}

core::TranscriptionResult group_result(const AttributedMediaContext& context, const TimedWordTranscript& transcript,
                                       const PieceGroup& group, std::string text) {
    const std::optional<std::size_t> chosen = chosen_turn(context, group);
    // An unattributed group borrows source and device from the first turn, which exists because
    // attributed_media_context refuses an empty list. It gets no voiceprint or cluster from that
    // turn, and allow_context_speaker_assignment is false.
    const core::SpeakerTurn& voice = context.turns[chosen.value_or(0)];
    core::TranscriptionResult result{
        .source = voice.source,
        .started_at = context.timeline_origin + group.started_at,
        .ended_at = context.timeline_origin + group.ended_at,
        .recognized_at = transcript.recognized_at,
        .language = transcript.language,
        .language_probability = transcript.language_probability,
        .text = std::move(text),
        .device_name = voice.device_name,
        .allow_context_speaker_assignment = chosen.has_value(),
    };
    if (chosen) {
        result.speaker_voiceprint = voice.speaker_voiceprint;
        result.clustering_voiceprint = voice.clustering_voiceprint;
        result.local_cluster_id = voice.local_cluster_id;
        result.voiceprint_quality = voiceprint_quality(voice);
    }
    return result;
}

}  // namespace

bool should_use_attributed_media(const std::vector<core::SpeakerTurn>& turns, std::optional<double> duration_seconds) {
    // NaN fails both comparisons, and the negation turns that into a refusal. Exactly 300 s is
    // accepted here and refused by should_use_attributed_chunks.
    if (!duration_seconds || !(*duration_seconds > 0.0 && *duration_seconds <= MAX_ATTRIBUTED_MEDIA_SECONDS)) {
        return false;
    }
    return all_reference_audio(turns);
}

bool should_use_attributed_chunks(const std::vector<core::SpeakerTurn>& turns, std::optional<double> duration_seconds) {
    if (!duration_seconds || !std::isfinite(*duration_seconds) || !(*duration_seconds > MAX_ATTRIBUTED_MEDIA_SECONDS)) {
        return false;
    }
    return all_reference_audio(turns);
}

AttributedMediaContext attributed_media_context(const std::vector<core::SpeakerTurn>& turns,
                                                std::optional<double> duration_seconds) {
    if (turns.empty()) throw std::invalid_argument("Attributed media needs at least one speaker turn.");
    if (!std::all_of(turns.begin(), turns.end(), references_audio_range)) {
        throw std::invalid_argument("Every attributed media turn must reference its audio range.");
    }
    const std::string& audio_path = *turns.front().audio_path;
    for (const core::SpeakerTurn& turn : turns) {
        if (*turn.audio_path != audio_path) throw std::invalid_argument("Attributed media turns must reference one audio file.");
    }
    for (const core::SpeakerTurn& turn : turns) {
        const double start = *turn.audio_start_seconds;
        const double end = *turn.audio_end_seconds;
        if (!std::isfinite(start) || !std::isfinite(end) || start < 0.0 || end < start) {
            throw std::invalid_argument("Attributed media turn has an invalid audio range.");
        }
    }

    int smallest_rate = std::numeric_limits<int>::max();
    double lowest_origin = std::numeric_limits<double>::infinity();
    double highest_origin = -std::numeric_limits<double>::infinity();
    double origin_sum = 0.0;
    double inferred_duration = 0.0;
    for (const core::SpeakerTurn& turn : turns) {
        smallest_rate = std::min(smallest_rate, turn.sample_rate);
        // Turns of one recording agree on this value: a turn at 105.0 cut from file second 5.0 and
        // one at 112.5 cut from 12.5 both give 100.0.
        const double origin = turn.started_at - *turn.audio_start_seconds;
        lowest_origin = std::min(lowest_origin, origin);
        highest_origin = std::max(highest_origin, origin);
        origin_sum += origin;
        inferred_duration = std::max(inferred_duration, *turn.audio_end_seconds);
    }
    // One sample of the coarsest turn, but never below 0.1 ms.
    const double tolerance = std::max(1.0 / std::max(1, smallest_rate), 0.0001);
    if (!(highest_origin - lowest_origin <= tolerance)) {
        throw std::invalid_argument("Attributed media turns have inconsistent timeline origins.");
    }
    const double duration = duration_seconds.value_or(inferred_duration);
    if (!std::isfinite(duration) || duration < 0.0) {
        throw std::invalid_argument("Attributed media duration must be finite and non-negative.");
    }
    // Can fail only for a given duration, since the inferred one is the largest end itself.
    if (inferred_duration - duration > tolerance) {
        throw std::invalid_argument("Attributed media turns extend beyond the media duration.");
    }
    return AttributedMediaContext{
        .turns = turns,
        .audio_path = audio_path,
        .duration_seconds = duration,
        .timeline_origin = origin_sum / static_cast<double>(turns.size()),
    };
}

std::optional<std::size_t> nearest_speaker_turn_index(const std::vector<core::SpeakerTurn>& turns, double started_at,
                                                      double ended_at, double max_gap_seconds) {
    std::optional<std::size_t> best;
    double best_overlap = 0.0;
    double best_distance = 0.0;
    for (std::size_t index = 0; index < turns.size(); ++index) {
        const auto [start, end] = search_stretch(turns[index]);
        // A word from 2.0 to 3.0 and a turn from 2.6 to 5.0 overlap by 0.4 s. Separate stretches
        // would come out negative, so they are raised to 0 and distance decides between them.
        const double overlap = std::max(0.0, std::min(ended_at, end) - std::max(started_at, start));
        double distance = 0.0;
        if (ended_at < start) {
            distance = start - ended_at;
        } else if (started_at > end) {
            distance = started_at - end;
        }
        if (!best || overlap > best_overlap || (overlap == best_overlap && distance < best_distance)) {
            best = index;
            best_overlap = overlap;
            best_distance = distance;
        }
    }
    // A gap equal to the limit is kept. A zero-length word inside a turn has no overlap but also
    // distance 0, so it keeps its turn.
    if (best && best_overlap <= 0.0 && best_distance > max_gap_seconds) return std::nullopt;
    return best;
}

// Take a turn from 0.0 to 5.0 and words at 4.8 to 5.0, 6.2 to 6.4, 7.3 to 7.6 and 8.5 to 8.7, of
// which the direct search places only the first. The forward pass attaches the second (1.2 s from
// the turn) and, through it, the third (2.3 s); the fourth follows closely but lies 3.5 s from the
// turn and stays unattributed.
std::vector<AttributedTextPiece> recover_connected_unattributed_pieces(const std::vector<core::SpeakerTurn>& turns,
                                                                       std::vector<AttributedTextPiece> pieces) {
    const auto attach = [&](std::size_t index, std::size_t neighbour_index) {
        AttributedTextPiece& piece = pieces[index];
        const AttributedTextPiece& neighbour = pieces[neighbour_index];
        // A turn already given is never overwritten, and past this line the neighbour has one, so
        // the final comparison cannot match two empty values.
        if (piece.turn_index || !neighbour.turn_index) return;
        const double gap = neighbour_index > index ? neighbour.started_at - piece.ended_at
                                                   : piece.started_at - neighbour.ended_at;
        if (gap > ATTRIBUTED_WORD_CHAIN_GAP_SECONDS) return;
        const std::optional<std::size_t> own = nearest_speaker_turn_index(
            turns, piece.started_at, piece.ended_at, ATTRIBUTED_CONTEXT_RECOVERY_GAP_SECONDS);
        if (own == neighbour.turn_index) piece.turn_index = own;
    };
    const std::size_t count = pieces.size();
    // The index drops before the body runs: 4 pieces are visited as 2, 1, 0. The guard keeps count
    // - 1 from wrapping around for an empty list.
    for (std::size_t index = count >= 2 ? count - 1 : 0; index-- > 0;) attach(index, index + 1);
    for (std::size_t index = 1; index < count; ++index) attach(index, index - 1);
    return pieces;
}

std::vector<core::TranscriptionResult> attribute_timed_media(const std::vector<core::SpeakerTurn>& turns,
                                                             const TimedWordTranscript& transcript) {
    validate_timed_word_transcript(transcript);
    if (turns.empty()) return {};
    const AttributedMediaContext context = attributed_media_context(turns, transcript.duration_seconds);
    if (comparable_path(context.audio_path) != comparable_path(transcript.audio_path)) {
        throw std::invalid_argument("Speaker turns and timed-word transcript reference different audio files.");
    }
    // Comes after the checks, so a transcript of another file is refused even when it has no
    // words.
    if (transcript.words.empty()) return {};

    std::vector<AttributedTextPiece> pieces;
    pieces.reserve(transcript.words.size());
    for (const TimedWordToken& word : transcript.words) {
        pieces.push_back(AttributedTextPiece{
            .started_at = word.started_at,
            .ended_at = word.ended_at,
            .text = word.text,
            .turn_index = nearest_speaker_turn_index(context.turns, word.started_at, word.ended_at),
        });
    }
    // Recovery must precede grouping: a word left without a turn has a different identity and
    // would split its speaker's utterance.
    pieces = recover_connected_unattributed_pieces(context.turns, std::move(pieces));

    std::vector<core::TranscriptionResult> results;
    for (const PieceGroup& group : group_pieces(context, pieces)) {
        std::string text(core::strip_blanks(group.text));
        if (text.empty()) continue;
        results.push_back(group_result(context, transcript, group, std::move(text)));
    }
    return results;
}

std::vector<core::TranscriptionResult> transcribe_attributed_media(const std::vector<core::SpeakerTurn>& turns,
                                                                   WhisperModel& model,
                                                                   std::optional<double> duration_seconds) {
    if (turns.empty()) return {};
    // Building the context first makes bad turns fail before the costly decoding;
    // attribute_timed_media then checks them again against the duration the transcript reports.
    const AttributedMediaContext context = attributed_media_context(turns, duration_seconds);
    return attribute_timed_media(context.turns, decode_timed_media(context.audio_path, model, context.duration_seconds));
}

std::pair<std::vector<core::SpeakerTurn>, double> reference_live_batch_turns(const core::AudioBatch& batch,
                                                                             const std::vector<core::SpeakerTurn>& turns,
                                                                             const std::string& audio_path) {
    if (batch.sample_rate <= 0) throw std::invalid_argument("Live batch sample rate must be positive.");
    if (batch.pcm_bytes.size() % core::SAMPLE_WIDTH_BYTES != 0) {
        throw std::invalid_argument("Live batch PCM must contain complete 16-bit samples.");
    }
    // 64000 bytes at 16000 Hz are 32000 two-byte samples, which gives 2.0 s.
    const double duration = static_cast<double>(batch.pcm_bytes.size()) /
                            (static_cast<double>(batch.sample_rate) * core::SAMPLE_WIDTH_BYTES);
    std::vector<core::SpeakerTurn> referenced;
    referenced.reserve(turns.size());
    for (const core::SpeakerTurn& turn : turns) {
        if (turn.source != batch.source) throw std::invalid_argument("Live turns must have the same source as their batch.");
        if (turn.sample_rate != batch.sample_rate) throw std::invalid_argument("Live turns must use the batch sample rate.");
        const double relative_start = turn.started_at - batch.started_at;
        const double relative_end = turn.ended_at - batch.started_at;
        if (!std::isfinite(relative_start) || !std::isfinite(relative_end) || relative_end < relative_start) {
            throw std::invalid_argument("Live turn has invalid timeline bounds.");
        }
        const double file_start = std::clamp(relative_start, 0.0, duration);
        // Starting the range at file_start keeps the stretch from turning negative. In a 2 s batch
        // from 100.0, a turn from 99.8 to 101.5 becomes file seconds 0.0 to 1.5; a turn wholly
        // outside is kept with zero length.
        const double file_end = std::clamp(relative_end, file_start, duration);
        core::SpeakerTurn copy = turn;
        // Rebuilt from the clamped values so that started_at minus audio_start_seconds gives the
        // batch start for each turn, as the origin check in attributed_media_context needs.
        copy.started_at = batch.started_at + file_start;
        copy.ended_at = batch.started_at + file_end;
        copy.audio_path = audio_path;
        copy.audio_start_seconds = file_start;
        copy.audio_end_seconds = file_end;
        referenced.push_back(std::move(copy));
    }
    return {std::move(referenced), duration};
}

}  // namespace tindrel::recognition
