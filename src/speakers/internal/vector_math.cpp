/*
 * Rounds, scales, averages and compares plain vectors of doubles without keeping any state. Values
 * that are not numbers are handled by the form of the comparisons.
 */
#include "speakers/internal/vector_math.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "speakers/voiceprint.h"

namespace tindrel::speakers::internal {

double round_to_places(double value, int places) {
    if (!std::isfinite(value)) return value;
    // A correctly rounded decimal conversion rounds the exact binary value, halves to even.
    char buffer[400];
    // The largest double has 309 digits before the point, so with sign, point and terminator 400
    // characters leave room for 88 places. With 0 places, 2.5 becomes 2.
    std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
    return std::strtod(buffer, nullptr);
}

double euclidean_norm(const std::vector<double>& vector) {
    double squares = 0.0;
    for (double value : vector) squares += value * value;
    return std::sqrt(squares);
}

std::vector<double> unit_scaled(std::vector<double> vector) {
    const double norm = euclidean_norm(vector);
    // Written as a negation so that a norm that is not a number also returns here.
    if (!(norm > 0.0)) return vector;
    for (double& value : vector) value /= norm;
    return vector;
}

std::vector<double> weighted_mean(const std::vector<double>& left, double left_weight,
                                  const std::vector<double>& right, double right_weight) {
    const std::size_t length = std::min(left.size(), right.size());
    const double total = left_weight + right_weight;
    std::vector<double> mean(length);
    for (std::size_t i = 0; i < length; ++i) mean[i] = (left[i] * left_weight + right[i] * right_weight) / total;
    return mean;
}

BestCosine best_cosine(const std::vector<double>& vector, const std::vector<std::vector<double>>& candidates) {
    BestCosine best{0, -std::numeric_limits<double>::infinity()};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const double cosine = cosine_similarity(vector, candidates[i]);
        // The strict comparison keeps the earlier of equal candidates and passes over a cosine
        // that is not a number.
        if (cosine > best.cosine) best = {i, cosine};
    }
    return best;
}

}  // namespace tindrel::speakers::internal
