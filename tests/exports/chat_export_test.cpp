// The chat exporter over a real store, every format read back by its own reader.

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include "core/text.h"
#include "export_test_support.h"
#include "exports/chat_export.h"
#include "exports/export_formats.h"
#include "support/error_text.h"
#include "support/files.h"

namespace tindrel::exports {
namespace {

namespace fs = std::filesystem;
using core::Source;
using nlohmann::json;
using testing::SAMPLE_TIME;

// Entry i is what the fixture's utterance i looks like once exported. The fourth starts 12.5 s
// after 15:34:56 and is cut to 15:35:08, the nameless remote speaker becomes "Собеседник", and the
// newline, tab and outer blanks of the last text shrink to single blanks or vanish.
const std::vector<std::string> LINES = {
    "2024-03-05 15:34:56 / Я / Добрый день, коллеги!",
    "2024-03-05 15:35:01 / Анна / Цена — 1 000 000 руб., \"финал\"",
    "2024-03-05 15:35:05 / Собеседник / <b>не жирный</b> & \"кавычки\" 'одинарные'",
    "2024-03-05 15:35:08 / Анна / =SUM(A1:A9)",
    "2024-03-05 15:35:11 / Я / Эмодзи 🎉 и табуляция",
};

// gtest builds a new fixture object for each test, so every test starts from its own store with
// the same five lines. A change to these lines must be carried over to LINES and to the rows and
// times written out in the tests.
class ChatExport : public ::testing::Test {
protected:
    ChatExport() {
        stored.add(Source::self, SAMPLE_TIME, "Добрый день, коллеги!");
        stored.add(Source::remote, SAMPLE_TIME + 5, "Цена — 1 000 000 руб., \"финал\"", "Анна");
        stored.add(Source::remote, SAMPLE_TIME + 9, "<b>не жирный</b> & \"кавычки\" 'одинарные'");
        stored.add(Source::remote, SAMPLE_TIME + 12.5, "=SUM(A1:A9)", "Анна");
        stored.add(Source::self, SAMPLE_TIME + 15, "  Эмодзи 🎉\n и\tтабуляция ");
    }

    // Runs one export into the store's out folder and returns the path of the file. Leaving out
    // the utterances means the stored ones, while an empty vector is a value of its own and
    // exports a chat without lines.
    fs::path export_as(const std::string& format, settings::ChatExportSettings settings = {},
                       std::optional<std::vector<core::Utterance>> utterances = std::nullopt) {
        // The settings are a by-value copy, so the caller's object stays as it was. Clearing
        // export_formats leaves export_format as the one place that names the format.
        settings.export_format = format;
        settings.export_formats.reset();
        // SAMPLE_TIME is passed as the export time too, which is why the file names end in
        // 20240305_153456.
        return ChatExporter().export_dialog(stored.dialog(), utterances ? *utterances : stored.utterances(),
                                            settings, stored.out(), SAMPLE_TIME);
    }

