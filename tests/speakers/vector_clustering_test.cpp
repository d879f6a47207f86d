#include "speakers/vector_clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace tindrel::speakers {
namespace {

using Ids = std::vector<std::int64_t>;
using Vectors = std::vector<core::Voiceprint>;

// A unit vector in the plane at the given angle, so that cosines are easy to reason about.
core::Voiceprint at_degrees(double degrees) {
    const double radians = degrees * std::numbers::pi / 180.0;
    return {std::cos(radians), std::sin(radians)};
}

Vectors at_degrees(const std::vector<double>& angles) {
    Vectors vectors;
    for (double angle : angles) vectors.push_back(at_degrees(angle));
    return vectors;
}

TEST(IterativeClusterVectors, NumbersClustersByFirstAppearance) {
    const Vectors diagonal_case = {{1.0, 0.0}, {0.0, 1.0}, {0.7071068, 0.7071068}};
    struct Case {
        std::string name;
        Vectors vectors;
        double threshold;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"no vectors", {}, 0.5, {}},
        {"one vector", {{0.2, 0.3, 0.4}}, 0.5, {1}},
        // The diagonal ties with both axes and goes to the first cluster.
        {"tie goes to the first cluster", diagonal_case, 0.5, {1, 2, 1}},
        {"below the threshold opens a cluster", diagonal_case, 0.72, {1, 2, 3}},
        {"identical vectors", {{0.6, 0.8}, {0.6, 0.8}, {0.6, 0.8}}, 0.99, {1, 1, 1}},
        // A hand-made and a neural vector never meet, however low the threshold.
        {"lengths differ", {Vectors::value_type(64, 0.1), Vectors::value_type(256, 0.1),
                            Vectors::value_type(64, 0.1)}, 0.0, {1, 2, 1}},
        // Zero vectors have no direction: each is a cluster of its own.
        {"zero vectors", {{0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}}, 0.5, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iterative_cluster_vectors(c.vectors, c.threshold), c.expected) << c.name;
    }
}

TEST(IterativeClusterVectors, MergesClustersWhoseCentroidsConvergedDuringTheGreedyPass) {
    // Greedily 0° and 30° differ too much (cos 0.866 < 0.9), so they open two clusters; 14° joins
    // the first (centroid 7°) and 22° the second (centroid 26°). The centroids are then 19° apart
    // (cos 0.946), and the first refinement round merges them. Without it the result is
    // [1, 2, 1, 2].
    EXPECT_EQ(iterative_cluster_vectors(at_degrees({0.0, 30.0, 14.0, 22.0}), 0.9), (Ids{1, 1, 1, 1}));
}

TEST(IterativeClusterVectors, MovesAVectorToTheCentroidItIsCloserToAfterRecomputation) {
    // Greedily 36° joins the 68° cluster (cos 0.848 against 0.809 for the 0° one), which later
    // fills up with 86° and 82°, while 16° joins 0°. The recomputed centroids are about 8° and 68°:
    // 36° is now nearer the first (cos 0.883 >= 0.8) and moves there; nothing merges.
    EXPECT_EQ(iterative_cluster_vectors(at_degrees({0.0, 68.0, 36.0, 86.0, 82.0, 16.0}), 0.8),
              (Ids{1, 2, 1, 2, 2, 1}));
}

TEST(IterativeClusterVectors, VectorsThatAreNotNumbersOpenClustersInsteadOfJoining) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Ids ids = iterative_cluster_vectors({{1.0, 0.0}, {nan, 0.0}, {1.0, 0.0}}, 0.5);
    EXPECT_EQ(ids, (Ids{1, 2, 1}));
}

TEST(AverageVectors, IsTheRoundedUnitRunningMean) {
    EXPECT_EQ(average_vectors({1.0, 0.0}, 1, {0.0, 1.0}), (core::Voiceprint{0.707107, 0.707107}));
    // A zero mean comes back as it is, not scaled.
    EXPECT_EQ(average_vectors({1.0, 0.0}, 1, {-1.0, 0.0}), (core::Voiceprint{0.0, 0.0}));
    // The running mean weighs the centroid by its count: (3 * [1, 0] + [0, 1]) / 4, then scaled.
    EXPECT_EQ(average_vectors({1.0, 0.0}, 3, {0.0, 1.0}), (core::Voiceprint{0.948683, 0.316228}));
    // Only the common positions count.
    EXPECT_EQ(average_vectors({1.0, 0.0, 5.0}, 1, {0.0, 1.0}), (core::Voiceprint{0.707107, 0.707107}));
}

TEST(NormalizedCentroid, IsTheUnitMeanWithoutRounding) {
    EXPECT_TRUE(normalized_centroid({}).empty());
    const core::Voiceprint single = normalized_centroid({{3.0, 4.0}});
    ASSERT_EQ(single.size(), 2u);
    EXPECT_DOUBLE_EQ(single[0], 0.6);
    EXPECT_DOUBLE_EQ(single[1], 0.8);
    const core::Voiceprint pair = normalized_centroid({{1.0, 0.0}, {0.0, 1.0}});
    EXPECT_DOUBLE_EQ(pair[0], 1.0 / std::sqrt(2.0));  // not rounded to 0.707107
    EXPECT_EQ(normalized_centroid({{1.0, 2.0}, {-1.0, -2.0}}), (core::Voiceprint{0.0, 0.0}));
}

TEST(SpeakerTurnConstants, HaveTheAnalysisSettings) {
    EXPECT_DOUBLE_EQ(SPEAKER_WINDOW_SECONDS, 1.5);
    EXPECT_DOUBLE_EQ(SPEAKER_WINDOW_STEP_SECONDS, 0.5);
    EXPECT_DOUBLE_EQ(SPEAKER_CLUSTER_THRESHOLD, 0.72);
    EXPECT_DOUBLE_EQ(LEGACY_SPEAKER_CLUSTER_THRESHOLD, 0.9);
    EXPECT_DOUBLE_EQ(SPEAKER_RECLUSTER_THRESHOLD, 0.28);
    EXPECT_EQ(SPEAKER_CHANGE_DEBOUNCE_WINDOWS, 2);
    EXPECT_DOUBLE_EQ(SPEAKER_CHANGE_CONFIRM_SECONDS, 1.2);
    EXPECT_DOUBLE_EQ(MIN_SPEAKER_TURN_SECONDS, 0.8);
}

}  // namespace
}  // namespace tindrel::speakers
