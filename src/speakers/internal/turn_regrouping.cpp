#include "speakers/internal/turn_regrouping.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "speakers/internal/turn_measures.h"
#include "speakers/vector_clustering.h"

namespace tindrel::speakers::internal {

namespace {

constexpr std::size_t NEURAL_VOICEPRINT_SIZE = 256;

}  // namespace

std::vector<core::SpeakerTurn> recluster_turns(std::vector<core::SpeakerTurn> turns,
                                               double neural_threshold) {
    std::vector<std::size_t> with_vector;
    std::vector<core::Voiceprint> vectors;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (const core::Voiceprint* vector = effective_turn_voiceprint(turns[i])) {
            with_vector.push_back(i);
            vectors.push_back(*vector);
        }
    }
    if (vectors.size() <= 1) return turns;
    const bool all_neural = std::all_of(vectors.begin(), vectors.end(), [](const core::Voiceprint& vector) {
        return vector.size() == NEURAL_VOICEPRINT_SIZE;
    });
    const double threshold =
        all_neural ? neural_threshold : std::max(neural_threshold, LEGACY_SPEAKER_CLUSTER_THRESHOLD);
    const std::vector<std::int64_t> ids = iterative_cluster_vectors(vectors, threshold);
    for (std::size_t k = 0; k < with_vector.size(); ++k) turns[with_vector[k]].local_cluster_id = ids[k];
    return turns;
}

std::vector<core::SpeakerTurn> merge_short_turns(std::vector<core::SpeakerTurn> turns,
                                                 const VoiceprintExtractor& voiceprint_extractor) {
    if (turns.size() <= 1) return turns;
    std::vector<core::SpeakerTurn> kept;
    kept.push_back(std::move(turns.front()));
    for (std::size_t i = 1; i < turns.size(); ++i) {
        core::SpeakerTurn& turn = turns[i];
        core::SpeakerTurn& last = kept.back();
        if (last.local_cluster_id && last.local_cluster_id == turn.local_cluster_id) {
            last = combine_turns(last, turn, "same_cluster", voiceprint_extractor);
        } else if (!effective_turn_voiceprint(turn) && turn.ended_at - turn.started_at < WEAK_TURN_SECONDS) {
            last = combine_turns(last, turn, "missing_voiceprint_sticky", voiceprint_extractor);
        } else {
            kept.push_back(std::move(turn));
        }
    }
    return kept;
}

}  // namespace tindrel::speakers::internal