    // Keeps the local zone pinned for the whole test; the clock times in LINES hold only while
    // this object lives.
    testing::StoredDialog stored;
};

// Puts the ending after each line, the last one included, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines, std::string_view end) {
    std::string out;
    for (const auto& line : lines) out += line + std::string(end);
    return out;
}

TEST_F(ChatExport, TextAndMarkdownHoldEveryLineWithoutBom) {
    const fs::path txt = export_as("txt");
    EXPECT_EQ(txt.filename(), "Созвон_с_заказчиком_20240305_153456.txt");
    // Comparing the whole content, not a part of it, is what rules out a byte order mark at the
    // start.
    EXPECT_EQ(testing::read_file(txt), joined(LINES, "\n"));
    const fs::path md = export_as("md");
    EXPECT_EQ(testing::read_file(md), "# Созвон с заказчиком\n\n" + joined(LINES, "\n"));
}

TEST_F(ChatExport, HtmlReadsBackTheEscapedTitleAndOneParagraphPerLine) {
    const fs::path html = export_as("html");
    const std::string bytes = testing::read_file(html);
    EXPECT_TRUE(bytes.starts_with("<!doctype html>\n<html lang=\"ru\">")) << bytes.substr(0, 60);
    // Looks at the raw bytes, because a reader undoes the escaping and could not tell an escaped
    // "<" from one that was written differently.
    EXPECT_NE(bytes.find("&lt;b&gt;не жирный&lt;/b&gt; &amp; &quot;кавычки&quot; &#x27;одинарные&#x27;"),
              std::string::npos);
    const json read = testing::read_export("html", html);
    EXPECT_EQ(read["lang"], "ru");
    EXPECT_EQ(read["title"], "Созвон с заказчиком");
    EXPECT_EQ(read["h1"], "Созвон с заказчиком");
    EXPECT_EQ(read["p"].get<std::vector<std::string>>(), LINES);
}

TEST_F(ChatExport, CsvQuotesOnlyWhereNeededEndsRowsWithCrLfAndKeepsFormulasAsWritten) {
    const fs::path csv = export_as("csv");
    const std::string bytes = testing::read_file(csv);
    // The comma inside the first text forces quotes around that field, while the time and the
    // speaker beside it stay bare.
    EXPECT_TRUE(
        bytes.starts_with("datetime,speaker,text\r\n2024-03-05 15:34:56,Я,\"Добрый день, коллеги!\"\r\n"))
        << bytes;
    EXPECT_NE(bytes.find("\r\n2024-03-05 15:35:08,Анна,=SUM(A1:A9)\r\n"), std::string::npos);
    // A quote inside a quoted field is doubled. The text ends in a quote, so its doubled pair and
    // the closing quote stand as three in a row.
    EXPECT_NE(bytes.find(",\"Цена — 1 000 000 руб., \"\"финал\"\"\"\r\n"), std::string::npos);
    EXPECT_EQ(testing::read_export("csv", csv)["rows"], json::parse(R"json([["datetime", "speaker", "text"],
                  ["2024-03-05 15:34:56", "Я", "Добрый день, коллеги!"],
                  ["2024-03-05 15:35:01", "Анна", "Цена — 1 000 000 руб., \"финал\""],
                  ["2024-03-05 15:35:05", "Собеседник", "<b>не жирный</b> & \"кавычки\" 'одинарные'"],
                  ["2024-03-05 15:35:08", "Анна", "=SUM(A1:A9)"],
                  ["2024-03-05 15:35:11", "Я", "Эмодзи 🎉 и табуляция"]])json"));
}

TEST_F(ChatExport, DocxHasOneHeadingAndANormalParagraphPerLineForBothReaders) {
    const fs::path docx = export_as("docx");
    json expected = json::array({{{"style", "Heading 1"}, {"text", "Созвон с заказчиком"}}});
    for (const auto& line : LINES) expected.push_back({{"style", "Normal"}, {"text", line}});
    EXPECT_EQ(testing::read_export("docx", docx)["paragraphs"], expected);
    // The same file goes through a second, independent reader, so a document that suits just one
    // of them fails here.
    const json blocks = testing::read_export("pandoc", docx)["blocks"];
    // One block more than the lines, for the heading. This is an ASSERT because the indexes below
    // need the blocks to exist.
    ASSERT_EQ(blocks.size(), LINES.size() + 1) << blocks.dump();
    EXPECT_EQ(blocks[0], json({{"kind", "heading"}, {"level", 1}, {"text", "Созвон с заказчиком"}}));
    // The heading takes block 0, so block 3 holds the third line, LINES[2].
    EXPECT_EQ(blocks[3]["text"], LINES[2]);
}

TEST_F(ChatExport, PdfPrintsEveryLineLiterally) {
    const fs::path pdf = export_as("pdf");
    const std::string text = testing::pdf_text(pdf);
    // Position 0 means that nothing is printed ahead of the title.
    EXPECT_EQ(text.find("Созвон с заказчиком"), 0u) << text;
    // Stops one short of the end: the last line holds the emoji and is checked in two pieces
    // around it.
    for (std::size_t i = 0; i + 1 < LINES.size(); ++i)
        EXPECT_NE(text.find(LINES[i]), std::string::npos) << LINES[i];
    // The emoji comes from a colour bitmap font, which PDF readers get back as a picture only.
    EXPECT_NE(text.find("2024-03-05 15:35:11 / Я / Эмодзи"), std::string::npos) << text;
    EXPECT_NE(text.find("и табуляция"), std::string::npos) << text;
    EXPECT_NE(text.find("<b>не жирный</b> & \"кавычки\""), std::string::npos) << text;
}

TEST_F(ChatExport, TimeAndSpeakerChoicesShapeLinesAndCsvColumns) {
    // header is the expected row 0 and fourth the expected row 4, which belongs to the fourth
    // utterance because the header comes first. A part set to "none" loses its column altogether
    // instead of leaving an empty one.
    struct Case {
        const char* time;
        const char* speaker;
        std::vector<std::string> header;
        std::vector<std::string> fourth;
    };
    // The fourth utterance starts at 1709642096 + 12.5, hence 1709642108.5 in unix time, where the
    // fraction survives. The "ru" format stops at minutes and gives 15:35.
    const Case cases[] = {
        {"none", "none", {"text"}, {"=SUM(A1:A9)"}},
        {"unix", "none", {"datetime", "text"}, {"1709642108.5", "=SUM(A1:A9)"}},
        {"none", "name_source", {"speaker", "text"}, {"Анна (remote)", "=SUM(A1:A9)"}},
        {"ru", "source", {"datetime", "speaker", "text"}, {"05.03.2024 15:35", "Собеседник", "=SUM(A1:A9)"}},
    };
    for (const Case& c : cases) {
        settings::ChatExportSettings settings;
        settings.time_format = c.time;
        settings.speaker_mode = c.speaker;
        const json rows = testing::read_export("csv", export_as("csv", settings))["rows"];
        // Six rows are the header and the five stored lines; the ASSERT guards the access to
        // rows[4].
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[0].get<std::vector<std::string>>(), c.header) << c.time << " " << c.speaker;
        EXPECT_EQ(rows[4].get<std::vector<std::string>>(), c.fourth) << c.time << " " << c.speaker;
    }
    // With both parts switched off a text line is the bare text, with no " / " left in front of
    // it.
    settings::ChatExportSettings bare;
    bare.time_format = "none";
    bare.speaker_mode = "none";
    EXPECT_EQ(testing::read_file(export_as("txt", bare)),
              "Добрый день, коллеги!\nЦена — 1 000 000 руб., \"финал\"\n<b>не жирный</b> & \"кавычки\" "
              "'одинарные'\n=SUM(A1:A9)\nЭмодзи 🎉 и табуляция\n");
}

