/*
 * Saves and loads the settings records through one JSON file in a temporary folder, and checks the
 * file's text, keys and mode as well as the values that come back. Load tests write a raw file
 * first and look at how odd or broken content is read. Save tests parse or compare the file
 * afterwards, to see which keys were written and which were left alone. The summary calls also
 * take the fixture's in-memory credential store. One test kills a forked writer again and again to
 * show that the file holds one whole version at any time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "credentials/memory_credential_store.h"
#include "core/paths.h"
#include "settings/settings.h"
#include "settings/settings_test_files.h"
#include "support/temp_dir.h"

namespace tindrel::settings {
namespace {

using namespace tindrel::core;
using namespace tindrel::credentials;

namespace fs = std::filesystem;
using namespace test_files;
using Json = nlohmann::ordered_json;

// The test framework makes a new fixture for each test, so files and stored credentials do not
// pass from one test to the next. The folder is declared before the path because the path is built
// from it.
class SettingsFileTest : public ::testing::Test {
protected:
    ::tindrel::testing::TempDir dir;
    // Neither "data" nor "nested" exists at first, so a first save has to make both folders.
    fs::path path = dir / "data" / "nested" / "settings.json";
    InMemoryCredentialStore store;

    // Json keeps keys in the order they are listed, and the file gets them in that order.
    // Malformed texts can't be made this way and go through write_file directly.
    void write_json(const Json& value) { write_file(path, value.dump()); }
};

TEST_F(SettingsFileTest, SettingsPathIsInTheDataDirectory) {
    EXPECT_EQ(settings_path().filename(), "settings.json");
    EXPECT_EQ(settings_path().parent_path(), data_dir());
    // A path that is given is returned as it is; the data directory plays no part then.
    EXPECT_EQ(settings_path_or_default(path), path);
}

TEST_F(SettingsFileTest, NoFileGivesDefaultsAndTheFirstSaveWritesOnlyItsKeys) {
    EXPECT_EQ(load_transcription_settings(path), TranscriptionSettings{});
    EXPECT_EQ(load_ui_settings(path), UiSettings{});
    EXPECT_EQ(load_model_download_settings(path), ModelDownloadSettings{});
    EXPECT_EQ(load_processing_settings(path), ProcessingSettings{});
    // A load returns these records normalized, so their defaults are normalized before the
    // comparison.
    EXPECT_EQ(load_chat_export_settings(path), ChatExportSettings{}.normalized());
    EXPECT_EQ(load_summary_export_settings(path), SummaryExportSettings{}.normalized());
    EXPECT_EQ(load_summary_settings(path, &store), SummarySettings{}.normalized());
    // Loading a missing file must not create it, or the text checked below would not be the work
    // of the first save alone.
    EXPECT_FALSE(fs::exists(path));

    save_ui_settings(UiSettings{450, "blue", "en"}, path);
    // The whole text is compared, so a key of any other record would fail here. The keys are
    // sorted by name rather than in the order of the record's fields.
    EXPECT_EQ(
        read_file(path),
        "{\n  \"dialog_sidebar_width\": 450,\n  \"language_mode\": \"en\",\n  \"theme_mode\": \"blue\"\n}");
    EXPECT_EQ(mode_of(path), 0600u);
    // The lock file of the saves stays beside the file, empty and owner-only.
    EXPECT_EQ(names_in(path.parent_path()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
    EXPECT_EQ(mode_of(settings_lock_path(path)), 0600u);
    EXPECT_EQ(fs::file_size(settings_lock_path(path)), 0u);
}

TEST_F(SettingsFileTest, UnreadableFilesGiveDefaults) {
    // Three of these are valid JSON but not objects: the array, the string and null. The others do
    // not parse: an unclosed object, an empty text, bytes that are not UTF-8, and text after the
    // object. Several contain "blue", so a load that rescued part of a broken file would be
    // noticed.
    const std::string bad_files[] = {
        "[1, 2]",
        "{\"theme_mode\": \"blue\"",
        "",
        "\"blue\"",
        "null",
        std::string("{\"theme_mode\": \"bl\xff\xfe\"}"),
        "{\"theme_mode\": \"blue\"} trailing",
    };
    for (const auto& text : bad_files) {
        SCOPED_TRACE(text);
        write_file(path, text);
        EXPECT_EQ(load_ui_settings(path), UiSettings{});
        // A save over an unreadable file starts from an empty object.
        save_processing_settings(ProcessingSettings{"cloud"}, path);
        // Nothing of the broken text is carried over, and the new file holds only the key of the
        // record just saved.
        EXPECT_EQ(read_file(path), "{\n  \"processing_location\": \"cloud\"\n}");
    }
}

TEST_F(SettingsFileTest, RepeatedKeyTakesItsLastValue) {
    write_file(path, "{\"theme_mode\": \"blue\", \"dialog_sidebar_width\": 400, \"theme_mode\": \"black\"}");
    // "black" comes after "blue" and wins. The language has no key in the file and takes its
    // default, "system".
    EXPECT_EQ(load_ui_settings(path), (UiSettings{400, "black", "system"}));
}

// Values are repaired one by one, so a bad key does not spoil its neighbours. A profile name that
// is not known counts as "openai", the provider in use by default, and the later entry wins:
// "openai" then "zzz" gives "stranger", while "zzz" then "openai" gives "own". Capitals in a
// profile name do not matter.
TEST_F(SettingsFileTest, LoadsReadKeysLeniently) {
    struct Case {
        Json file;
        // Runs after the case's file is written, so it has to load the settings itself.
        std::function<void()> check;
    };
    // The upper bound of the worker limit depends on the machine, so the expected values are
    // worked out from it: with 8 as the bound, 64 is read as 8.
    const int cpus = cpu_worker_limit();
    // Numbers are converted first and then brought into range: a width of 120 gives 300, 5000
    // gives 2000, and 450.7 is cut to 450. Text counts as a number even with leading spaces, so "
    // 777" gives 777, and one too long for an integer gives the upper bound. Text without a number
    // gives the default or an unset field. True is 1 as a device index but gives the default 8192
    // as a context size.
    const std::vector<Case> cases = {
        {{{"model_size", "Tiny"}, {"live_model_size", "parakeet"}},
         [&] {
             // "Tiny" is not folded to "tiny", so the model becomes "parakeet". As a live model
             // "parakeet" is not kept and gives "turbo".
             const auto t = load_transcription_settings(path);
             EXPECT_EQ(t.model_size, "parakeet");
             EXPECT_EQ(t.live_model_size, "turbo");
         }},
        {{{"device_mode", "cpu"}, {"device_index", 1}},
         [&] { EXPECT_EQ(load_transcription_settings(path).device_index, std::nullopt); }},
        {{{"device_mode", "cuda"}, {"device_index", 0}},
         [&] { EXPECT_EQ(load_transcription_settings(path).device_index, 0); }},
        {{{"device_mode", "cuda"}, {"device_index", -1}},
         [&] { EXPECT_EQ(load_transcription_settings(path).device_index, std::nullopt); }},
        {{{"device_mode", "cuda"}, {"device_index", " 2 "}},
         [&] { EXPECT_EQ(load_transcription_settings(path).device_index, 2); }},
        {{{"device_mode", "cuda"}, {"device_index", true}},
         [&] { EXPECT_EQ(load_transcription_settings(path).device_index, 1); }},
        {{{"worker_limit", 64}},
         [&] { EXPECT_EQ(load_transcription_settings(path).worker_limit, std::min(64, cpus)); }},
        {{{"worker_limit", 0}},
         [&] { EXPECT_EQ(load_transcription_settings(path).worker_limit, std::nullopt); }},
        {{{"worker_limit", "many"}},
         [&] { EXPECT_EQ(load_transcription_settings(path).worker_limit, std::nullopt); }},
        {{{"worker_limit", 1e300}}, [&] { EXPECT_EQ(load_transcription_settings(path).worker_limit, cpus); }},
        {{{"diarization_backend", "legacy"}},
         [&] { EXPECT_EQ(load_transcription_settings(path).diarization_backend, "legacy"); }},
        {{{"device_mode", 0}, {"model_size", false}},
         [&] { EXPECT_EQ(load_transcription_settings(path), TranscriptionSettings{}); }},
        {{{"dialog_sidebar_width", 120}},
         [&] { EXPECT_EQ(load_ui_settings(path).dialog_sidebar_width, 300); }},
        {{{"dialog_sidebar_width", 5000}},
         [&] { EXPECT_EQ(load_ui_settings(path).dialog_sidebar_width, 2000); }},
        {{{"dialog_sidebar_width", "wide"}},
         [&] { EXPECT_EQ(load_ui_settings(path).dialog_sidebar_width, 300); }},
        {{{"dialog_sidebar_width", 450.7}},
         [&] { EXPECT_EQ(load_ui_settings(path).dialog_sidebar_width, 450); }},
        {{{"dialog_sidebar_width", "99999999999999999999"}},
         [&] { EXPECT_EQ(load_ui_settings(path).dialog_sidebar_width, 2000); }},
        {{{"summary_context_tokens", " 99999999999999999999"}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).context_tokens, 32768); }},
        {{{"dialog_sidebar_width", "  777"}},
         [&] { EXPECT_EQ(load_ui_settings(path).dialog_sidebar_width, 777); }},
        {{{"theme_mode", " blue"}, {"language_mode", "fr"}},
         [&] {
             // The theme is compared without trimming, so " blue" falls back to "system". The
             // language "fr" passes unchanged.
             EXPECT_EQ(load_ui_settings(path), (UiSettings{300, "system", "fr"}));
         }},
        {{{"hf_route_mode", "direct"}, {"hf_download_profile", "balanced"}},
         [&] {
             EXPECT_EQ(load_model_download_settings(path), (ModelDownloadSettings{"direct", "balanced"}));
         }},
        {{{"processing_location", "cloud"}},
         [&] { EXPECT_EQ(load_processing_settings(path).location, "cloud"); }},
        {{{"export_format", "pdf"}, {"export_formats", {"md", "pdf", "md", "exe"}}},
         [&] {
             // The second "md" and the unknown "exe" are dropped and the order stays. The single
             // format then follows the first entry of the list, so the "pdf" from the file gives
             // way to "md".
             const auto c = load_chat_export_settings(path);
             EXPECT_EQ(c.export_formats, (std::vector<std::string>{"md", "pdf"}));
             EXPECT_EQ(c.export_format, "md");
         }},
        {{{"export_format", "pdf"}, {"export_formats", Json::array()}},
         [&] { EXPECT_EQ(load_chat_export_settings(path).export_formats, std::vector<std::string>{"pdf"}); }},
        {{{"export_format", "pdf"}, {"export_formats", "md"}},
         [&] { EXPECT_EQ(load_chat_export_settings(path).export_formats, std::vector<std::string>{"pdf"}); }},
        {{{"export_time_format", "ru"}, {"export_speaker_mode", "source"}},
         [&] {
             const auto c = load_chat_export_settings(path);
             EXPECT_EQ(c.time_format, "ru");
             EXPECT_EQ(c.speaker_mode, "source");
         }},
        {{{"summary_export_format", "docx"}, {"summary_export_formats", {"html", 5, "docx"}}},
         [&] {
             // An entry that is not text is skipped without losing the rest, and "html", now first
             // in the list, replaces "docx" as the single format.
             const auto s = load_summary_export_settings(path);
             EXPECT_EQ(s.export_formats, (std::vector<std::string>{"html", "docx"}));
             EXPECT_EQ(s.export_format, "html");
         }},
        {{{"summary_model_name", "none"}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).model_name, "auto"); }},
        {{{"summary_model_name", "nope"}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).model_name, "qwen3:4b-instruct-2507-q4_K_M"); }},
        {{{"summary_context_tokens", true}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).context_tokens, 8192); }},
        {{{"summary_context_tokens", 100000}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).context_tokens, 32768); }},
        {{{"summary_context_tokens", "7000"}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).context_tokens, 7000); }},
        {{{"summary_backend", "builtin_gguf"},
          {"summary_api_provider", " XAI"},
          {"summary_device_mode", "cuda"},
          {"summary_device_index", 1.9}},
         [&] {
             // Unlike the theme, the provider is trimmed and lowered, so " XAI" gives "xai". The
             // index 1.9 is cut to 1, not rounded.
             const auto s = load_summary_settings(path, &store);
             EXPECT_EQ(s.backend, "builtin_gguf");
             EXPECT_EQ(s.api_provider, "xai");
             EXPECT_EQ(s.device_index, 1);
         }},
        {{{"summary_local_gguf_path", "  /models/Q.GGUF "}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).local_gguf_path, "/models/Q.GGUF"); }},
        {{{"summary_local_gguf_path", "/models/q.bin"}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).local_gguf_path, std::nullopt); }},
        {{{"summary_api_profiles", {{"OpenAI", {{"model", "from-capitals"}}}}}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).active_api_profile().model, "from-capitals"); }},
        {{{"summary_api_profiles", {{"zzz", {{"model", "stranger"}}}, {"openai", {{"model", "own"}}}}}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).active_api_profile().model, "own"); }},
        {{{"summary_api_profiles", {{"openai", {{"model", "own"}}}, {"zzz", {{"model", "stranger"}}}}}},
         [&] { EXPECT_EQ(load_summary_settings(path, &store).active_api_profile().model, "stranger"); }},
        {{{"summary_api_provider", "deepseek"}, {"summary_api_profiles", {{"deepseek", "text"}}}},
         [&] {
             // A profile that is not an object is ignored and leaves the provider's default, which
             // for "deepseek" is the second entry of the default list.
             EXPECT_EQ(load_summary_settings(path, &store).active_api_profile(),
                       summary_api_default_profiles()[1].second);
         }},
        {{{"summary_api_profiles", "not an object"}},
         [&] {
             // If the profiles are not an object at all, the full default list is used.
             EXPECT_EQ(*load_summary_settings(path, &store).api_profiles, summary_api_default_profiles());
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].file.dump());
        // Each case replaces the whole file, so no key of an earlier case is left for the next
        // one.
        write_json(cases[i].file);
        cases[i].check();
    }
}

TEST_F(SettingsFileTest, SavesKeepUnknownKeysAndOtherRecords) {
    const Json original = {
        {"zz_unknown", {{"nested", {3, 2, 1}}, {"b", nullptr}}},
        {"a_unknown", "кириллица"},
        {"theme_mode", "black"},
        {"model_size", "tiny"},
        {"export_formats", {"md"}},
    };
    write_json(original);
    save_ui_settings(UiSettings{500, "white", "ru"}, path);
    save_summary_export_settings(SummaryExportSettings{"pdf", std::nullopt}, path);
    const Json after = Json::parse(read_file(path));
    // Json compares objects in key order, and the save has sorted "b" before "nested". Converting
    // both sides to nlohmann::json, which sorts its keys, leaves only the content to compare.
    EXPECT_EQ(nlohmann::json(after["zz_unknown"]), nlohmann::json(original["zz_unknown"]));
    EXPECT_EQ(after["a_unknown"], "кириллица");
    EXPECT_EQ(after["model_size"], "tiny");
    // The chat list and the summary list have separate keys, so saving the summary's "pdf" must
    // leave this one at "md".
    EXPECT_EQ(after["export_formats"], Json::array({"md"}));
    EXPECT_EQ(after["theme_mode"], "white");
    // No list was given to the save; it was made from the single format.
    EXPECT_EQ(after["summary_export_formats"], Json::array({"pdf"}));
    EXPECT_EQ(load_transcription_settings(path).model_size, "tiny");
}

TEST_F(SettingsFileTest, EveryRecordWritesItsOwnKeys) {
    // Each value differs from a fallback and passes a load unchanged, so the record can be
    // compared whole at the end. A worker limit of 1 fits any machine, and the device index is
    // kept because the mode is "cuda".
    TranscriptionSettings t{"small", "base", "cuda", 1, 1, "legacy"};
    save_transcription_settings(t, path);
    // A second file is used so that the defaults do not overwrite the values just saved.
    save_transcription_settings(TranscriptionSettings{}, dir / "t2.json");
    save_model_download_settings(ModelDownloadSettings{"proxy", "stable"}, path);
    save_processing_settings(ProcessingSettings{"cloud"}, path);
    save_chat_export_settings(ChatExportSettings{"md", "unix", "none", std::vector<std::string>{"csv", "md"}},
                              path);
    SummarySettings s;
    s.local_gguf_path = "/m/a.gguf";
    save_summary_settings(s, path, &store);

    const Json file = Json::parse(read_file(path));
    const Json expected_t = {{"model_size", "small"}, {"live_model_size", "base"},
                             {"device_mode", "cuda"}, {"device_index", 1},
                             {"worker_limit", 1},     {"diarization_backend", "legacy"}};
    // Checked key by key, since the file also holds the keys of the other records.
    for (const auto& [key, value] : expected_t.items()) EXPECT_EQ(file[key], value) << key;
    const Json t2 = Json::parse(read_file(dir / "t2.json"));
    // Unset fields are written as null rather than left out, so saving also clears a value that
    // was there before.
    EXPECT_TRUE(t2["device_index"].is_null());
    EXPECT_TRUE(t2["worker_limit"].is_null());
    EXPECT_EQ(file["hf_route_mode"], "proxy");
    EXPECT_EQ(file["hf_download_profile"], "stable");
    EXPECT_EQ(file["processing_location"], "cloud");
    // The record was saved with "md" as its format and "csv" first in its list; the list decides.
    EXPECT_EQ(file["export_format"], "csv");
    EXPECT_EQ(file["export_formats"], Json::array({"csv", "md"}));
    EXPECT_EQ(file["export_time_format"], "unix");
    EXPECT_EQ(file["export_speaker_mode"], "none");
    EXPECT_EQ(file["summary_local_gguf_path"], "/m/a.gguf");
    EXPECT_TRUE(file["summary_device_index"].is_null());
    EXPECT_EQ(file["summary_context_tokens"], 8192);
    EXPECT_EQ(file["summary_api_provider"], "openai");
    EXPECT_EQ(file["summary_backend"], "auto");
    EXPECT_EQ(file["summary_model_name"], "auto");
    EXPECT_EQ(file["summary_device_mode"], "auto");
    // The full list of profiles is written, although this test changed none of them.
    ASSERT_EQ(file["summary_api_profiles"].size(), 5u);
    // The whole object is compared, so a further key in the profile would fail the test. The
    // expected keys stand in sorted order because Json compares them in order.
    EXPECT_EQ(file["summary_api_profiles"]["custom"], Json({{"base_url", "https://api.example.com/v1"},
                                                            {"context_budget_chars", 48000},
                                                            {"model", "model-name"}}));
    EXPECT_EQ(load_transcription_settings(path), t);
}

TEST_F(SettingsFileTest, FileIsSortedIndentedWithoutFinalNewline) {
    // The keys are out of order at both levels, to show that sorting reaches nested objects. Array
    // items keep their places, and empty objects and arrays stay on one line.
    write_json(
        {{"zeta", {{"b", 1}, {"a", {true, 1.5, "é"}}}}, {"alpha", Json::object()}, {"mid", Json::array()}});
    save_processing_settings(ProcessingSettings{}, path);
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"alpha\": {},\n"
              "  \"mid\": [],\n"
              "  \"processing_location\": \"local\",\n"
              "  \"zeta\": {\n"
              "    \"a\": [\n"
              "      true,\n"
              "      1.5,\n"
              "      \"é\"\n"
              "    ],\n"
              "    \"b\": 1\n"
              "  }\n"
              "}");
}

TEST_F(SettingsFileTest, ReadingAndWritingMakeTheFileOwnerOnly) {
    write_json({{"theme_mode", "blue"}});
    ::chmod(path.c_str(), 0644);
    // The load itself narrows the mode from 0644 to 0600; no save is needed for it.
    EXPECT_EQ(load_ui_settings(path).theme_mode, "blue");
    EXPECT_EQ(mode_of(path), 0600u);
    ::chmod(path.c_str(), 0666);
    save_ui_settings(UiSettings{}, path);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(SettingsFileTest, FailedWriteLeavesNoTemporaryFileAndReportsTheError) {
    // A folder in the settings file's place cannot be replaced by a rename.
    fs::create_directories(path / "inside");
    // The failure has to reach the caller as an exception, since the settings were not stored.
    EXPECT_THROW(save_ui_settings(UiSettings{}, path), AtomicWriteError);
    // The lock file is there because the save took the lock before it tried to write. A temporary
    // file left beside it would be a third name.
    EXPECT_EQ(names_in(path.parent_path()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
    EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST_F(SettingsFileTest, KilledWriterLeavesTheOldFileWhole) {
    // Eight mebibytes make one write long enough for a kill to land inside it.
    const std::size_t blob_size = 8 << 20;
    // Even numbers give a blob of "a" and n = 0, odd ones a blob of "b" and n = 1, so the n found
    // in the file tells which text it must equal.
    const auto version = [&](long n) {
        return Json{{"blob", std::string(blob_size, static_cast<char>('a' + n % 2))},
                    {"n", n % 2},
                    {"theme_mode", "blue"}};
    };
    // Serialised once, so the writer spends its time inside the write itself.
    const std::string texts[] = {SettingsDocument(version(0)).text(), SettingsDocument(version(1)).text()};
    // Puts a complete version in place before the first round, so even a child killed before its
    // first write leaves a file to check.
    write_settings_document(path, SettingsDocument(version(0)));
    int caught_mid_write = 0;
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no end, so the child does not return into the test framework. It starts
            // with the odd version, and each write then changes the content.
            for (long n = 1;; ++n) write_file_atomically(path, texts[n % 2]);
        }
        // The delay grows from 30 to 195 milliseconds over the twelve rounds, so the kills fall at
        // different points of the write.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 15 * round));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Once the child has been waited for, it can no longer change the folder while the checks
        // below read it.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that ended by itself, for example after an error in a write, would prove nothing
        // about a kill.
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string text = read_file(path);
        // The last argument turns off parse exceptions. A torn file then gives a value that is not
        // an object, and the check below can report the round and the size.
        const Json file = Json::parse(text, nullptr, false);
        ASSERT_TRUE(file.is_object()) << "round " << round << ": " << text.size() << " bytes";
        // Comparing the whole text also catches a mix of both versions that would still parse.
        EXPECT_EQ(text, texts[file["n"].get<long>()]);
        EXPECT_EQ(load_ui_settings(path).theme_mode, "blue");
        EXPECT_EQ(mode_of(path), 0600u);
        // A killed write leaves its temporary sibling behind; the settings file is untouched by it.
        for (const auto& name : names_in(path.parent_path())) {
            if (name == "settings.json") continue;
            // Only temporary files may stand beside the settings file. A save through the settings
            // lock would leave settings.json.lock here and fail this check.
            EXPECT_EQ(name.rfind(".settings.json.", 0), 0u) << name;
            EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
            ++caught_mid_write;
            // Removed so that the next round does not count it again.
            fs::remove(path.parent_path() / name);
        }
    }
    // The kills did land inside writes, so the test proves what it claims.
    EXPECT_GT(caught_mid_write, 0);
    std::cout << "writes interrupted: " << caught_mid_write << " of 12\n";
}

TEST_F(SettingsFileTest, LoadAllSettingsReadsEveryRecord) {
    write_json({{"theme_mode", "black"}, {"model_size", "tiny"}, {"summary_backend", "api"}});
    const LoadedSettings all = load_all_settings(path, &store);
    EXPECT_EQ(all.transcription.model_size, "tiny");
    EXPECT_EQ(all.ui.theme_mode, "black");
    EXPECT_EQ(all.summary.backend, "api");
    // The file has no chat export key, so this record comes back as its normalized default beside
    // those that were found.
    EXPECT_EQ(all.chat_export, ChatExportSettings{}.normalized());
}

}  // namespace
}  // namespace tindrel::settings
