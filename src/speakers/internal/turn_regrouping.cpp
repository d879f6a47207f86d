#include "speakers/internal/turn_regrouping.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "speakers/internal/hand_made_layout.h"
#include "speakers/internal/turn_joining.h"
#include "speakers/internal/turn_measures.h"
#include "speakers/vector_clustering.h"

namespace tindrel::speakers::internal {

namespace {

constexpr std::size_t NEURAL_VOICEPRINT_SIZE = 256;

bool has_clustering_vector(const core::SpeakerTurn& turn) {
    return turn.clustering_voiceprint && !turn.clustering_voiceprint->empty();
}

// Joins turns onto the last kept one as repeated combine_turns would, but extracts the hand-made
// voiceprint of a join only when it is read: the last join's when the run ends, and an earlier
// one's only when every later join of the run finds none in its own audio and inherits. A run of
// n joins then costs one extraction instead of n over ever longer audio.
class JoinRun {
public:
    JoinRun(std::span<const std::uint8_t> buffer, const VoiceprintExtractor& extractor)
        : buffer_(buffer), extractor_(extractor) {}

    // `right` must stay where it is until the run is settled.
    void join(AnalysedTurn& last, const AnalysedTurn& right, const std::string& reason) {
        // Without audio of its own a join reads the sides' voiceprints at once, and so does the
        // clustering vector of a side that has none of its own.
        if (shares_audio_file(last.turn, right.turn) || (last.audio.empty() && right.audio.empty())) {
            settle(last);
            last.turn = combine_turns(last.turn, right.turn, reason, extractor_);
            last.audio = TurnAudio();
            return;
        }
        if (!has_clustering_vector(last.turn)) settle(last);
        const std::size_t left_bytes = last.audio.size();
        const std::size_t gap =
            !last.audio.empty() && !right.audio.empty() ? gap_bytes(last.turn, right.turn) : 0;
        core::SpeakerTurn joined = joined_without_voiceprint(last.turn, right.turn, reason);
        last.audio.append_silence(gap);
        last.audio.append(right.audio);
        steps_.push_back(
            {std::move(last.turn), &right.turn, left_bytes, left_bytes + gap, right.audio.size()});
        last.turn = std::move(joined);
    }

    // Gives `last`, the run's result, and every join before it their hand-made voiceprints.
    void settle(AnalysedTurn& last) {
        if (steps_.empty()) return;
        const auto joined = [&](std::size_t step) -> core::SpeakerTurn& {
            return step + 1 < steps_.size() ? steps_[step + 1].left : last.turn;
        };
        // The latest join that finds a voiceprint in what it hears; those after it inherit.
        std::size_t first_inheriting = 0;
        for (std::size_t step = steps_.size(); step-- > 0;) {
            const Step& join = steps_[step];
            // Every join's audio begins the run's: it heard its left part and then right's.
            TurnAudio heard = last.audio.part(0, join.left_bytes);
            heard.append(last.audio.part(join.right_offset, join.right_offset + join.right_bytes));
            std::optional<core::Voiceprint> own = heard_voiceprint(heard, last.turn.sample_rate);
            if (own) {
                settle_joined_voiceprint(joined(step), std::move(own), join.left, *join.right);
                first_inheriting = step + 1;
                break;
            }
        }
        for (std::size_t step = first_inheriting; step < steps_.size(); ++step) {
            settle_joined_voiceprint(joined(step), std::nullopt, steps_[step].left, *steps_[step].right);
        }
        steps_.clear();
    }

private:
    // The hand-made voiceprint reads the pieces of what a join heard where they lie; any other
    // extractor gets them put together.
    std::optional<core::Voiceprint> heard_voiceprint(const TurnAudio& heard, int sample_rate) const {
        if (hand_made_) {
            std::optional<core::Voiceprint> vector =
                extract_voiceprint_of_pieces(heard.pieces(buffer_), sample_rate);
            if (vector && vector->empty()) vector.reset();
            return vector;
        }
        return heard.read(buffer_, [&](std::span<const std::uint8_t> pcm) {
            return internal::heard_voiceprint(pcm, sample_rate, extractor_);
        });
    }

    // One join: the turn it joined onto, the turn joined, how many bytes of the joined audio came
    // from the left turn, and where in it right's bytes lie.
    struct Step {
        core::SpeakerTurn left;
        const core::SpeakerTurn* right;
        std::size_t left_bytes;
        std::size_t right_offset;
        std::size_t right_bytes;
    };

    std::span<const std::uint8_t> buffer_;
    const VoiceprintExtractor& extractor_;
    const bool hand_made_ = is_hand_made_extractor(extractor_);
    std::vector<Step> steps_;
};

}  // namespace

std::vector<AnalysedTurn> recluster_turns(std::vector<AnalysedTurn> turns, double neural_threshold) {
    std::vector<std::size_t> with_vector;
    std::vector<core::Voiceprint> vectors;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (const core::Voiceprint* vector = effective_turn_voiceprint(turns[i].turn)) {
            with_vector.push_back(i);
            vectors.push_back(*vector);
        }
    }
    if (vectors.size() <= 1) return turns;
    const bool all_neural = std::all_of(vectors.begin(), vectors.end(), [](const core::Voiceprint& vector) {
        return vector.size() == NEURAL_VOICEPRINT_SIZE;
    });
    if (all_neural) {
        const std::vector<std::int64_t> ids = iterative_cluster_vectors(vectors, neural_threshold);
        for (std::size_t k = 0; k < with_vector.size(); ++k)
            turns[with_vector[k]].turn.local_cluster_id = ids[k];
        return turns;
    }

