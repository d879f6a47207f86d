// The summary settings' API keys and the credential store, against an in-memory store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "credentials/memory_credential_store.h"
#include "core/logging.h"
#include "core/paths.h"
#include "settings/settings.h"
#include "settings/settings_test_files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::settings {
namespace {

using namespace tindrel::core;
using namespace tindrel::credentials;

namespace fs = std::filesystem;
using namespace test_files;
using Json = nlohmann::ordered_json;

class SettingsSummaryKeysTest : public ::testing::Test {
protected:
    ::tindrel::testing::TempDir dir;
    fs::path path = dir / "settings.json";
    InMemoryCredentialStore store;
    ::tindrel::testing::ScopedEnv data_dir{"TINDREL_DATA_DIR", dir.path().string()};

    void SetUp() override { core::testing::reset_logging(); }
    void TearDown() override { core::testing::reset_logging(); }

    void write_json(const Json& value) { std::ofstream(path, std::ios::binary) << value.dump(); }
    Json file() const { return Json::parse(read_file(path)); }
    std::string log() const { return read_file(log_path()); }
    std::optional<std::string> stored(const std::string& provider) const {
        return store.secret(CREDENTIAL_SERVICE, "summary-api-key:" + provider);
    }
    static std::string key_of(const SummarySettings& s, const std::string& provider) {
        return find_summary_api_profile(*s.api_profiles, provider)->api_key;
    }
    static SummarySettings with_key(SummarySettings s, const std::string& provider, const std::string& key) {
        for (auto& [id, profile] : *s.api_profiles) {
            if (id == provider) profile.api_key = key;
        }
        return s;
    }
};

TEST_F(SettingsSummaryKeysTest, AccountNamesAndService) {
    EXPECT_EQ(summary_api_key_account("openrouter"), "summary-api-key:openrouter");
    EXPECT_EQ(CREDENTIAL_SERVICE, "Tindrel Desktop");
}

TEST_F(SettingsSummaryKeysTest, SavedKeysGoToTheStoreNeverToTheFile) {
    SummarySettings s = SummarySettings{}.normalized();
    s = with_key(s, "openai", "  sk-openai-123 ");
    s = with_key(s, "custom", "sk-custom-456");
    save_summary_settings(s, path, &store);
    EXPECT_EQ(stored("openai"), "sk-openai-123");
    EXPECT_EQ(stored("custom"), "sk-custom-456");
    EXPECT_EQ(store.size(), 2u);
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("sk-"), std::string::npos);
    EXPECT_EQ(text.find("api_key"), std::string::npos);
    const Json written = file();
    for (const auto& [id, profile] : written["summary_api_profiles"].items()) {
        EXPECT_EQ(profile.size(), 3u) << id;
    }
    const auto loaded = load_summary_settings(path, &store);
    EXPECT_EQ(key_of(loaded, "openai"), "sk-openai-123");
    EXPECT_EQ(key_of(loaded, "custom"), "sk-custom-456");
    EXPECT_EQ(key_of(loaded, "xai"), "");
    EXPECT_TRUE(loaded.unread_api_keys.empty());
}

TEST_F(SettingsSummaryKeysTest, ClearedKeyDeletesItsEntry) {
    save_summary_settings(with_key(SummarySettings{}.normalized(), "xai", "sk-x"), path, &store);
    const auto loaded = load_summary_settings(path, &store);
    EXPECT_EQ(key_of(loaded, "xai"), "sk-x");
    save_summary_settings(with_key(loaded, "xai", ""), path, &store);
    EXPECT_EQ(stored("xai"), std::nullopt);
}

TEST_F(SettingsSummaryKeysTest, OlderFileKeyMovesToTheStoreAtTheFirstWorkingLoad) {
    write_json({{"theme_mode", "blue"},
                {"summary_api_profiles",
                 {{"openai", {{"model", "gpt-x"}, {"api_key", "sk-legacy"}}},
                  {"custom", {{"api_key", "sk-custom-legacy"}, {"base_url", "https://c.test"}}}}}});
    // Unavailable first: the file's key is used and stays where it is.
    store.set_status(CredentialStatus::unavailable);
    auto loaded = load_summary_settings(path, &store);
    EXPECT_EQ(key_of(loaded, "openai"), "sk-legacy");
    EXPECT_EQ(file()["summary_api_profiles"]["openai"]["api_key"], "sk-legacy");

    store.set_status(CredentialStatus::ok);
    loaded = load_summary_settings(path, &store);
    EXPECT_EQ(key_of(loaded, "openai"), "sk-legacy");
    EXPECT_EQ(key_of(loaded, "custom"), "sk-custom-legacy");
    EXPECT_EQ(stored("openai"), "sk-legacy");
    EXPECT_EQ(stored("custom"), "sk-custom-legacy");
    const Json after = file();
    EXPECT_EQ(read_file(path).find("sk-"), std::string::npos);
    // Only the keys left the file; everything else is as it was.
    EXPECT_EQ(after["theme_mode"], "blue");
    EXPECT_EQ(after["summary_api_profiles"]["openai"], Json({{"model", "gpt-x"}}));
    EXPECT_EQ(after["summary_api_profiles"]["custom"], Json({{"base_url", "https://c.test"}}));
    EXPECT_NE(log().find("Moved the API key of summary provider openai"), std::string::npos);
    EXPECT_EQ(log().find("sk-"), std::string::npos);
}

