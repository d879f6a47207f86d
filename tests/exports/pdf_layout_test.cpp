// The PDF exports as PDF readers see them: A4 pages, the embedded font chosen from the font
// list, the sizes and line pitches of title, metadata and body, and long text over many pages.

#include <gtest/gtest.h>

#include "export_test_support.h"
#include "exports/chat_export.h"
#include "exports/summary_export.h"
#include "support/files.h"

namespace tindrel::exports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SAMPLE_TIME;

const fs::path FONTS = "/usr/share/fonts/truetype/dejavu";

// A word's box is the font's ascent plus descent high: 1.164 em for DejaVu.
constexpr double DEJAVU_BOX_EM = 0.928 + 0.236;

struct Word {
    std::string text;
    double x_min, y_min, x_max, y_max;
    double font_points() const { return (y_max - y_min) / DEJAVU_BOX_EM; }
    // Where the baseline lies, as pdftotext lays the box around it.
    double baseline() const { return y_min + 0.928 * font_points(); }
};

std::vector<std::vector<Word>> pdf_pages(const fs::path& pdf) {
    std::vector<std::vector<Word>> pages;
    const json read = testing::read_export("pdfwords", pdf);
    for (const json& page : read["pages"]) {
        auto& words = pages.emplace_back();
        for (const json& w : page) {
            words.push_back({w["text"], w["x_min"], w["y_min"], w["x_max"], w["y_max"]});
        }
    }
    return pages;
}

// The first word of each printed line, top to bottom.
std::vector<Word> line_starts(const std::vector<Word>& words) {
    std::vector<Word> starts;
    for (const Word& word : words) {
        if (starts.empty() || word.y_min > starts.back().y_min + 0.5) starts.push_back(word);
    }
    return starts;
}

class PdfLayout : public ::testing::Test {
protected:
    fs::path chat_pdf(const PdfFontFiles& fonts, int lines = 5) {
        for (int i = 0; i < lines; ++i)
            stored.add(core::Source::self, SAMPLE_TIME + i, "Строка номер " + std::to_string(i));
        settings::ChatExportSettings settings;
        settings.export_format = "pdf";
        return ChatExporter(fonts).export_dialog(stored.dialog(), stored.utterances(), settings, stored.out(),
                                                 SAMPLE_TIME);
    }

    testing::StoredDialog stored;
};

TEST_F(PdfLayout, ChatIsA4WithTitleAndBodyInTheirSizesAndPitches) {
    const fs::path pdf = chat_pdf(default_pdf_font_files());
    auto info = testing::pdf_info(pdf);
    EXPECT_NE(info["Page size"].find("(A4)"), std::string::npos) << info["Page size"];
    EXPECT_EQ(info["Title"], "Созвон с заказчиком");
    const auto fonts = testing::pdf_fonts(pdf);
    ASSERT_EQ(fonts.size(), 1u);
    EXPECT_EQ(fonts[0].name, "DejaVuSans");
    EXPECT_TRUE(fonts[0].embedded);

    const auto lines = line_starts(pdf_pages(pdf).at(0));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].text, "Созвон");
    EXPECT_NEAR(lines[0].font_points(), 16.0, 0.1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NEAR(lines[i].font_points(), 10.0, 0.1);
        EXPECT_EQ(lines[i].x_min, 72.0);
        if (i > 1) {
            EXPECT_NEAR(lines[i].baseline() - lines[i - 1].baseline(), 14.0, 0.02);
        }
    }
    // The baseline of a fixed-height line sits about a descent (0.236 em) above its bottom, so
    // below the 20 pt title line, 12 pt of space and the 14 pt body line put the two baselines
    // 12 + 14 pt plus the title's descent less the body's apart (without the space: 15.4 pt).
    EXPECT_NEAR(lines[1].baseline() - lines[0].baseline(), 12.0 + 14.0 + (16.0 - 10.0) * 0.236, 0.5);
}

