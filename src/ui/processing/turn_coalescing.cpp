// The coalescing of a job's speaker turns before recognition: the job's speaker plan first (when
// its plan event has not come), then weak turns and neighbours of one identity merged against the
// stored speakers' scores, and long turns cut.
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "recognition/recognition_jobs.h"
#include "recognition/turn_results.h"
#include "speakers/turn_coalescer.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

namespace {

// Vectors that differ only past the sixth decimal share their scores.
core::Voiceprint rounded_key(const core::Voiceprint& vector) {
    // Each component is rounded to a multiple of 1e-6, so 0.12345649 becomes 123456.49, then
    // 123456, then 0.123456. Storing and looking up scores must both go through this function, or
    // equal voices would miss each other in the map.
    core::Voiceprint key;
    key.reserve(vector.size());
    for (const double value : vector) key.push_back(std::nearbyint(value * 1e6) / 1e6);
    return key;
}

// The clustering voiceprint wins over the speaker voiceprint; null means the turn has neither. The
// pointer leads into the turn itself, so it is good only while that turn lives unchanged.
const core::Voiceprint* comparison_vector(const core::SpeakerTurn& turn) {
    if (turn.clustering_voiceprint) return &*turn.clustering_voiceprint;
    if (turn.speaker_voiceprint) return &*turn.speaker_voiceprint;
    return nullptr;
}

bool from_pyannote(const core::SpeakerTurn& turn) {
    return turn.diarization_backend == recognition::AUTHORITATIVE_DIARIZATION_BACKEND;
}

}  // namespace

std::vector<core::SpeakerTurn> ProcessingPipeline::coalesce_speaker_turns(const std::string& job_id,
                                                                         const std::vector<core::SpeakerTurn>& turns,
                                                                         bool allow_short_neural_clusters) {
    store::TranscriptRepository& repository = context_.repository;
    std::optional<std::int64_t> dialog_id;
    if (const auto found = jobs_.job_dialog_ids.find(job_id); found != jobs_.job_dialog_ids.end()) {
        dialog_id = found->second;
    }
    // A plan already recorded for the job is kept, not computed again.
    if (!jobs_.job_speaker_assignments.contains(job_id)) {
        const std::vector<core::TranscriptionResult> assignable = recognition::turns_to_assignment_results(turns);
        core::SpeakerClusterPlan plan;
        if (!assignable.empty()) plan = repository.plan_speaker_clusters(assignable, dialog_id, allow_short_neural_clusters);
        // Recorded even when no turn was assignable and the plan is empty: handle_transcribed_turn
        // holds back clustered turns for as long as the job has no entry here.
        jobs_.job_speaker_assignments[job_id] = plan.assignments;
        jobs_.job_provisional_speaker_clusters[job_id] = plan.provisional_cluster_ids;
    }
    // With at most one turn there is no neighbour to merge, and turns that all come from the
    // authoritative backend keep their boundaries; both cases are still cut for length. One turn
    // from another backend sends the whole list through merging.
    if (turns.size() <= 1 || std::all_of(turns.begin(), turns.end(), from_pyannote)) {
        return speakers::split_long_turns(turns);
    }

    std::vector<core::Voiceprint> keys;
    std::vector<core::Voiceprint> vectors;
    for (const core::SpeakerTurn& turn : turns) {
        const core::Voiceprint* vector = comparison_vector(turn);
        if (vector == nullptr) continue;
        core::Voiceprint key = rounded_key(*vector);
        // Keys and vectors grow together, so index i means the same voice in both. The first
        // vector of a key is the one that gets scored.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        vectors.push_back(*vector);
    }
    std::map<core::Voiceprint, std::vector<speakers::SpeakerScore>> scores_by_key;
    if (!vectors.empty()) {
        const std::vector<std::vector<store::SpeakerScore>> rows =
            repository.score_voiceprints_against_speakers(vectors, dialog_id);
        // Row i answers vectors[i] and is therefore filed under keys[i]; the double bound guards
        // against a result of another length.
        for (std::size_t i = 0; i < rows.size() && i < keys.size(); ++i) {
            std::vector<speakers::SpeakerScore>& scores = scores_by_key[keys[i]];
            for (const store::SpeakerScore& row : rows[i]) {
                scores.push_back({.speaker_id = row.speaker_id, .score = row.score, .is_stable = row.is_stable});
            }
        }
    }
    // Answers from the scores fetched above without asking the store again; a vector that was not
    // among them gets an empty list. It refers to the local map and must not outlive this call.
    const speakers::SpeakerScoreProvider score = [&scores_by_key](const core::Voiceprint& vector) {
        const auto found = scores_by_key.find(rounded_key(vector));
        return found != scores_by_key.end() ? found->second : std::vector<speakers::SpeakerScore>{};
    };
    const speakers::SpeakerTurnCoalescer coalescer;
    // Cutting comes after merging because a merged turn can be longer than its parts. The
    // assignments entry exists by now, so the subscript finds the plan and adds nothing.
    return speakers::split_long_turns(coalescer.coalesce(turns, jobs_.job_speaker_assignments[job_id], score));
}

void ProcessingPipeline::show_job_progress(const core::ProcessingProgress& progress) {
    set_job_progress(progress);
    refresh_processing_progress();
}

}  // namespace tindrel::ui
