// The platform credential store against a real Secret Service. These tests run only under
// TINDREL_KEYRING_TEST=1, which tests/support/run_with_keyring.sh sets inside a private D-Bus
// session with an unlocked gnome-keyring.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <signal.h>


#include "credentials/keychain_credential_store.h"
#include "core/logging.h"
#include "core/paths.h"
#include "settings/settings.h"
#include "support/scoped_env.h"
#include "support/real_keyring.h"
#include "support/self_spawn.h"
#include "support/temp_dir.h"

namespace tindrel::credentials {
namespace {

using namespace tindrel::core;
using namespace tindrel::settings;

namespace fs = std::filesystem;

using tindrel::testing::ensure_qt_application;
using tindrel::testing::keyring_enabled;

// Appends 24 random hex digits to the prefix, so random_token("sk-legacy-") gives 10 + 24 = 34
// characters. A fresh account name keeps a test clear of entries left in the keyring by earlier
// runs, and a fresh key means that a match in a file search is a real copy of it.
std::string random_token(const char* prefix) {
    std::random_device device;
    std::string token = prefix;
    for (int i = 0; i < 24; ++i) token.push_back("0123456789abcdef"[device() % 16]);
    return token;
}

// Reads the file byte for byte. A file that cannot be opened gives an empty string, the same as an
// empty file, so callers that need the file to be there must check that separately.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file under `folder` that contains `needle`.
std::vector<fs::path> files_containing(const fs::path& folder, const std::string& needle) {
    std::vector<fs::path> hits;
    // The iterator throws if the folder does not exist, so a wrong path fails the test instead of
    // passing as "no hits".
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && read_text(entry.path()).find(needle) != std::string::npos) {
            hits.push_back(entry.path());
        }
    }
    return hits;
}

// Gate for the tests that talk to the real keyring. A skip in SetUp keeps the test body from
// running, so without the environment variable no entry is touched.
class CredentialKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!keyring_enabled())
            GTEST_SKIP() << "set TINDREL_KEYRING_TEST=1 (tests/support/run_with_keyring.sh)";
        // Must come before the first store call: the platform store answers "unavailable" in a
        // process that has no Qt application object.
        ensure_qt_application();
    }
};

// Walks one entry through its whole life. The opening not_found shows that the account is new, the
// second save must replace the first value, and the Cyrillic text checks that non-ASCII bytes come
// back unchanged.
TEST_F(CredentialKeychainTest, SaveLoadReplaceDeleteThroughSecretService) {
    const std::string account = random_token("tindrel-test:");
    KeychainCredentialStore store;
    ASSERT_EQ(store.load_secret(CREDENTIAL_SERVICE, account).status, CredentialStatus::not_found);
    const auto saved = store.save_secret(CREDENTIAL_SERVICE, account, "first секрет");
    ASSERT_TRUE(saved.ok()) << saved.detail;
    ASSERT_TRUE(store.save_secret(CREDENTIAL_SERVICE, account, "second секрет").ok());

    KeychainCredentialStore other;  // a second object sees the same entry
    const auto loaded = other.load_secret(CREDENTIAL_SERVICE, account);
    ASSERT_TRUE(loaded.ok()) << loaded.detail;
    EXPECT_EQ(loaded.secret, "second секрет");
    // The service name is part of the lookup: the same account under another service must not find
    // the entry.
    EXPECT_EQ(other.load_secret("Another service", account).status, CredentialStatus::not_found);

    EXPECT_TRUE(other.delete_secret(CREDENTIAL_SERVICE, account).ok());
    EXPECT_EQ(store.load_secret(CREDENTIAL_SERVICE, account).status, CredentialStatus::not_found);
    EXPECT_TRUE(store.delete_secret(CREDENTIAL_SERVICE, account).ok());  // missing is no error
}

// The main thread sits in join() while the worker calls the store, so the calls must complete
// without the main thread running an event loop.
TEST_F(CredentialKeychainTest, CallsFromAnotherThreadWork) {
    const std::string account = random_token("tindrel-test:");
    KeychainCredentialStore store;
    CredentialResult saved, loaded;
    std::thread worker([&] {
        saved = store.save_secret(CREDENTIAL_SERVICE, account, "from a thread");
        loaded = store.load_secret(CREDENTIAL_SERVICE, account);
    });
    // The results are written through references, so they may be read only after the join.
    worker.join();
    EXPECT_TRUE(saved.ok()) << saved.detail;
    EXPECT_EQ(loaded.secret, "from a thread");
    EXPECT_TRUE(store.delete_secret(CREDENTIAL_SERVICE, account).ok());
}

