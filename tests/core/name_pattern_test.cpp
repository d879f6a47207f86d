/*
 * Checks that a leading (?i) turns a name pattern into a case-insensitive std::regex and that
 * malformed patterns throw.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/name_pattern.h"

namespace tindrel::core {
namespace {

TEST(NamePattern, ALeadingAnyCaseMarkIsTheCaseInsensitiveFlag) {
    const std::regex any_case = compile_name_pattern(R"((?i).*q4[_-]k[_-]m.*\.gguf$)");
    EXPECT_TRUE(std::regex_match("Qwen3-4B-Q4_K_M.GGUF", any_case));
    EXPECT_TRUE(std::regex_match("model.q4-k-m.gguf", any_case));
    EXPECT_FALSE(std::regex_match("model.Q8_0.gguf", any_case));

    const std::regex exact = compile_name_pattern(R"(.*Q4_K_M.*\.gguf$)");
    EXPECT_TRUE(std::regex_match("a.Q4_K_M.gguf", exact));
    EXPECT_FALSE(std::regex_match("a.q4_k_m.gguf", exact));
}

TEST(NamePattern, TheMarkCountsOnlyAtTheStart) {
    // Elsewhere the mark stays in the pattern, and the regex grammar has no such group.
    EXPECT_THROW(compile_name_pattern("a(?i)b"), std::regex_error);
    // The rest after the mark must still be a valid pattern.
    EXPECT_THROW(compile_name_pattern("(?i)(unclosed"), std::regex_error);
}

}  // namespace
}  // namespace tindrel::core