TEST_F(ChatExport, ABlankLineKeepsItsCsvRecord) {
    // Copies a stored line so that the time and speaker stay real and just the text is blank.
    core::Utterance blank = stored.utterances().front();
    blank.text = " \t\n ";
    settings::ChatExportSettings bare;
    bare.time_format = "none";
    bare.speaker_mode = "none";
    const fs::path csv = export_as("csv", bare, std::vector<core::Utterance>{blank, blank});
    // With one column, an empty field written bare would be an empty line, which CSV readers
    // commonly skip. The pair of quotes keeps it as a record, and two blank lines show that
    // neither is lost.
    EXPECT_EQ(testing::read_file(csv), "text\r\n\"\"\r\n\"\"\r\n");
    EXPECT_EQ(testing::read_export("csv", csv)["rows"], json::parse(R"([["text"], [""], [""]])"));
    // With the time and speaker there, the line is those two alone.
    EXPECT_EQ(testing::read_file(export_as("txt", {}, std::vector<core::Utterance>{blank})),
              "2024-03-05 15:34:56 / Я\n");
}

TEST_F(ChatExport, AnEmptyChatGivesAValidFileOfEachFormat) {
    // An empty vector, not an absent one, so export_as does not fall back to the stored lines.
    const std::vector<core::Utterance> none;
    EXPECT_EQ(testing::read_file(export_as("txt", {}, none)), "");
    EXPECT_EQ(testing::read_file(export_as("md", {}, none)), "# Созвон с заказчиком\n\n");
    const std::string html = testing::read_file(export_as("html", {}, none));
    EXPECT_TRUE(html.ends_with("<h1>Созвон с заказчиком</h1>\n\n</body></html>\n")) << html;
    // The same default settings give datetime and speaker columns to a chat with lines; without
    // lines the header is left with text alone.
    EXPECT_EQ(testing::read_file(export_as("csv", {}, none)), "text\r\n");
    const fs::path pdf = export_as("pdf", {}, none);
    EXPECT_EQ(testing::pdf_info(pdf)["Pages"], "1");
    // pdftotext adds line and page breaks after the title, so blanks are stripped before
    // comparing.
    EXPECT_EQ(std::string(core::strip_blanks(testing::pdf_text(pdf))), "Созвон с заказчиком");
    EXPECT_EQ(testing::read_export("docx", export_as("docx", {}, none))["paragraphs"],
              json::parse(R"([{"style": "Heading 1", "text": "Созвон с заказчиком"}])"));
}

