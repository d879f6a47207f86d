/*
 * Computes the mean with the standard deviation, and interpolated percentiles, of plain lists of
 * numbers.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "speakers/internal/voiceprint_steps.h"

namespace tindrel::speakers::internal {

// Divides by the number of values, not one less: 1 and 3 give mean 2 and deviation 1.
MeanStd mean_std(std::span<const double> values) {
    if (values.empty()) return {};
    double sum = 0.0;
    for (const double value : values) sum += value;
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0.0;
    for (const double value : values) squares += (value - mean) * (value - mean);
    return {mean, std::sqrt(squares / static_cast<double>(values.size()))};
}

// Needs at least one value and a percent from 0 to 100. For 10, 20, 30, 40 at 25 percent the rank
// is 0.75, giving 10 + 10 * 0.75 = 17.5.
double percentile(std::vector<double> values, double percent) {
    std::sort(values.begin(), values.end());
    const double rank = percent / 100.0 * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(rank));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (rank - static_cast<double>(below));
}

}  // namespace tindrel::speakers::internal
