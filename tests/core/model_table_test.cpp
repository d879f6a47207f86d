/*
 * Checks the table of speech models and what is derived from it: the lists of ids, the figures per
 * id and the lookups by free text. A lookup normalizes the id before it searches, and what an
 * unknown id falls back to depends on the question asked. Exact ids, their order and many figures
 * are repeated here, so a change to them in the table has to be made in both places.
 */
#include "core/model_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tindrel::core {
namespace {

TEST(ModelTable, RowsAndDerivedListsFollowTableOrder) {
    const std::vector<std::string_view> ids(MODEL_CHOICES.begin(), MODEL_CHOICES.end());
    EXPECT_EQ(ids, (std::vector<std::string_view>{"tiny", "base", "small", "medium", "turbo",
                                                  "parakeet", "large"}));
    // The live list keeps the table's order and lacks only parakeet.
    const std::vector<std::string_view> live(LIVE_MODEL_CHOICES.begin(), LIVE_MODEL_CHOICES.end());
    EXPECT_EQ(live, (std::vector<std::string_view>{"tiny", "base", "small", "medium", "turbo",
                                                   "large"}));
    for (const auto& spec : TRANSCRIPTION_MODEL_SPECS) {
        const std::string id(spec.model_id);
        // at() throws for a missing key, so a row without a derived entry fails here; the size
        // check after the loop rules out surplus entries in the memory map.
        EXPECT_EQ(TRANSCRIPTION_MODEL_MEMORY_MB.at(id), spec.memory_mb);
        EXPECT_EQ(TRANSCRIPTION_MODEL_DOWNLOAD_MB.at(id), spec.download_mb);
        EXPECT_EQ(TRANSCRIPTION_MODEL_WORKER_CAPS.at(id), spec.worker_cap);
        // Only the Parakeet row takes the outside runtime, and only it cannot use CUDA.
        const bool parakeet = spec.model_id == "parakeet";
        EXPECT_EQ(spec.backend == TRANSCRIPTION_BACKEND_NEMO_SPEECH, parakeet) << id;
        EXPECT_EQ(spec.supports_cuda, !parakeet) << id;
    }
    EXPECT_EQ(TRANSCRIPTION_MODEL_MEMORY_MB.size(), 7u);
    const auto& parakeet = transcription_model_spec("parakeet");
    EXPECT_EQ(parakeet.label, "Parakeet TDT v3 Q8");
    EXPECT_EQ(parakeet.memory_mb, 1400);
    EXPECT_EQ(parakeet.download_mb, 700);
}

TEST(ModelTable, IdsAreStrippedAndLowerCased) {
    EXPECT_EQ(transcription_model_spec(" TINY\t").model_id, "tiny");
    EXPECT_EQ(transcription_model_spec("\xC2\xA0Medium ").model_id, "medium");
    EXPECT_EQ(transcription_model_spec("").model_id, "parakeet");
    EXPECT_EQ(transcription_model_spec().model_id, "parakeet");
    EXPECT_EQ(transcription_model_memory_mb(" SMALL "), 2200);
    EXPECT_EQ(transcription_model_memory_mb(""), 1400);  // empty counts as "parakeet"
    EXPECT_EQ(normalize_model_id(std::nullopt), "parakeet");
    // U+212A lower-cases to the ASCII k, so lowering only A to Z would miss it. The literal is
    // split because the E after \xAA would be read as a further hex digit.
    EXPECT_EQ(normalize_model_id("PARA\xE2\x84\xAA" "EET"), "parakeet");  // KELVIN SIGN
}

// Rule A reports an unknown id as Parakeet; rule B gives it the figures of "large".
TEST(ModelTable, UnknownIdsFallBackDifferentlyForRowAndFigures) {
    // row follows rule A, the three figures rule B. For xl the row is parakeet, yet memory is 8500
    // as for large and not parakeet's 1400.
    const struct {
        std::string id;
        std::string_view row;
        std::int64_t memory;
        std::int64_t download;
        std::int64_t reserve;
    } cases[] = {
        {"xl", "parakeet", 8500, 3100, 6144},
        {"  ", "parakeet", 8500, 3100, 6144},  // blanks only: not empty, strips to an unknown id
        {"tiny", "tiny", 700, 80, 3072},
        {"base", "base", 1100, 150, 3072},
        {"small", "small", 2200, 500, 3072},
        {"medium", "medium", 5200, 1500, 6144},
        {"turbo", "turbo", 6500, 1600, 6144},
        {"parakeet", "parakeet", 1400, 700, 3072},
        {"LARGE", "large", 8500, 3100, 6144},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transcription_model_spec(c.id).model_id, c.row) << c.id;
        EXPECT_EQ(transcription_model_memory_mb(c.id), c.memory) << c.id;
        EXPECT_EQ(transcription_model_download_mb(c.id), c.download) << c.id;
        EXPECT_EQ(transcription_memory_reserve_mb(c.id), c.reserve) << c.id;
    }
}

}  // namespace
}  // namespace tindrel::core