// Resumes a paused process when it goes out of scope, whatever the test did.
class PausedProcess {
public:
    // The flag records whether the signal was delivered. If kill fails, for example on a stale
    // pid, it stays false and the destructor sends nothing.
    explicit PausedProcess(pid_t pid) : pid_(pid) { paused_ = ::kill(pid_, SIGSTOP) == 0; }
    ~PausedProcess() { resume(); }
    // A copy would resume the process when it was destroyed, while the original still counted it
    // as paused.
    PausedProcess(const PausedProcess&) = delete;
    PausedProcess& operator=(const PausedProcess&) = delete;
    bool paused() const { return paused_; }
    void resume() {
        if (paused_) ::kill(pid_, SIGCONT);
        // Clearing the flag makes a second call harmless, so an explicit resume() can be followed
        // by the destructor.
        paused_ = false;
    }

private:
    pid_t pid_;
    bool paused_ = false;
};

// Stops the keyring daemon with a signal so that a request gets no answer, checks how the first
// and later calls fail, then resumes the daemon and waits for the store to recover.
TEST_F(CredentialKeychainTest, AStoreThatStopsAnsweringDoesNotHangLaterCalls) {
    const char* daemon = std::getenv("TINDREL_KEYRING_DAEMON_PID");
    // Has to stop the test here, because std::stoi below cannot take a null pointer.
    ASSERT_NE(daemon, nullptr) << "run_with_keyring.sh names the keyring daemon";
    const std::string account = random_token("tindrel-test:");
    KeychainCredentialStore quick(std::chrono::milliseconds(300));
    // Saved while the daemon still runs, so the load after the pause has a known value to return.
    ASSERT_TRUE(quick.save_secret(CREDENTIAL_SERVICE, account, "kept").ok());

    ::tindrel::testing::TempDir dir;
    const fs::path settings = dir / "settings.json";
    {
        PausedProcess paused(std::stoi(daemon));
        ASSERT_TRUE(paused.paused());
        // This request uses up its 300 ms and stays pending, which sets up the different answer
        // expected from the next call.
        const CredentialResult first = quick.load_secret(CREDENTIAL_SERVICE, account);
        EXPECT_EQ(first.status, CredentialStatus::timed_out);
        EXPECT_EQ(first.detail, "the credential store did not answer in time");

        // Later calls, even with a long wait of their own, do not queue behind the unanswered one.
        KeychainCredentialStore patient;
        // The detail text tells the two timeouts apart: this one is refused because of the earlier
        // request, although that came from another store object.
        const CredentialResult second = patient.load_secret(CREDENTIAL_SERVICE, account);
        EXPECT_EQ(second.status, CredentialStatus::timed_out);
        EXPECT_EQ(second.detail, "the credential store has not answered an earlier request yet");
        // Loading settings must report the keys it could not read in unread_api_keys, here five,
        // and must not create a settings file as a side effect.
        const SummarySettings loaded = load_summary_settings(settings, &patient);
        EXPECT_EQ(loaded.unread_api_keys.size(), 5u);
        EXPECT_FALSE(fs::exists(settings));
    }

    // Once the store has answered the stuck request, calls work again.
    CredentialResult after;
    // The sleeps add up to at most 600 × 50 ms = 30 s, plus the time spent in the calls. Any
    // status other than timed_out ends the loop, so a different failure is reported by the
    // assertion below at once.
    for (int attempt = 0; attempt < 600; ++attempt) {
        after = quick.load_secret(CREDENTIAL_SERVICE, account);
        if (after.status != CredentialStatus::timed_out) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(after.ok()) << credential_status_name(after.status) << ": " << after.detail;
    EXPECT_EQ(after.secret, "kept");
    // The clean-up waits as long as the program does: on a loaded machine (the sanitized suite) a
    // deletion can take longer than the short wait of the test's store.
    const CredentialResult deleted = KeychainCredentialStore().delete_secret(CREDENTIAL_SERVICE, account);
    EXPECT_TRUE(deleted.ok()) << credential_status_name(deleted.status) << ": " << deleted.detail;
}

TEST_F(CredentialKeychainTest, ApiKeySurvivesRestartAndStaysOutOfTheDataDirectory) {
    ::tindrel::testing::TempDir dir;
    ::tindrel::testing::ScopedEnv data_dir("TINDREL_DATA_DIR", dir.path().string());
    // Comes after TINDREL_DATA_DIR is set and before the first message, since the test later
    // expects text in the log under that directory.
    core::testing::reset_logging();
    get_logger()->info("keyring test started");

    const std::string key = random_token("sk-tindrel-");
    const std::string legacy_key = random_token("sk-legacy-");
    // An older file still holds a DeepSeek key; the first load moves it to the store.
    {
        // The temporary stream is closed at the end of the statement, so the whole file is on disk
        // before it is loaded.
        std::ofstream(settings_path())
            << nlohmann::json{{"summary_api_profiles", {{"deepseek", {{"api_key", legacy_key}}}}}}.dump();
    }
    SummarySettings settings = load_summary_settings();
    EXPECT_EQ(find_summary_api_profile(*settings.api_profiles, "deepseek")->api_key, legacy_key);
    for (auto& [id, profile] : *settings.api_profiles) {
        if (id == "openai") profile.api_key = key;
    }
    // A setting that is not secret. Reading it back here and in the child process shows that the
    // settings file itself was saved and loaded.
    settings.backend = "api";
    save_summary_settings(settings);

    // A new store object, then a new process, read the keys back from the Secret Service.
    KeychainCredentialStore fresh;
    EXPECT_EQ(fresh.load_secret(CREDENTIAL_SERVICE, "summary-api-key:openai").secret, key);
    EXPECT_EQ(fresh.load_secret(CREDENTIAL_SERVICE, "summary-api-key:deepseek").secret, legacy_key);
    // TINDREL_KEYRING_CHILD is essential: without it the child test would skip, and a skipped test
    // also exits with 0.
    EXPECT_EQ(::tindrel::testing::run_this_test_program("CredentialKeychainChild.LoadsTheSavedKey",
                             {"TINDREL_KEYRING_CHILD=1", "TINDREL_DATA_DIR=" + dir.path().string(),
                              "TINDREL_KEYRING_EXPECTED_KEY=" + key}),
              0);

    get_logger()->info("keyring test finished");
    // These two checks give the searches below their meaning: a missing settings file or an empty
    // log would contain no key either.
    ASSERT_TRUE(fs::exists(settings_path()));
    ASSERT_FALSE(read_text(log_path()).empty());
    EXPECT_EQ(load_summary_settings().backend, "api");
    EXPECT_EQ(files_containing(dir.path(), key), std::vector<fs::path>{});
    EXPECT_EQ(files_containing(dir.path(), legacy_key), std::vector<fs::path>{});
    // Both keys start with "sk-", so this also catches a shortened key that the full searches
    // would miss.
    EXPECT_EQ(files_containing(dir.path(), "sk-"), std::vector<fs::path>{});

    // Clearing the keys deletes the entries.
    for (auto& [id, profile] : *settings.api_profiles) profile.api_key.clear();
    save_summary_settings(settings);
    EXPECT_EQ(fresh.load_secret(CREDENTIAL_SERVICE, "summary-api-key:openai").status,
              CredentialStatus::not_found);
    EXPECT_EQ(fresh.load_secret(CREDENTIAL_SERVICE, "summary-api-key:deepseek").status,
              CredentialStatus::not_found);

    // Runs before the locals are destroyed, so logging is reset while the temporary directory and
    // its environment variable are still in place.
    core::testing::reset_logging();
}

// Run by the test above in a new process.
TEST(CredentialKeychainChild, LoadsTheSavedKey) {
    // In an ordinary run of the whole program the parent's variables are absent and there is no
    // expected key to compare with.
    if (std::getenv("TINDREL_KEYRING_CHILD") == nullptr) GTEST_SKIP() << "started by the keyring test only";
    ensure_qt_application();
    const SummarySettings settings = load_summary_settings();
    EXPECT_EQ(settings.active_api_profile().api_key, std::getenv("TINDREL_KEYRING_EXPECTED_KEY"));
    EXPECT_EQ(settings.backend, "api");
}

}  // namespace
}  // namespace tindrel::credentials
