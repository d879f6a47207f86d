// The summary exporter: its refusals, title and metadata, and every format read back by its
// own reader.

#include <sstream>

#include <gtest/gtest.h>

#include "core/text.h"
#include "export_test_support.h"
#include "exports/summary_export.h"
#include "support/error_text.h"
#include "support/files.h"

namespace tindrel::exports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SAMPLE_TIME;

// As the engine renders it: Markdown under fixed headings, with an indented line, an empty line,
// markup that must stay text, and one line longer than the PDF's preformatted limit.
const std::string LONG_LINE = [] {
    // The line opens as a list item with "- ", and each round ends in a blank, so the finished
    // text ends in a blank too. The Cyrillic letters take two bytes each in UTF-8, so the byte
    // length is well above the 324 characters that count for the PDF limit.
    std::string line = "- ";
    for (int i = 0; i < 23; ++i) line += "Длинная фраза ";  // 14 letters each: 324 characters
    return line;
}();
const std::vector<std::string> SUMMARY_LINES = {
    "## Кратко",
    "Договорились о сроках <поставки> & \"цене\".",
    "",
    "## Решения",
    "    - отступ сохранён",
    LONG_LINE,
    "## Задачи",
    "- Анна: прислать договор до 12.03",
};

std::string summary_text() {
    std::string text;
    // The line break goes before each line but the first, so the text has no break at its end. The
    // tests add the final "\n" themselves where a format writes one.
    for (std::size_t i = 0; i < SUMMARY_LINES.size(); ++i) text += (i ? "\n" : "") + SUMMARY_LINES[i];
    return text;
}

// The dash with blanks around it is part of the title; in the file name the same place is a single
// underscore.
const std::string TITLE = "Созвон с заказчиком — Саммери";
// The order matters: the text and Markdown tests index these lines one by one, and the other
// formats must show them in this sequence.
const std::vector<std::string> METADATA = {"Версия: #1 · 05.03.2024 15:34", "Модель: Qwen3 4B",
                                           "Исходных фраз: 12"};

class SummaryExport : public ::testing::Test {
protected:
    // Sets the format alone and leaves the other settings at their defaults. The fixed SAMPLE_TIME
    // makes the time stamp in the file name predictable.
    fs::path export_as(const std::string& format) {
        settings::SummaryExportSettings settings;
        settings.export_format = format;
        return SummaryExporter().export_summary(stored.dialog(), summary, settings, stored.out(),
                                                SAMPLE_TIME);
    }

    // Must stay declared before the summary below, whose initializer calls it: members are built
    // in the order of their declaration.
    testing::StoredDialog stored;
    // Stored with blanks around it, which the export drops.
    core::DialogSummaryResult summary = stored.add_summary("\n  " + summary_text() + "\n\n");
};

// The first attempt has both faults at once, a foreign dialog and a blank text, so its message
// shows which check comes first. The second keeps only the foreign dialog, the third only the
// blank text.
TEST_F(SummaryExport, RefusesAnotherDialogsSummaryThenAnEmptyTextBeforeMakingAFolder) {
    core::DialogSummaryResult other = summary;
    other.dialog_id += 1;
    other.summary_text = " \n ";
    const auto attempt = [&](const core::DialogSummaryResult& version) {
        return testing::error_text([&] {
            SummaryExporter().export_summary(stored.dialog(), version, {}, stored.out(), SAMPLE_TIME);
        });
    };
    EXPECT_EQ(attempt(other), "Summary does not belong to the selected dialog.");
    other.summary_text = summary.summary_text;
    EXPECT_EQ(attempt(other), "Summary does not belong to the selected dialog.");
    core::DialogSummaryResult blank = summary;
    blank.summary_text = " \n\t ";
    EXPECT_EQ(attempt(blank), "Summary text cannot be empty.");
    // Holds after all three refusals: none of them may leave the output folder behind.
    EXPECT_FALSE(fs::exists(stored.out()));
}

TEST_F(SummaryExport, TitleAndMetadataLines) {
    EXPECT_EQ(summary_export_title(stored.dialog()), TITLE);
    const auto metadata = summary_export_metadata(summary);
    EXPECT_EQ(std::vector<std::string>(metadata.begin(), metadata.end()), METADATA);
}

TEST_F(SummaryExport, TextAndMarkdownWriteTheSummaryAsStored) {
    const fs::path txt = export_as("txt");
    // Blanks become underscores, and the blank, dash and blank before the last word of the title
    // shrink to one.
    EXPECT_EQ(txt.filename(), "Созвон_с_заказчиком_Саммери_20240305_153456.txt");
    EXPECT_EQ(testing::read_file(txt), TITLE + "\n" + METADATA[0] + "\n" + METADATA[1] + "\n" + METADATA[2] +
                                           "\n\n" + summary_text() + "\n");
    // The same parts as in the text file, in Markdown dress: the title as a heading, the metadata
    // as list items and a rule before the summary, whose own Markdown is passed on unchanged.
    EXPECT_EQ(testing::read_file(export_as("md")), "# " + TITLE + "\n\n- " + METADATA[0] + "\n- " +
                                                       METADATA[1] + "\n- " + METADATA[2] + "\n\n---\n\n" +
                                                       summary_text() + "\n");
}

