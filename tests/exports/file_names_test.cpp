// Names of exported files: the safe title, the export time, the counter of a taken name, and
// names cut to what the file system allows.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "export_test_support.h"
#include "exports/file_names.h"
#include "exports/summary_export.h"
#include "support/error_text.h"
#include "support/files.h"

namespace tindrel::exports {
namespace {

namespace fs = std::filesystem;
using testing::SAMPLE_TIME;

TEST(SafeFilename, KeepsLettersOfEveryScriptAndReplacesTheRest) {
    struct Case {
        const char* title;
        const char* safe;
    };
    // A run of blanks, signs and underscores becomes one underscore, while dots and hyphens stay
    // inside a name. Dots and underscores at either end are then dropped: "../../etc/passwd" loses
    // its leading part and leaves "etc_passwd". When nothing remains the name is "dialog".
    const Case cases[] = {
        {"Созвон с заказчиком", "Созвон_с_заказчиком"},
        {"Встреча: итоги", "Встреча_итоги"},
        {"план/факт", "план_факт"},
        {"a \\ b", "a_b"},
        {"東京 会議 2024", "東京_会議_2024"},
        {"v1.2-final", "v1.2-final"},
        {"__a___b__", "a_b"},
        {"a _ b", "a_b"},
        {"   ", "dialog"},
        {"...", "dialog"},
        {"___", "dialog"},
        {"..", "dialog"},
        {"../../etc/passwd", "etc_passwd"},
        {"<script>alert(1)</script>", "script_alert_1_script"},
        {".hidden.", "hidden"},
        {"Ёлка 🎄 праздник", "Ёлка_праздник"},
        {"a\xff\xfe b", "a_b"},
        {"\t Отчёт \n", "Отчёт"},
    };
    for (const Case& c : cases) EXPECT_EQ(safe_filename(c.title), c.safe) << c.title;
}

// Each test gets an empty folder, so counters start afresh, and a fixed zone, on which the 153456
// in the names depends.
class ExportFileNames : public ::testing::Test {
protected:
    testing::LocalZone zone{"XYZ-3"};
    testing::TempDir folder;
};

TEST_F(ExportFileNames, TakenNamesAndLinksGetACounterAndNothingIsOverwritten) {
    // This file takes the plain name and the link below takes "-2", so the first free counter is
    // 3.
    testing::write_file(folder / "Итоги_20240305_153456.txt", "earlier export");
    // A link of the next name, dangling, must not be written through.
    fs::create_symlink(folder / "elsewhere.txt", folder / "Итоги_20240305_153456-2.txt");
    const fs::path first = export_file_path(folder.path(), "Итоги", "txt", SAMPLE_TIME);
    // The same arguments give a new name because the first call has already created its file;
    // returning a path also reserves it.
    const fs::path second = export_file_path(folder.path(), "Итоги", "txt", SAMPLE_TIME);
    EXPECT_EQ(first.filename(), "Итоги_20240305_153456-3.txt");
    EXPECT_EQ(second.filename(), "Итоги_20240305_153456-4.txt");
    EXPECT_EQ(testing::read_file(folder / "Итоги_20240305_153456.txt"), "earlier export");
    // Opening the dangling link for writing would have created its target, so the target's absence
    // shows that the link was not followed.
    EXPECT_FALSE(fs::exists(folder / "elsewhere.txt"));
    // symlink_status does not follow links, so this tells a real file from a link that leads to
    // one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(first)));
    // Another format of the same export takes the plain name.
    EXPECT_EQ(export_file_path(folder.path(), "Итоги", "pdf", SAMPLE_TIME).filename(),
              "Итоги_20240305_153456.pdf");
}

TEST_F(ExportFileNames, SummaryNamesCarryTheSuffixAndRefuseUnknownFormats) {
    EXPECT_EQ(summary_export_file_path(folder.path(), "Итоги", "md", SAMPLE_TIME).filename(),
              "Итоги_Саммери_20240305_153456.md");
    // A title of blanks leaves the name to begin with the suffix.
    EXPECT_EQ(summary_export_file_path(folder.path(), "   ", "md", SAMPLE_TIME).filename(),
              "Саммери_20240305_153456.md");
    // The dot survives here, although a title alone would lose it at the end: with the suffix
    // behind it, it stands inside the name.
    EXPECT_EQ(summary_export_file_path(folder.path(), "Итоги.", "md", SAMPLE_TIME).filename(),
              "Итоги._Саммери_20240305_153456.md");
    EXPECT_EQ(
        testing::error_text([&] { summary_export_file_path(folder.path(), "Итоги", "rtf", SAMPLE_TIME); }),
        "Unsupported summary export format: rtf");
    EXPECT_EQ(testing::error_text([&] { export_file_path(folder.path(), "Итоги", "rtf", SAMPLE_TIME); }),
              "Unsupported export format: rtf");
    // Three names were granted above and each left a file; the refused formats left none.
    EXPECT_EQ(testing::files_in(folder.path()).size(), 3u);
}

TEST_F(ExportFileNames, LongTitlesAreCutAtACharacterKeepingSuffixTimeCounterAndExtension) {
    std::string title;
    // The letter takes two bytes in UTF-8, so the title is 600 bytes long and has to be cut for
    // both kinds of export.
    for (int i = 0; i < 300; ++i) title += "Ж";
    for (const bool summary : {false, true}) {
        // Each call creates a file, so calling it twice is what brings up the "-2" counter.
        const auto make = [&] {
            return summary ? summary_export_file_path(folder.path(), title, "docx", SAMPLE_TIME)
                           : export_file_path(folder.path(), title, "docx", SAMPLE_TIME);
        };
        const std::string first = make().filename().string();
        const std::string second = make().filename().string();
        const std::string tail = std::string(summary ? "_Саммери" : "") + "_20240305_153456";
        // The limit counts bytes, not letters, and applies to the whole name with its counter and
        // extension.
        EXPECT_LE(first.size(), MAX_FILE_NAME_BYTES);
        EXPECT_LE(second.size(), MAX_FILE_NAME_BYTES);
        EXPECT_TRUE(first.ends_with(tail + ".docx")) << first;
        EXPECT_TRUE(second.ends_with(tail + "-2.docx")) << second;
        // Cut between letters: the kept title is whole letters only.
        const std::string kept = first.substr(0, first.size() - tail.size() - 5);
        // An odd number of bytes would mean that a two-byte letter was split.
        EXPECT_EQ(kept.size() % 2, 0u);
        EXPECT_EQ(kept, title.substr(0, kept.size()));
        // Guards against cutting far more than needed, which the checks above would accept.
        EXPECT_GT(kept.size(), 200u);
    }
    // A title of about 110 Russian letters fits as it is.
    std::string medium;
    // The sum is 220 bytes of title, 15 of "_Саммери", 16 of time and 4 of ".txt": 255 in all, the
    // longest name that common Linux file systems take. One more letter would have to be cut.
    for (int i = 0; i < 110; ++i) medium += "ы";
    EXPECT_EQ(summary_export_file_path(folder.path(), medium, "txt", SAMPLE_TIME).filename().string(),
              medium + "_Саммери_20240305_153456.txt");
}

TEST_F(ExportFileNames, AFolderThatCannotBeWrittenIsTheFileSystemsError) {
    // A regular file stands where the folder should be, so creating anything below it fails even
    // for root, whom missing write permission would not stop.
    testing::write_file(folder / "file", "x");
    const std::string error =
        testing::error_text([&] { export_file_path(folder / "file", "Итоги", "txt", SAMPLE_TIME); });
    EXPECT_NE(error.find("Cannot create the export file"), std::string::npos) << error;
    // The text was checked above; this second call checks the exception's type, which a caller
    // needs in order to catch it as a file system error.
    EXPECT_THROW(export_file_path(folder / "file", "Итоги", "txt", SAMPLE_TIME), fs::filesystem_error);
}

}  // namespace
}  // namespace tindrel::exports
