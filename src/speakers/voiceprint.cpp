#include "speakers/voiceprint.h"

#include <cmath>

namespace tindrel::speakers {

double cosine_similarity(const std::vector<double>& left, const std::vector<double>& right) {
    if (left.size() != right.size() || left.empty()) return -1.0;
    double dot = 0.0;
    double left_sq = 0.0;
    double right_sq = 0.0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        dot += left[i] * right[i];
        left_sq += left[i] * left[i];
        right_sq += right[i] * right[i];
    }
    const double left_norm = std::sqrt(left_sq);
    const double right_norm = std::sqrt(right_sq);
    if (!(left_norm > 0.0) || !(right_norm > 0.0)) return -1.0;
    return dot / (left_norm * right_norm);
}

}  // namespace tindrel::speakers