TEST_F(SummaryExport, HtmlKeepsTheTextInOnePreformattedBlock) {
    const fs::path html = export_as("html");
    const json read = testing::read_export("html", html);
    EXPECT_EQ(read["title"], TITLE);
    EXPECT_EQ(read["h1"], TITLE);
    EXPECT_EQ(read["li"].get<std::vector<std::string>>(), METADATA);
    EXPECT_EQ(read["pre"], summary_text());
    EXPECT_EQ(read["pre_class"], "summary");
    EXPECT_EQ(read["style"], ".summary{white-space:pre-wrap;font:inherit}");
    // The reader gives back decoded text, which would look the same for different ways of
    // escaping. The raw bytes show the doctype, the exact end of the file and the entities
    // themselves.
    const std::string bytes = testing::read_file(html);
    EXPECT_TRUE(bytes.starts_with("<!doctype html>\n")) << bytes;
    EXPECT_TRUE(bytes.ends_with("## Задачи\n- Анна: прислать договор до 12.03</pre></body></html>\n"))
        << bytes;
    EXPECT_NE(bytes.find("&lt;поставки&gt; &amp; &quot;цене&quot;"), std::string::npos);
}

TEST_F(SummaryExport, CsvIsExactlyTwoRecords) {
    const fs::path csv = export_as("csv");
    EXPECT_EQ(testing::read_export("csv", csv)["rows"], json::array({{"summary"}, {summary_text()}}));
    // Records end in "\r\n", while the breaks inside the quoted field stay plain "\n" as in the
    // summary.
    EXPECT_TRUE(testing::read_file(csv).starts_with("summary\r\n\"## Кратко\n"));
}

TEST_F(SummaryExport, DocxHasTheHeadingMetadataABlankAndOneParagraphPerLine) {
    const fs::path docx = export_as("docx");
    // The nested braces become a JSON object, because each inner pair starts with a string; the
    // array around them is named explicitly to keep it a list of paragraphs.
    json expected = json::array({{{"style", "Heading 1"}, {"text", TITLE}}});
    for (const auto& line : METADATA) expected.push_back({{"style", "Normal"}, {"text", line}});
    expected.push_back({{"style", "Normal"}, {"text", ""}});
    for (const auto& line : SUMMARY_LINES) expected.push_back({{"style", "Normal"}, {"text", line}});
    const json paragraphs = testing::read_export("docx", docx)["paragraphs"];
    EXPECT_EQ(paragraphs.size(), 1 + 3 + 1 + SUMMARY_LINES.size());
    EXPECT_EQ(paragraphs, expected);
    // pandoc leaves empty paragraphs out and reads the Markdown of the text as words, not markup.
    const json blocks = testing::read_export("pandoc", docx)["blocks"];
    // Block 0 is the title and blocks 1 to 3 are the metadata. As the empty paragraph is left out,
    // the summary starts at block 4, not 5.
    EXPECT_EQ(blocks[0], json({{"kind", "heading"}, {"level", 1}, {"text", TITLE}}));
    EXPECT_EQ(blocks[4], json({{"kind", "paragraph"}, {"level", 0}, {"text", "## Кратко"}}));
}

TEST_F(SummaryExport, PdfBreaksLongLinesAtAHundredCharactersAndPrintsTheRestVerbatim) {
    const fs::path pdf = export_as("pdf");
    const std::string text = testing::pdf_text(pdf);
    std::vector<std::string> lines;
    std::istringstream read(text);
    for (std::string line; std::getline(read, line);) lines.push_back(line);
    // Counts code points, not bytes: a full line of Cyrillic is far longer than 100 bytes.
    for (const auto& line : lines) EXPECT_LE(core::code_point_count(line), 100u) << line;
    EXPECT_NE(text.find(TITLE), std::string::npos) << text;
    for (const auto& line : METADATA) EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("## Кратко"), std::string::npos);
    EXPECT_NE(text.find("Договорились о сроках <поставки> & \"цене\"."), std::string::npos) << text;
    EXPECT_NE(text.find("- отступ сохранён"), std::string::npos) << text;
    // The long line's pieces follow each other and make up the whole line.
    const auto without_blanks = [](std::string_view piece) {
        // A break may swallow the blank at which it falls, so both sides are compared without
        // blanks.
        std::string out;
        for (const char c : piece) {
            if (c != ' ') out += c;
        }
        return out;
    };
    std::string long_line;
    int pieces = 0;
    for (const auto& line : lines) {
        // The word occurs in no other line of the summary, so this picks out the pieces of the
        // long line, in reading order.
        if (line.find("Длинная") == std::string::npos) continue;
        long_line += without_blanks(line);
        ++pieces;
    }
    // 324 characters at no more than 100 a line need at least four lines; fewer would mean that
    // text was lost or the limit ignored.
    EXPECT_GE(pieces, 4);
    EXPECT_EQ(long_line, without_blanks(LONG_LINE));
}

}  // namespace
}  // namespace tindrel::exports
