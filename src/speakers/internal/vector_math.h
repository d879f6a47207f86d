#pragma once

// Small vector arithmetic that the speaker functions share, so that every centroid and every
// merged voiceprint is scaled and rounded the same way.

#include <cstddef>
#include <vector>

namespace tindrel::speakers::internal {

// Rounded to `places` decimal places, halves to even, on the double's exact value (as a correctly
// rounded decimal conversion does). Values that are not finite stay as they are.
double round_to_places(double value, int places);

double euclidean_norm(const std::vector<double>& vector);

// The vector divided by its Euclidean norm when that norm is above 0; otherwise (a zero vector,
// or one whose norm is not a number) unchanged.
std::vector<double> unit_scaled(std::vector<double> vector);

// (left[i] * left_weight + right[i] * right_weight) / (left_weight + right_weight) over the
// positions both vectors have.
std::vector<double> weighted_mean(const std::vector<double>& left, double left_weight,
                                  const std::vector<double>& right, double right_weight);

// The first index of the highest cosine between the vector and the candidates, with that cosine;
// a cosine that is not a number ranks lowest. Index 0 and -infinity without candidates.
struct BestCosine {
    std::size_t index = 0;
    double cosine = 0.0;
};
BestCosine best_cosine(const std::vector<double>& vector, const std::vector<std::vector<double>>& candidates);

}  // namespace tindrel::speakers::internal
