#pragma once

// The local speakers found so far in one analysis: each a running centroid of the vectors that
// joined it.

#include <cstdint>
#include <vector>

#include "core/records.h"

namespace tindrel::speakers::internal {

class OnlineClusters {
public:
    // The id (from 1) of the cluster whose centroid has the highest cosine with the vector, the
    // first on ties, when that cosine reaches the threshold; its centroid then moves towards the
    // vector. Otherwise a new cluster with the vector as its centroid. A cosine of -1.0 (another
    // vector length, a zero vector) never joins.
    std::int64_t assign(const core::Voiceprint& vector, double threshold);

private:
    std::vector<core::Voiceprint> centroids_;
    std::vector<std::int64_t> counts_;
};

}  // namespace tindrel::speakers::internal
