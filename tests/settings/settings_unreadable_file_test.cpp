// A settings file that cannot be read is never written over: the window starts with the defaults
// and says so in the log, and the first save moves the file aside before it writes a new one.
#include <gtest/gtest.h>

#include <regex>

#include "credentials/memory_credential_store.h"
#include "settings/internal/unreadable_file.h"
#include "settings/settings.h"
#include "settings/settings_test_files.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::settings {
namespace {

namespace fs = std::filesystem;
using namespace test_files;
using ::tindrel::testing::count_of;

// The user's settings, as a save would write them, with one fault each.
const std::string GOOD =
    "{\n  \"dialog_sidebar_width\": 420,\n  \"language_mode\": \"en\",\n  \"model_size\": "
    "\"small\",\n  \"theme_mode\": \"black\"\n}";

struct Broken {
    const char* name;
    std::string text;
};

std::vector<Broken> broken_files() {
    return {
        {"a trailing comma", "{\n  \"language_mode\": \"en\",\n  \"theme_mode\": \"black\",\n}"},
        {"a truncated file", GOOD.substr(0, GOOD.size() / 2)},
        {"invalid UTF-8",
         "{\n  \"language_mode\": \"en\",\n  \"theme_mode\": \"bl\xff\xfe"
         "ck\"\n}"},
        {"a list instead of an object", "[\"theme_mode\", \"black\"]"},
    };
}

class SettingsUnreadableFileTest : public ::testing::Test {
protected:
    ::tindrel::testing::TestLog test_log;
    fs::path folder = test_log.data_dir() / "settings-folder";
    fs::path path = folder / "settings.json";
    credentials::InMemoryCredentialStore store;

    // The names in the folder that keep an unreadable file.
    std::vector<fs::path> kept_files() const {
        std::vector<fs::path> kept;
        for (const std::string& name : names_in(folder)) {
            if (name.starts_with("settings.json.corrupt-")) kept.push_back(folder / name);
        }
        return kept;
    }
};

TEST_F(SettingsUnreadableFileTest, TheFirstSaveMovesItAsideWholeBeforeWritingANewFile) {
    for (const Broken& broken : broken_files()) {
        SCOPED_TRACE(broken.name);
        fs::remove_all(folder);
        test_log.clear();
        write_file(path, broken.text);

        // The start: defaults, one warning naming the file, and the file still where it was.
        const LoadedSettings loaded = load_all_settings(path, &store);
        EXPECT_EQ(loaded.ui, UiSettings{});
        EXPECT_EQ(loaded.transcription, TranscriptionSettings{});
        const std::string start_log = test_log.text();
        EXPECT_EQ(count_of(start_log, "WARNING"), 1u) << start_log;
        EXPECT_NE(start_log.find("The settings file " + path.string() + " cannot be read ("),
                  std::string::npos)
            << start_log;
        EXPECT_EQ(read_file(path), broken.text);
        EXPECT_TRUE(kept_files().empty());

        // The first save (a splitter drag).
        save_ui_settings(UiSettings{500, "system", "system"}, path);
        EXPECT_EQ(read_file(path),
                  "{\n  \"dialog_sidebar_width\": 500,\n  \"language_mode\": \"system\",\n  \"theme_mode\": "
                  "\"system\"\n}");
        const std::vector<fs::path> kept = kept_files();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(std::regex_match(kept.front().filename().string(),
                                     std::regex(R"(settings\.json\.corrupt-[0-9]{9,}-[0-9a-f]{8})")))
            << kept.front();
        EXPECT_EQ(read_file(kept.front()), broken.text);
        EXPECT_EQ(mode_of(kept.front()), 0600u);
        const std::string log = test_log.text();
        EXPECT_NE(log.find("The unreadable settings file " + path.string() + " was moved aside to " +
                           kept.front().string()),
                  std::string::npos)
            << log;

        // Later saves start from the new file and keep nothing more aside.
        save_processing_settings(ProcessingSettings{"cloud"}, path);
        EXPECT_EQ(kept_files().size(), 1u);
        EXPECT_EQ(load_ui_settings(path), (UiSettings{500, "system", "system"}));
    }
}

TEST_F(SettingsUnreadableFileTest, AFileMendedBeforeTheFirstSaveStaysAndKeepsItsKeys) {
    write_file(path, broken_files().front().text);
    EXPECT_EQ(load_ui_settings(path), UiSettings{});
    // The user puts the comma right while the window runs.
    write_file(path, GOOD);
    save_processing_settings(ProcessingSettings{"cloud"}, path);
    EXPECT_TRUE(kept_files().empty());
    EXPECT_EQ(load_ui_settings(path), (UiSettings{420, "black", "en"}));
    EXPECT_EQ(load_transcription_settings(path).model_size, "small");
    EXPECT_EQ(load_processing_settings(path).location, "cloud");
}

TEST_F(SettingsUnreadableFileTest, NothingIsKeptForAnEmptyFileOrOneOfBlanks) {
    for (const std::string text : {"", " \n\t "}) {
        write_file(path, text);
        save_processing_settings(ProcessingSettings{"cloud"}, path);
        EXPECT_TRUE(kept_files().empty());
        EXPECT_EQ(load_processing_settings(path).location, "cloud");
    }
    EXPECT_EQ(count_of(test_log.text(), "WARNING"), 0u) << test_log.text();
}

TEST_F(SettingsUnreadableFileTest, AMoveNeverReplacesAFileThatIsThere) {
    const fs::path taken = folder / "settings.json.corrupt-1-00000000";
    write_file(path, "{,");
    write_file(taken, "kept before");
    EXPECT_FALSE(internal::rename_without_replacing(path, taken));
    EXPECT_EQ(read_file(path), "{,");
    EXPECT_EQ(read_file(taken), "kept before");

    const fs::path free = folder / "settings.json.corrupt-1-11111111";
    EXPECT_TRUE(internal::rename_without_replacing(path, free));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(free), "{,");
}

}  // namespace
}  // namespace tindrel::settings