TEST_F(PdfLayout, SummaryHasTitleMetadataAndAPreformattedBlockInTheirSizes) {
    const auto summary = stored.add_summary("## Кратко\n    - отступ сохранён\n\n## Решения\n- одно");
    settings::SummaryExportSettings settings;
    settings.export_format = "pdf";
    const fs::path pdf =
        SummaryExporter().export_summary(stored.dialog(), summary, settings, stored.out(), SAMPLE_TIME);
    const auto lines = line_starts(pdf_pages(pdf).at(0));
    ASSERT_EQ(lines.size(), 1u + 3u + 4u) << testing::pdf_text(pdf);
    EXPECT_NEAR(lines[0].font_points(), 16.0, 0.1);
    for (std::size_t i = 1; i <= 3; ++i) EXPECT_NEAR(lines[i].font_points(), 9.0, 0.1);
    EXPECT_NEAR(lines[2].baseline() - lines[1].baseline(), 12.0, 0.02);
    EXPECT_NEAR(lines[3].baseline() - lines[2].baseline(), 12.0, 0.02);
    for (std::size_t i = 4; i < lines.size(); ++i) EXPECT_NEAR(lines[i].font_points(), 10.0, 0.1);
    EXPECT_NEAR(lines[5].baseline() - lines[4].baseline(), 14.0, 0.02);
    // The empty line keeps its place: "## Решения" is two pitches below the indented line.
    EXPECT_NEAR(lines[6].baseline() - lines[5].baseline(), 28.0, 0.02);
    // Leading blanks are kept: the indented line starts four blanks to the right.
    EXPECT_EQ(lines[5].text, "-");
    EXPECT_GT(lines[5].x_min, 72.0 + 4 * 2.5);
    EXPECT_EQ(lines[4].x_min, 72.0);
}

TEST_F(PdfLayout, TheFirstFontOfTheListThatLoadsIsEmbedded) {
    testing::TempDir folder;
    testing::write_file(folder / "broken.ttf", "this is not a font file at all");
    const fs::path missing = folder / "missing.ttf";
    const fs::path pdf =
        chat_pdf({missing, folder / "broken.ttf", FONTS / "DejaVuSerif.ttf", FONTS / "DejaVuSans.ttf"});
    const auto fonts = testing::pdf_fonts(pdf);
    ASSERT_EQ(fonts.size(), 1u);
    EXPECT_EQ(fonts[0].name, "DejaVuSerif");
    EXPECT_TRUE(fonts[0].embedded);
    EXPECT_NE(testing::pdf_text(pdf).find("Строка номер 4"), std::string::npos);
}

TEST_F(PdfLayout, WithNoUsableFontTheSystemsHelveticaIsEmbedded) {
    testing::TempDir folder;
    testing::write_file(folder / "broken.ttf", std::string(4096, '\0'));
    const fs::path pdf = chat_pdf({folder / "missing.ttf", folder / "broken.ttf"});
    const auto fonts = testing::pdf_fonts(pdf);
    ASSERT_FALSE(fonts.empty());
    for (const auto& font : fonts) EXPECT_TRUE(font.embedded) << font.name;
    EXPECT_NE(testing::pdf_text(pdf).find("2024-03-05 15:34:56"), std::string::npos);
}

TEST_F(PdfLayout, ALongChatFillsPagesAndLosesNoLineNorAnyPartOfAnEndlessWord) {
    std::string endless;
    for (int i = 0; i < 500; ++i) endless += "0123456789";
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
        const std::string text = i == 200 ? endless : "Реплика " + std::to_string(i) + " о сроках и договоре";
        stored.add(core::Source::remote, SAMPLE_TIME + i, text, "Анна");
    }
    for (const auto& u : stored.utterances()) expected.push_back(u.text);
    const fs::path pdf = chat_pdf(default_pdf_font_files(), 0);
    const auto pages = pdf_pages(pdf);
    EXPECT_GT(pages.size(), 8u);
    EXPECT_EQ(testing::pdf_info(pdf)["Pages"], std::to_string(pages.size()));
    for (const auto& page : pages) {
        for (const Word& word : page) {
            EXPECT_GE(word.x_min, 72.0 - 0.01) << word.text;
            EXPECT_LE(word.x_max, 595.276 - 72.0 + 0.5) << word.text;
            EXPECT_GE(word.y_min, 72.0 - 0.01) << word.text;
            EXPECT_LE(word.y_max, 841.89 - 72.0 + 0.5) << word.text;
        }
    }
    EXPECT_TRUE(testing::reads_back_completely("pdf", pdf, expected));
    if (getenv("KEEP_PDF")) fs::copy_file(pdf, getenv("KEEP_PDF"), fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace tindrel::exports