    // Vectors of different lengths never share a cluster, so each kind is clustered on its own:
    // hand-made vectors through their turns' windows, any others as one vector each.
    // Each hand-made turn belongs to one group: that of its window voice, or one of its own.
    std::vector<std::size_t> hand_made;
    std::vector<std::size_t> group_of_turn;
    std::vector<WindowSum> hand_made_groups;
    std::map<std::int64_t, std::size_t> group_of_voice;
    std::vector<std::size_t> others;
    std::vector<core::Voiceprint> other_vectors;
    // Turns grouped by their window voice alone, and their groups.
    std::vector<std::pair<std::size_t, std::size_t>> voice_alone_turns;
    for (std::size_t k = 0; k < with_vector.size(); ++k) {
        if (vectors[k].size() != HAND_MADE_VOICEPRINT_SIZE) {
            others.push_back(k);
            other_vectors.push_back(std::move(vectors[k]));
            continue;
        }
        const AnalysedTurn& turn = turns[with_vector[k]];
        WindowSum windows = turn.windows.sum.size() == HAND_MADE_VOICEPRINT_SIZE ? turn.windows : WindowSum{};
        const bool voice_alone = windows.count == 0 && turn.only_stray_windows && turn.window_voice;
        if (windows.count == 0 && !voice_alone) windows.add(vectors[k]);
        std::size_t group = hand_made_groups.size();
        if (turn.window_voice) {
            const auto [entry, added] = group_of_voice.try_emplace(*turn.window_voice, group);
            group = entry->second;
        }
        if (group == hand_made_groups.size()) hand_made_groups.emplace_back();
        hand_made_groups[group].add(windows);
        if (voice_alone) voice_alone_turns.emplace_back(k, group);
        hand_made.push_back(k);
        group_of_turn.push_back(group);
    }
    // A voice that no other turn brings a window is read from those turns' own vectors.
    std::vector<bool> without_windows(hand_made_groups.size());
    for (std::size_t group = 0; group < hand_made_groups.size(); ++group)
        without_windows[group] = hand_made_groups[group].count == 0;
    for (const auto& [k, group] : voice_alone_turns) {
        if (without_windows[group]) hand_made_groups[group].add(vectors[k]);
    }
    std::vector<std::pair<int, std::int64_t>> kind_and_id(with_vector.size());
    const std::vector<std::int64_t> hand_made_ids =
        cluster_by_window_linkage(hand_made_groups, HAND_MADE_RECLUSTER_THRESHOLD, PitchApart::close_told_by_pitch);
    for (std::size_t j = 0; j < hand_made.size(); ++j) kind_and_id[hand_made[j]] = {0, hand_made_ids[group_of_turn[j]]};
    const std::vector<std::int64_t> other_ids = iterative_cluster_vectors(
        other_vectors, std::max(neural_threshold, LEGACY_SPEAKER_CLUSTER_THRESHOLD));
    for (std::size_t j = 0; j < others.size(); ++j) kind_and_id[others[j]] = {1, other_ids[j]};
    // Ids from 1 in the order the clusters first appear, over both kinds.
    std::map<std::pair<int, std::int64_t>, std::int64_t> ids;
    for (std::size_t k = 0; k < with_vector.size(); ++k) {
        const auto [entry, added] =
            ids.try_emplace(kind_and_id[k], static_cast<std::int64_t>(ids.size()) + 1);
        turns[with_vector[k]].turn.local_cluster_id = entry->second;
    }
    return turns;
}

std::vector<AnalysedTurn> merge_short_turns(std::vector<AnalysedTurn> turns,
                                            std::span<const std::uint8_t> buffer,
                                            const VoiceprintExtractor& voiceprint_extractor) {
    if (turns.size() <= 1) return turns;
    std::vector<AnalysedTurn> kept;
    kept.push_back(std::move(turns.front()));
    JoinRun run(buffer, voiceprint_extractor);
    for (std::size_t i = 1; i < turns.size(); ++i) {
        const AnalysedTurn& turn = turns[i];
        AnalysedTurn& last = kept.back();
        if (last.turn.local_cluster_id && last.turn.local_cluster_id == turn.turn.local_cluster_id) {
            run.join(last, turn, "same_cluster");
        } else if (!effective_turn_voiceprint(turn.turn) &&
                   turn.turn.ended_at - turn.turn.started_at < WEAK_TURN_SECONDS) {
            run.join(last, turn, "missing_voiceprint_sticky");
        } else {
            run.settle(last);
            kept.push_back(std::move(turns[i]));
        }
    }
    run.settle(kept.back());
    return kept;
}

}  // namespace tindrel::speakers::internal
