// Settings files that are valid JSON but hard to hold, and things that are no file at all: a load
// never fails, crashes or hangs, and a save keeps every value it does not own as it was written.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/logging.h"
#include "core/paths.h"
#include "credentials/memory_credential_store.h"
#include "settings/settings.h"
#include "settings/settings_test_files.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::settings {
namespace {

using namespace tindrel::core;
using namespace tindrel::credentials;

namespace fs = std::filesystem;
using namespace test_files;
using ::tindrel::testing::count_of;
using Json = nlohmann::ordered_json;

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

constexpr std::size_t DEEP = 150000;

class SettingsHostileFileTest : public ::testing::Test {
protected:
    ::tindrel::testing::TempDir dir;
    fs::path path = dir / "settings.json";
    InMemoryCredentialStore store;
    ::tindrel::testing::TestLog test_log;

    std::string log() { return test_log.text(); }
};

// Values no JSON library value holds as written, each as the file spells it.
struct Monster {
    const char* name;
    std::string text;
};

std::vector<Monster> monsters() {
    return {
        {"lists nested 150000 deep", std::string(DEEP, '[') + std::string(DEEP, ']')},
        {"objects nested 150000 deep", repeated("{\"a\":", DEEP) + "null" + std::string(DEEP, '}')},
        {"nesting just past the limit",
         std::string(MAX_SETTINGS_VALUE_DEPTH + 1, '[') + std::string(MAX_SETTINGS_VALUE_DEPTH + 1, ']')},
        {"number beyond double range", "1e400"},
        {"negative number beyond double range", "-2.5E+999"},
        {"fraction that underflows to zero", "1e-999"},
        {"huge integer", "123456789012345678901234567890"},
        {"integer one past 64 bits", "18446744073709551616"},
        {"negative integer one past 64 bits", "-9223372036854775809"},
        {"lone high surrogate", R"("\ud800")"},
        {"lone low surrogate inside a list", R"(["x\udc00y", 1])"},
        {"high surrogate followed by a letter escape", R"("\ud800\u0041")"},
        {"lone surrogate in a nested key", R"({"\udbff": true})"},
        {"one monster inside a compact unsorted object", R"({"z":1, "a":[1e400]})"},
    };
}

TEST_F(SettingsHostileFileTest, UnknownValuesNoLibraryHoldsSurviveSavesByteForByte) {
    for (const auto& monster : monsters()) {
        SCOPED_TRACE(monster.name);
        write_file(path, "{\"theme_mode\": \"blue\", \"zz\": " + monster.text + ", \"export_format\": \"md\"}");
        EXPECT_EQ(load_ui_settings(path).theme_mode, "blue");
        EXPECT_EQ(load_chat_export_settings(path).export_format, "md");
        EXPECT_EQ(load_all_settings(path, &store).ui.theme_mode, "blue");

        save_processing_settings(ProcessingSettings{"cloud"}, path);
        save_summary_settings(SummarySettings{}, path, &store);
        const std::string text = read_file(path);
        const std::string expected_tail = ",\n  \"theme_mode\": \"blue\",\n  \"zz\": " + monster.text + "\n}";
        // Not EXPECT_EQ: a failure must not print a text of 300,000 brackets.
        EXPECT_TRUE(text.size() >= expected_tail.size() &&
                    text.compare(text.size() - expected_tail.size(), expected_tail.size(), expected_tail) == 0)
            << text.substr(0, 200);
        EXPECT_EQ(text.rfind("{\n  \"export_format\": \"md\",\n  \"processing_location\": \"cloud\",\n", 0), 0u)
            << text.substr(0, 200);

        // What was written reads back: the file stays one valid object for every record.
        EXPECT_EQ(load_processing_settings(path).location, "cloud");
        EXPECT_EQ(load_ui_settings(path).theme_mode, "blue");
        save_ui_settings(UiSettings{400, "black", "en"}, path);
        EXPECT_EQ(load_ui_settings(path), (UiSettings{400, "black", "en"}));
        EXPECT_NE(read_file(path).find("\"zz\": " + monster.text + "\n}"), std::string::npos);
    }
}

TEST_F(SettingsHostileFileTest, NumbersAtTheEdgesOfWhatIsHeldStayNumbersAndKeepTheirValue) {
    write_file(path, R"({"max": 18446744073709551615, "min": -9223372036854775808, "tiny": 5e-324,
                         "big": 1.7976931348623157e308, "zero": 0e-999, "ok": 1.5})");
    save_ui_settings(UiSettings{}, path);
    const auto file = nlohmann::json::parse(read_file(path));
    EXPECT_EQ(file["max"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(file["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(file["tiny"].get<double>(), 5e-324);
    EXPECT_EQ(file["big"].get<double>(), 1.7976931348623157e308);
    EXPECT_EQ(file["zero"].get<double>(), 0.0);
    EXPECT_EQ(file["ok"].get<double>(), 1.5);
}

TEST_F(SettingsHostileFileTest, AKeyThatIsNoUnicodeTextIsKeptAsWritten) {
    write_file(path, R"({"\ud800key": 1, "theme_mode": "white", "\ud800key": [2]})");
    EXPECT_EQ(load_ui_settings(path).theme_mode, "white");
    save_processing_settings(ProcessingSettings{}, path);
    // A repeated key keeps its last value, as for every other key.
    EXPECT_EQ(read_file(path),
              "{\n  \"processing_location\": \"local\",\n  \"theme_mode\": \"white\",\n  \"\\ud800key\": [\n"
              "    2\n  ]\n}");
}

TEST_F(SettingsHostileFileTest, ARecordKeyHoldingSuchAValueTakesItsDefaultAndIsLoggedOnce) {
    struct Case {
        const char* key;
        std::string value;
        std::function<void(const LoadedSettings&)> check;
    };
    const std::string deep = std::string(DEEP, '[') + std::string(DEEP, ']');
    const Case cases[] = {
        {"dialog_sidebar_width", "1e400",
         [](const LoadedSettings& all) { EXPECT_EQ(all.ui.dialog_sidebar_width, 300); }},
        {"theme_mode", R"("bl\udc00ue")", [](const LoadedSettings& all) { EXPECT_EQ(all.ui.theme_mode, "system"); }},
        {"worker_limit", "99999999999999999999999",
         [](const LoadedSettings& all) { EXPECT_EQ(all.transcription.worker_limit, std::nullopt); }},
        {"export_formats", R"(["md", 1e999])",
         [](const LoadedSettings& all) {
             EXPECT_EQ(all.chat_export.export_formats, std::vector<std::string>{"pdf"});
         }},
        {"summary_api_profiles", R"({"openai": {"model": "m", "context_budget_chars": )" + deep + "}}",
         [](const LoadedSettings& all) {
             EXPECT_EQ(*all.summary.api_profiles, summary_api_default_profiles());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        test_log.clear();
        // The record's other keys are still read.
        write_file(path, std::string("{\"export_format\": \"pdf\", \"language_mode\": \"de\", \"") + c.key +
                             "\": " + c.value + ", \"model_size\": \"tiny\"}");
        const LoadedSettings all = load_all_settings(path, &store);
        c.check(all);
        EXPECT_EQ(all.ui.language_mode, "de");
        EXPECT_EQ(all.transcription.model_size, "tiny");
        EXPECT_EQ(all.chat_export.export_format, "pdf");
        const std::string warning = std::string("The settings key ") + c.key + " holds a value nested too deep";
        EXPECT_EQ(count_of(log(), warning), 1u);

        // A save of the record that owns the key replaces the value with the record's own.
        save_ui_settings(all.ui, path);
        save_transcription_settings(all.transcription, path);
        save_chat_export_settings(all.chat_export, path);
        save_summary_settings(all.summary, path, &store);
        EXPECT_EQ(load_all_settings(path, &store).ui, all.ui);
        EXPECT_LT(read_file(path).size(), 5000u);
        EXPECT_EQ(count_of(log(), warning), 1u);
    }
}

TEST_F(SettingsHostileFileTest, WhatTheDocumentAcceptsIsExactlyValidJson) {
    // Grammar corners; a JSON library is the judge, as none of these holds a number or text it
    // cannot hold.
    const std::string texts[] = {
        R"({})",
        " \t\r\n{ } \n",
        "\xEF\xBB\xBF{\"a\": 1}",
        R"({"a": -0.5e+10, "b": 0, "c": -0, "d": 1E2, "e": 0.0e-0})",
        R"({"a": "\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t", "b": "é"})",
        R"({"a": [], "b": {}, "c": [[], {}], "d": [true, false, null]})",
        R"({"a": 01})",
        R"({"a": 1.})",
        R"({"a": .5})",
        R"({"a": -})",
        R"({"a": 1e})",
        R"({"a": +1})",
        R"({"a": 0x10})",
        "{\"a\": \"\x01\"}",
        R"({"a": "\q"})",
        R"({"a": "\u12"})",
        R"({"a": "unterminated})",
        R"({"a": [1,]})",
        R"({"a": 1,})",
        R"({,})",
        R"({"a" 1})",
        R"({"a": {"b" 1}})",
        R"({"a": tru})",
        R"({"a": nul})",
        R"({"a": [})",
        R"({"a": [1 2]})",
        R"({"a": {"b": 1,}})",
        R"({"a": 1} {"b": 2})",
        R"({a: 1})",
        R"({"a": 'x'})",
        R"({"a": NaN})",
        R"({"a": 1} // comment)",
        R"([{"a": 1}])",
        std::string(200, '[') + std::string(199, ']'),
        "{\"a\": " + std::string(200, '[') + std::string(199, ']') + "}",
        "{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        const auto judged = nlohmann::json::parse(text, nullptr, false);
        const bool valid = !judged.is_discarded() && judged.is_object();
        const auto document = SettingsDocument::parse(text);
        ASSERT_EQ(document.has_value(), valid);
        if (!valid) continue;
        // The document's text is JSON again and holds the same object.
        const auto written = nlohmann::json::parse(document->text(), nullptr, false);
        ASSERT_FALSE(written.is_discarded()) << document->text();
        EXPECT_EQ(written, judged);
    }
}

// Things at the settings path that must not be read: a load gives the defaults at once, without
// touching them, and a save puts a settings file in their place.
TEST_F(SettingsHostileFileTest, NoRegularFileAtThePathIsNeverWaitedOnOrRead) {
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: this system does not allow it
    };
    const fs::path fifo = dir / "a-fifo";
    const Case cases[] = {
        {"a FIFO without a writer", [&] { return ::mkfifo(path.c_str(), 0644) == 0; }},
        {"a link to a FIFO",
         [&] { return ::mkfifo(fifo.c_str(), 0644) == 0 && ::symlink(fifo.c_str(), path.c_str()) == 0; }},
        // A node of the endless zero device, made here so no real device is touched.
        {"a character device", [&] { return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0; }},
        // Sparse: a terabyte that occupies no disk.
        {"a file of a terabyte",
         [&] {
             const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
             return fd && ::ftruncate(fd.get(), off_t{1} << 40) == 0;
         }},
        {"a folder", [&] { return fs::create_directory(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(path, ignored);
        fs::remove(fifo, ignored);
        if (!c.make()) {
            std::cout << "skipped on this system: " << c.name << "\n";
            continue;
        }
        const fs::path node = fs::is_symlink(path) ? fifo : path;
        const mode_t mode_before = mode_of(node);
        EXPECT_EQ(load_ui_settings(path), UiSettings{});
        const LoadedSettings all = load_all_settings(path, &store);
        EXPECT_EQ(all.transcription, TranscriptionSettings{});
        EXPECT_EQ(all.summary, SummarySettings{}.normalized());
        // Only a regular file is made owner-only.
        EXPECT_EQ(mode_of(node), fs::is_regular_file(node) ? 0600u : mode_before);
        if (fs::is_directory(path)) continue;  // a save cannot replace a folder (tested elsewhere)

        save_ui_settings(UiSettings{500, "blue", "en"}, path);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(load_ui_settings(path), (UiSettings{500, "blue", "en"}));
        EXPECT_EQ(nlohmann::json::parse(read_file(path)).size(), 3u);
    }
}

TEST_F(SettingsHostileFileTest, AFileJustBeyondTheSizeLimitIsNotRead) {
    // Valid JSON one byte past the limit; the same file a byte shorter is read.
    const std::string head = "{\"theme_mode\": \"blue\", \"pad\": \"";
    const std::string tail = "\"}";
    const std::size_t pad = MAX_SETTINGS_FILE_BYTES - head.size() - tail.size();
    write_file(path, head + std::string(pad, 'x') + tail);
    EXPECT_EQ(load_ui_settings(path).theme_mode, "blue");
    write_file(path, head + std::string(pad + 1, 'x') + tail);
    EXPECT_EQ(load_ui_settings(path).theme_mode, "system");
    EXPECT_NE(log().find("more than a settings file can"), std::string::npos);
}

}  // namespace
}  // namespace tindrel::settings
