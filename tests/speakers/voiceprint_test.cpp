/*
 * Pins down cosine_similarity, including the inputs for which no cosine exists, and the model tags
 * and thresholds that go with voiceprints.
 */
#include "speakers/voiceprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tindrel::speakers {
namespace {

TEST(CosineSimilarity, ComparesVectorsOfOneKindOnly) {
    const std::vector<double> vector = {0.3, -0.1, 0.7, 0.2};
    EXPECT_NEAR(cosine_similarity(vector, vector), 1.0, 1e-12);
    EXPECT_NEAR(cosine_similarity({1.0, 0.0}, {0.0, 2.0}), 0.0, 1e-12);
    EXPECT_NEAR(cosine_similarity({1.0, 1.0}, {-2.0, -2.0}), -1.0, 1e-12);
    // The dot product is 12 + 12 = 24 and both lengths are 5.
    EXPECT_NEAR(cosine_similarity({3.0, 4.0}, {4.0, 3.0}), 24.0 / 25.0, 1e-12);

    // Lengths that differ (a hand-made against a neural vector), empty and zero vectors: -1.0.
    EXPECT_EQ(cosine_similarity(std::vector<double>(64, 0.1), std::vector<double>(256, 0.1)), -1.0);
    // The result is exactly -1.0 rather than NaN from a division by zero, so it falls below a
    // threshold such as 0.965.
    EXPECT_EQ(cosine_similarity({}, {}), -1.0);
    EXPECT_EQ(cosine_similarity({0.0, 0.0}, {1.0, 2.0}), -1.0);
    EXPECT_EQ(cosine_similarity({1.0, 2.0}, {0.0, 0.0}), -1.0);
}

// The values are spelled out again so that changing a constant fails here.
TEST(VoiceprintConstants, HaveTheStoredTagsAndThresholds) {
    EXPECT_STREQ(EMBEDDING_MODEL, "local_mfcc_pitch");
    EXPECT_STREQ(EMBEDDING_VERSION, "2");
    EXPECT_STREQ(WESPEAKER_EMBEDDING_MODEL, "wespeaker_voxceleb_resnet34_lm");
    EXPECT_STREQ(WESPEAKER_EMBEDDING_VERSION, "1");
    EXPECT_DOUBLE_EQ(VOICEPRINT_SIMILARITY_THRESHOLD, 0.965);
    EXPECT_DOUBLE_EQ(VOICEPRINT_MATCH_MARGIN, 0.025);
}

}  // namespace
}  // namespace tindrel::speakers
