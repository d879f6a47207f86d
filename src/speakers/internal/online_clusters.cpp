/*
 * Groups vectors greedily in the order they arrive: each one either founds a cluster or moves one
 * centroid, and no earlier choice is revisited, so the ids depend on the order of calls.
 */
#include "speakers/internal/online_clusters.h"

#include "speakers/internal/vector_math.h"
#include "speakers/vector_clustering.h"

namespace tindrel::speakers::internal {

namespace {

constexpr double NEVER_JOINS = -1.0;

}  // namespace

std::int64_t OnlineClusters::assign(const core::Voiceprint& vector, double threshold) {
    const BestCosine best = best_cosine(vector, centroids_);
    if (centroids_.empty() || best.cosine <= NEVER_JOINS || best.cosine < threshold) {
        centroids_.push_back(vector);
        counts_.push_back(1);
        return static_cast<std::int64_t>(centroids_.size());
    }
    // The average takes the count without this vector, so the increment has to follow.
    centroids_[best.index] = average_vectors(centroids_[best.index], counts_[best.index], vector);
    ++counts_[best.index];
    return static_cast<std::int64_t>(best.index) + 1;
}

}  // namespace tindrel::speakers::internal
