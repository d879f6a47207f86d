/*
 * Groups voiceprints by cosine into numbered local speakers. A first pass assigns the vectors in
 * input order to running centroids, so that order can shape the result; rounds of merging,
 * rebuilding centroids and moving vectors then refine it. An assignment is an index into the
 * current centroids, so the two must change together: after a merge the assignments are renumbered
 * without gaps and the centroids rebuilt from them before any vector is compared again.
 */
#include "speakers/vector_clustering.h"

#include <cstddef>
#include <map>
#include <optional>

#include "speakers/internal/vector_math.h"
#include "speakers/voiceprint.h"

namespace tindrel::speakers {

namespace {

// Bounds the refinement, which need not settle by itself; moves made in the last round stand
// without another merge check.
constexpr int REFINEMENT_ROUNDS = 3;

// Cluster indexes renumbered 0, 1, 2, ... (or from `first`) in the order they first appear.
std::vector<std::size_t> renumbered(const std::vector<std::size_t>& assignments, std::size_t first = 0) {
    std::map<std::size_t, std::size_t> numbers;
    std::vector<std::size_t> result;
    result.reserve(assignments.size());
    for (std::size_t cluster : assignments) {
        // The size is read before the insertion, so a new cluster gets the next free number: 4, 2,
        // 4, 7 counted from 1 become 1, 2, 1, 3.
        const auto [entry, added] = numbers.try_emplace(cluster, first + numbers.size());
        result.push_back(entry->second);
    }
    return result;
}

// Merges each cluster into the best earlier root whose centroid reaches the threshold (on equal
// cosines the later one) and points every assignment at its root. True when anything merged.
bool merge_close_clusters(const std::vector<core::Voiceprint>& centroids, double threshold,
                          std::vector<std::size_t>& assignments) {
    std::vector<std::size_t> parent(centroids.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    bool merged = false;
    for (std::size_t right = 0; right < centroids.size(); ++right) {
        if (parent[right] != right) continue;
        std::optional<std::size_t> candidate;
        double candidate_cosine = threshold;
        for (std::size_t left = 0; left < right; ++left) {
            if (parent[left] != left) continue;
            const double cosine = cosine_similarity(centroids[right], centroids[left]);
            if (cosine >= candidate_cosine) {
                candidate = left;
                candidate_cosine = cosine;
            }
        }
        if (candidate) {
            // The chosen root has had its own turn already and stays a root, so parents form no
            // cycle. Its centroid is not updated here: later clusters are compared with it as it
            // was before the merge.
            parent[right] = *candidate;
            merged = true;
        }
    }
    if (merged) {
        for (std::size_t& cluster : assignments) {
            while (parent[cluster] != cluster) cluster = parent[cluster];
        }
    }
    return merged;
}

}  // namespace

core::Voiceprint average_vectors(const core::Voiceprint& left, std::int64_t left_count,
                                 const core::Voiceprint& right) {
    // For example {1, 0} with count 3 and {0, 1} give {0.75, 0.25}, which has norm 0.7906 and
    // becomes {0.948683, 0.316228}.
    core::Voiceprint mean = internal::weighted_mean(left, static_cast<double>(left_count), right, 1.0);
    const double norm = internal::euclidean_norm(mean);
    if (!(norm > 0.0)) return mean;
    for (double& value : mean) value = internal::round_to_places(value / norm, 6);
    return mean;
}

core::Voiceprint normalized_centroid(const std::vector<core::Voiceprint>& vectors) {
    if (vectors.empty()) return {};
    core::Voiceprint sums(vectors.front().size(), 0.0);
    for (const auto& vector : vectors) {
        for (std::size_t i = 0; i < sums.size() && i < vector.size(); ++i) sums[i] += vector[i];
    }
    for (double& value : sums) value /= static_cast<double>(vectors.size());
    return internal::unit_scaled(std::move(sums));
}

std::vector<std::int64_t> iterative_cluster_vectors(const std::vector<core::Voiceprint>& vectors, double threshold) {
    if (vectors.empty()) return {};

    std::vector<core::Voiceprint> centroids;
    std::vector<std::int64_t> counts;
    std::vector<std::size_t> assignments;
    assignments.reserve(vectors.size());
    for (const auto& vector : vectors) {
        const internal::BestCosine best = internal::best_cosine(vector, centroids);
        if (centroids.empty() || best.cosine < threshold) {
            assignments.push_back(centroids.size());
            centroids.push_back(vector);
            counts.push_back(1);
        } else {
            assignments.push_back(best.index);
            // The count must still leave out this vector, so it goes up only afterwards.
            centroids[best.index] = average_vectors(centroids[best.index], counts[best.index], vector);
            ++counts[best.index];
        }
    }

    for (int round = 0; round < REFINEMENT_ROUNDS; ++round) {
        const bool merged = merge_close_clusters(centroids, threshold, assignments);
        assignments = renumbered(assignments);

        std::vector<std::vector<core::Voiceprint>> members;
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            if (assignments[i] >= members.size()) members.resize(assignments[i] + 1);
            members[assignments[i]].push_back(vectors[i]);
        }
        centroids.clear();
        for (const auto& cluster : members) centroids.push_back(normalized_centroid(cluster));

        // Moves are collected in a copy and judged against the same centroids, so vector order has
        // no effect here; a vector that reaches no centroid stays where it is.
        std::vector<std::size_t> reassigned = assignments;
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            const internal::BestCosine best = internal::best_cosine(vectors[i], centroids);
            if (best.cosine >= threshold) reassigned[i] = best.index;
        }
        // A merge calls for another round even when no vector moved, because the rebuilt centroid
        // may now reach another cluster.
        if (reassigned == assignments && !merged) break;
        assignments = std::move(reassigned);
    }

    std::vector<std::int64_t> ids;
    ids.reserve(vectors.size());
    // Moves can leave a cluster empty, so the numbers are closed up once more.
    for (std::size_t cluster : renumbered(assignments, 1)) ids.push_back(static_cast<std::int64_t>(cluster));
    return ids;
}

}  // namespace tindrel::speakers