TEST_F(ChatExport, IllFormedTextAndControlCharactersStillGiveFilesEveryReaderOpens) {
    core::Utterance odd = stored.utterances().front();
    // The nul is added as a single char, since inside the literal it would end the string early.
    // The bytes ff and fe can never occur in UTF-8, whereas ef bf be is well-formed but encodes
    // U+FFFE, which XML 1.0 does not allow in a document.
    odd.text = std::string("bad \xff\xfe byte, bell \x07, nul ") + '\0' + " esc \x1b end \xef\xbf\xbe";
    odd.source = Source::remote;
    // The byte c3 opens a two-byte character whose second byte is absent, so the name ends in the
    // middle of a letter.
    odd.speaker_display_name = "Имя\xc3";
    const std::vector<core::Utterance> lines{odd};
    // Each bad byte turns into one U+FFFD, while control characters and U+FFFE disappear. The
    // blanks that stood on both sides of a dropped character remain, which explains the double
    // blanks after "nul" and "esc".
    const std::string expected_docx =
        "2024-03-05 15:34:56 / Имя\uFFFD / bad \uFFFD\uFFFD byte, bell , nul  esc  end ";
    EXPECT_EQ(testing::read_export("docx", export_as("docx", {}, lines))["paragraphs"][1]["text"],
              expected_docx);
    // Two blocks are the heading and the single line; a stray control character in the XML would
    // make the reader fail before this count.
    EXPECT_EQ(testing::read_export("pandoc", export_as("docx", {}, lines))["blocks"].size(), 2u);
    const json html = testing::read_export("html", export_as("html", {}, lines));
    EXPECT_NE(html["p"][0].get<std::string>().find("bad \uFFFD\uFFFD byte"), std::string::npos);
    const json csv = testing::read_export("csv", export_as("csv", {}, lines))["rows"];
    // Row 1 follows the header, and column 1 is the speaker.
    EXPECT_EQ(csv[1][1], "Имя\uFFFD");
    EXPECT_NE(testing::pdf_text(export_as("pdf", {}, lines)).find("bad"), std::string::npos);
    EXPECT_TRUE(core::is_valid_utf8(testing::read_file(export_as("txt", {}, lines))));
}

TEST_F(ChatExport, TheOutputFolderIsMadeAndAFormatOutsideTheTableIsText) {
    settings::ChatExportSettings settings;
    settings.export_format = "rtf";
    const fs::path deep = stored.folder() / "a" / "b" / "c";
    // Calls the exporter directly because export_as writes to a fixed folder. None of the folders
    // a, b and c exists yet, so the export has to make the whole chain.
    const fs::path file =
        ChatExporter().export_dialog(stored.dialog(), stored.utterances(), settings, deep, SAMPLE_TIME);
    EXPECT_EQ(file, deep / "Созвон_с_заказчиком_20240305_153456.txt");
}

// Writes beyond `bytes` fail as on a full disk (EFBIG) while the object lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Must come before the limit is lowered: the default action of SIGXFSZ ends the process,
        // and only with the signal ignored does an oversized write return an error instead.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        // Lowers the soft limit alone. The hard limit stays as it was, so the destructor can raise
        // the soft one again without special rights.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // Undoes the constructor in reverse order, so the old signal handler is not back in place
        // while the low limit still holds.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    // A copy would restore the limit and the handler a second time, possibly while another object
    // still relies on them.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST_F(ChatExport, AFullDiskFailsTheExportAndLeavesNoPartialFile) {
    std::vector<core::Utterance> many;
    core::Utterance line = stored.utterances().front();
    // There must be enough lines to push every format past the 4096 bytes allowed below,
    // compressed ones included. The changing number keeps the lines from being identical, which
    // would compress to very little; the largest, 2999 * 7919 = 23749081, fits an int.
    for (int i = 0; i < 3000; ++i) {
        line.text = "Строка номер " + std::to_string(i * 7919);
        many.push_back(line);
    }
    // Made up front so that the empty list below speaks of a real folder, since files_in also
    // returns nothing for one that does not exist.
    fs::create_directories(stored.out());
    // Walks the exporter's own table, so a format added there is tested here without further
    // change.
    for (const auto& [format, extension] : FORMAT_EXTENSIONS) {
        std::string error;
        {
            // The limit covers the whole process, not just the export. The inner block lifts it
            // before gtest reports anything and before the next format begins.
            const FileSizeLimit limit(4096);
            error = testing::error_text([&] { export_as(std::string(format), {}, many); });
        }
        EXPECT_NE(error.find("File too large"), std::string::npos) << format << ": " << error;
        EXPECT_EQ(testing::files_in(stored.out()), std::vector<std::string>{}) << format;
    }
}

}  // namespace
}  // namespace tindrel::exports