TEST_F(SettingsSummaryKeysTest, StoreKeyWinsOverAStaleFileKeyWhichLeavesTheFile) {
    store.save_secret(CREDENTIAL_SERVICE, "summary-api-key:openai", "sk-current");
    // An entry under a name that is no preset id counts as "openai".
    write_json({{"summary_api_profiles", {{"Stranger", {{"api_key", "sk-stale"}}}}}});
    const auto loaded = load_summary_settings(path, &store);
    EXPECT_EQ(key_of(loaded, "openai"), "sk-current");
    EXPECT_EQ(read_file(path).find("sk-stale"), std::string::npos);
    EXPECT_EQ(stored("openai"), "sk-current");
}

TEST_F(SettingsSummaryKeysTest, KeysNotReadAtLoadAreNotDeletedByALaterSave) {
    save_summary_settings(with_key(SummarySettings{}.normalized(), "openai", "sk-keep"), path, &store);
    store.set_status(CredentialStatus::unavailable);
    SummarySettings loaded = load_summary_settings(path, &store);
    EXPECT_EQ(key_of(loaded, "openai"), "");
    EXPECT_EQ(loaded.unread_api_keys.count("openai"), 1u);

    // The store comes back; the user changes something else and the record is saved.
    store.set_status(CredentialStatus::ok);
    loaded.backend = "api";
    loaded = with_key(loaded, "deepseek", "sk-new");
    save_summary_settings(loaded, path, &store);
    EXPECT_EQ(stored("openai"), "sk-keep");
    EXPECT_EQ(stored("deepseek"), "sk-new");
    EXPECT_EQ(load_summary_settings(path, &store).backend, "api");
    EXPECT_EQ(key_of(load_summary_settings(path, &store), "openai"), "sk-keep");
}

TEST_F(SettingsSummaryKeysTest, KeyTypedAfterAnUnreadLoadIsDeletedWhenClearedAgain) {
    save_summary_settings(with_key(with_key(SummarySettings{}.normalized(), "openai", "sk-old"), "xai", "sk-x"),
                          path, &store);
    store.set_status(CredentialStatus::unavailable);
    SummarySettings s = load_summary_settings(path, &store);
    store.set_status(CredentialStatus::ok);

    // Emptying a key that was never read clears nothing: the entry stays.
    s = s.with_api_key("openai", "");
    save_summary_settings(s, path, &store);
    EXPECT_EQ(stored("openai"), "sk-old");

    // The user types a key and it is saved; clearing that key afterwards deletes the entry.
    s = s.with_api_key(" OpenAI ", "sk-typed");
    EXPECT_EQ(key_of(s, "openai"), "sk-typed");
    EXPECT_EQ(s.unread_api_keys.count("openai"), 0u);
    save_summary_settings(s, path, &store);
    EXPECT_EQ(stored("openai"), "sk-typed");
    s = s.with_api_key("openai", "");
    save_summary_settings(s, path, &store);
    EXPECT_EQ(stored("openai"), std::nullopt);
    EXPECT_EQ(stored("xai"), "sk-x");  // still unread, still kept

    // A key typed while the store refuses is retried by the next (automatic) save.
    store.set_status(CredentialStatus::unavailable);
    s = s.with_api_key("deepseek", "sk-d");
    save_summary_settings(s, path, &store);
    store.set_status(CredentialStatus::ok);
    save_summary_settings(s, path, &store);
    EXPECT_EQ(stored("deepseek"), "sk-d");
    EXPECT_EQ(stored("xai"), "sk-x");
    EXPECT_EQ(read_file(path).find("sk-"), std::string::npos);
}

