#include "speakers/internal/turn_regrouping.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "speakers/internal/turn_joining.h"
#include "speakers/internal/turn_measures.h"
#include "speakers/vector_clustering.h"

namespace tindrel::speakers::internal {

namespace {

constexpr std::size_t NEURAL_VOICEPRINT_SIZE = 256;

// What a join heard (left's PCM followed directly by right's), made in the joined PCM itself:
// right's bytes are moved down over the silence of the gap before them for as long as this
// lives, then put back. A copy would hold a run's audio twice, hours of it for one long voice.
class HeardInPlace {
public:
    HeardInPlace(core::PcmBytes& joined_pcm, std::size_t left_bytes, std::size_t right_offset,
                 std::size_t right_bytes)
        : pcm_(joined_pcm), left_bytes_(left_bytes), right_offset_(right_offset), right_bytes_(right_bytes) {
        if (right_offset_ != left_bytes_) std::memmove(at(left_bytes_), at(right_offset_), right_bytes_);
    }
    HeardInPlace(const HeardInPlace&) = delete;
    HeardInPlace& operator=(const HeardInPlace&) = delete;
    ~HeardInPlace() {
        if (right_offset_ == left_bytes_) return;
        std::memmove(at(right_offset_), at(left_bytes_), right_bytes_);
        std::memset(at(left_bytes_), 0, right_offset_ - left_bytes_);  // the gap was silence
    }

    std::span<const std::uint8_t> pcm() const {
        return std::span<const std::uint8_t>(pcm_).first(left_bytes_ + right_bytes_);
    }

private:
    std::uint8_t* at(std::size_t offset) { return pcm_.data() + offset; }

    core::PcmBytes& pcm_;
    std::size_t left_bytes_;
    std::size_t right_offset_;
    std::size_t right_bytes_;
};

bool has_clustering_vector(const core::SpeakerTurn& turn) {
    return turn.clustering_voiceprint && !turn.clustering_voiceprint->empty();
}

// Joins turns onto the last kept one as repeated combine_turns would, but extracts the hand-made
// voiceprint of a join only when it is read: the last join's when the run ends, and an earlier
// one's only when every later join of the run finds none in its own audio and inherits. A run of
// n joins then costs one extraction instead of n over ever longer audio.
class JoinRun {
public:
    explicit JoinRun(const VoiceprintExtractor& extractor) : extractor_(extractor) {}

    // `right` must stay where it is until the run is settled.
    void join(core::SpeakerTurn& last, const core::SpeakerTurn& right, const std::string& reason) {
        // Without audio of its own a join reads the sides' voiceprints at once, and so does the
        // clustering vector of a side that has none of its own.
        if (!hears_own_audio(last, right)) {
            settle(last);
            last = combine_turns(last, right, reason, extractor_);
            return;
        }
        if (!has_clustering_vector(last)) settle(last);
        const std::size_t left_bytes = last.pcm_bytes.size();
        // Every later join's PCM starts with this one's, so the last turn's PCM serves them all:
        // the join takes it over instead of copying it.
        core::SpeakerTurn joined = joined_without_voiceprint(std::move(last), right, reason);
        core::PcmBytes().swap(last.pcm_bytes);
        // Right's samples end the joined PCM; they are read there, so right's own may go.
        const std::size_t right_bytes = right.pcm_bytes.size();
        steps_.push_back({std::move(last), &right, left_bytes, joined.pcm_bytes.size() - right_bytes, right_bytes});
        last = std::move(joined);
    }

    // Gives `last`, the run's result, and every join before it their hand-made voiceprints.
    void settle(core::SpeakerTurn& last) {
        if (steps_.empty()) return;
        const auto joined = [&](std::size_t step) -> core::SpeakerTurn& {
            return step + 1 < steps_.size() ? steps_[step + 1].left : last;
        };
        // The latest join that finds a voiceprint in what it hears; those after it inherit.
        std::size_t first_inheriting = 0;
        for (std::size_t step = steps_.size(); step-- > 0;) {
            const Step& join = steps_[step];
            std::optional<core::Voiceprint> own;
            {
                const HeardInPlace heard(last.pcm_bytes, join.left_bytes, join.right_offset, join.right_bytes);
                own = heard_voiceprint(heard.pcm(), last.sample_rate, extractor_);
            }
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
    // One join: the turn it joined onto (without its PCM), the turn joined, how many bytes of the
    // joined PCM came from the left turn, and where in it right's bytes lie.
    struct Step {
        core::SpeakerTurn left;
        const core::SpeakerTurn* right;
        std::size_t left_bytes;
        std::size_t right_offset;
        std::size_t right_bytes;
    };

    const VoiceprintExtractor& extractor_;
    std::vector<Step> steps_;
};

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
    JoinRun run(voiceprint_extractor);
    for (std::size_t i = 1; i < turns.size(); ++i) {
        const core::SpeakerTurn& turn = turns[i];
        core::SpeakerTurn& last = kept.back();
        if (last.local_cluster_id && last.local_cluster_id == turn.local_cluster_id) {
            run.join(last, turn, "same_cluster");
            core::PcmBytes().swap(turns[i].pcm_bytes);  // its samples live on in the joined turn
        } else if (!effective_turn_voiceprint(turn) && turn.ended_at - turn.started_at < WEAK_TURN_SECONDS) {
            run.join(last, turn, "missing_voiceprint_sticky");
            core::PcmBytes().swap(turns[i].pcm_bytes);
        } else {
            run.settle(last);
            kept.push_back(std::move(turns[i]));
        }
    }
    run.settle(kept.back());
    return kept;
}

}  // namespace tindrel::speakers::internal