TEST_F(SettingsSummaryKeysTest, RefusedKeysStayForTheSessionAndNeverReachTheFile) {
    // The store holds an older xai key, an older file an openai key; from now on it refuses saves.
    store.save_secret(CREDENTIAL_SERVICE, "summary-api-key:xai", "sk-x-old");
    write_json({{"summary_api_profiles", {{"openai", {{"api_key", "sk-only-copy"}}}}}});
    store.set_save_status(CredentialStatus::failed);
    SummarySettings loaded = load_summary_settings(path, &store);
    EXPECT_EQ(key_of(loaded, "openai"), "sk-only-copy");
    EXPECT_EQ(key_of(loaded, "xai"), "sk-x-old");
    // The store did not take the file's key, so the load leaves it in the file.
    EXPECT_EQ(file()["summary_api_profiles"]["openai"]["api_key"], "sk-only-copy");

    // A save writes no key into the file: not the older file's, not the ones the user typed.
    loaded.backend = "api";
    loaded = loaded.with_api_key("openai", "sk-openai-new").with_api_key("xai", "sk-x-new");
    save_summary_settings(loaded, path, &store);
    EXPECT_EQ(file()["summary_backend"], "api");
    EXPECT_EQ(read_file(path).find("api_key"), std::string::npos);
    EXPECT_EQ(read_file(path).find("sk-"), std::string::npos);
    EXPECT_EQ(stored("openai"), std::nullopt);
    EXPECT_EQ(stored("xai"), "sk-x-old");
    const std::string log_text = log();
    EXPECT_NE(log_text.find("WARNING"), std::string::npos);
    EXPECT_NE(log_text.find("summary provider openai could not be saved"), std::string::npos);
    EXPECT_NE(log_text.find("summary provider xai could not be saved"), std::string::npos);
    EXPECT_EQ(log_text.find("sk-"), std::string::npos);

    // The rest of the session sees the keys the user typed, not the older file's or store's.
    for (const SummarySettings& reloaded : {load_summary_settings(path, &store), load_all_settings(path, &store).summary}) {
        EXPECT_EQ(key_of(reloaded, "openai"), "sk-openai-new");
        EXPECT_EQ(key_of(reloaded, "xai"), "sk-x-new");
    }
    // Another session (another store) has only what the store holds.
    InMemoryCredentialStore next_session;
    EXPECT_EQ(key_of(load_summary_settings(path, &next_session), "openai"), "");

    // Once the store takes keys again, the next save puts the typed keys there.
    store.set_save_status(CredentialStatus::ok);
    save_summary_settings(load_summary_settings(path, &store), path, &store);
    EXPECT_EQ(stored("openai"), "sk-openai-new");
    EXPECT_EQ(stored("xai"), "sk-x-new");
    EXPECT_EQ(read_file(path).find("sk-"), std::string::npos);

    // A refused key that the user clears is gone for the session too.
    store.set_status(CredentialStatus::unavailable);
    save_summary_settings(with_key(load_summary_settings(path, &store), "deepseek", "sk-d"), path, &store);
    EXPECT_EQ(key_of(load_summary_settings(path, &store), "deepseek"), "sk-d");
    save_summary_settings(with_key(load_summary_settings(path, &store), "deepseek", ""), path, &store);
    EXPECT_EQ(key_of(load_summary_settings(path, &store), "deepseek"), "");
}

TEST_F(SettingsSummaryKeysTest, UserClearingAFileKeyRemovesItEvenWithoutAStore) {
    write_json({{"summary_api_profiles", {{"openai", {{"api_key", "sk-old"}}}}}});
    store.set_status(CredentialStatus::unavailable);
    const SummarySettings loaded = load_summary_settings(path, &store);
    save_summary_settings(with_key(loaded, "openai", ""), path, &store);
    EXPECT_EQ(read_file(path).find("sk-old"), std::string::npos);
}

TEST_F(SettingsSummaryKeysTest, OtherSavesLeaveProfilesAsTheyWere) {
    const Json profiles = {{"openai", {{"api_key", "sk-legacy"}, {"model", "m"}}}, {"weird", 5}};
    write_json({{"summary_api_profiles", profiles}});
    save_ui_settings(UiSettings{}, path);
    save_transcription_settings(TranscriptionSettings{}, path);
    EXPECT_EQ(nlohmann::json(file()["summary_api_profiles"]), nlohmann::json(profiles));
    EXPECT_EQ(store.operation_count(), 0);
}

}  // namespace
}  // namespace tindrel::settings
