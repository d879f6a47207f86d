// The refresh-token store over the real Secret Service. These tests run only under
// TINDREL_KEYRING_TEST=1, which tests/support/run_with_keyring.sh sets inside a private D-Bus
// session with an unlocked gnome-keyring (the test "cloud_real_secret_service").
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>


#include "cloud/refresh_token_store.h"
#include "credentials/keychain_credential_store.h"
#include "support/real_keyring.h"
#include "support/self_spawn.h"

namespace tindrel::cloud {
namespace {

using tindrel::testing::ensure_qt_application;
using tindrel::testing::keyring_enabled;

// Gives each test an issuer of its own, so entries left in the keyring by an earlier run are not
// found. Sixteen hexadecimal digits make 64 random bits.
std::string random_issuer() {
    std::random_device device;
    std::string issuer = "https://id.example.test/realms/";
    for (int i = 0; i < 16; ++i) issuer.push_back("0123456789abcdef"[device() % 16]);
    return issuer;
}

class CloudKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no keyring is touched without
        // the variable.
        if (!keyring_enabled())
            GTEST_SKIP() << "set TINDREL_KEYRING_TEST=1 (tests/support/run_with_keyring.sh)";
        ensure_qt_application();
    }
};

TEST_F(CloudKeychainTest, TheTokenOutlivesTheProcessAndClearRemovesIt) {
    const std::string issuer = random_issuer();
    SecureCredentialStore store(issuer, "tindrel-desktop");
    // Nothing is stored for a new issuer; an empty result is not a failure, so the store must
    // still count as persistent.
    EXPECT_EQ(store.load_refresh_token(), std::nullopt);
    EXPECT_TRUE(store.persistent()) << store.fallback_reason().value_or("");
    store.save_refresh_token(" refresh-from-the-keyring ");
    EXPECT_TRUE(store.persistent());

    // The variables matter: without the first one the child test would skip, and a skipped run
    // exits with 0 too. The expected token has no spaces, which shows that saving trims it.
    EXPECT_EQ(tindrel::testing::run_this_test_program(
                  "CloudKeychainChild.FindsTheSavedRefreshToken",
                  {"TINDREL_KEYRING_CHILD=1", "TINDREL_KEYRING_ISSUER=" + issuer,
                   "TINDREL_KEYRING_EXPECTED=refresh-from-the-keyring"}),
              0);

    store.clear();
    // A second store object has to ask the keyring itself and cannot answer from what the first
    // one remembers.
    SecureCredentialStore fresh(issuer, "tindrel-desktop");
    EXPECT_EQ(fresh.load_refresh_token(), std::nullopt);
    EXPECT_TRUE(fresh.persistent());
}

TEST_F(CloudKeychainTest, AKeyringThatStopsAnsweringTurnsTheStoreSessionOnlyWithoutHanging) {
    const char* daemon = std::getenv("TINDREL_KEYRING_DAEMON_PID");
    ASSERT_NE(daemon, nullptr);
    const std::string issuer = random_issuer();
    // The limit of 500 ms keeps the call against the stopped daemon short, well under the 5
    // seconds allowed below.
    credentials::KeychainCredentialStore quick(std::chrono::milliseconds(500));
    SecureCredentialStore store(issuer, "tindrel-desktop", quick);
    store.save_refresh_token("before-the-pause");
    ASSERT_TRUE(store.persistent());
    const pid_t pid = std::stoi(daemon);
    // SIGSTOP cannot be caught: the daemon stays alive and connected but answers nothing, which is
    // a different case from a keyring that is missing.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    store.save_refresh_token("during-the-pause");
    // Taken before the daemon is resumed, so only the blocked save is measured.
    const auto waited = std::chrono::steady_clock::now() - started;
    ::kill(pid, SIGCONT);
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_FALSE(store.persistent());
    EXPECT_EQ(store.fallback_reason(),
              "secure credential storage unavailable (timed out); using session-only storage");
    // The newer token comes from memory; the keyring may still hold the one saved before the
    // pause.
    EXPECT_EQ(store.load_refresh_token(), "during-the-pause");

    // Once the keyring answers again, the earlier entry can still be cleared.
    for (int attempt = 0; attempt < 600; ++attempt) {
        // Each round asks with a new store. Any status but a timeout, "not found" included, proves
        // that the daemon answers; 600 rounds of at most about 550 ms bound the wait.
        credentials::KeychainCredentialStore probe(std::chrono::milliseconds(500));
        if (probe.load_secret(KEYRING_SERVICE, store.username()).status !=
            credentials::CredentialStatus::timed_out)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Uses the default time limit, so a daemon that is still slow after the pause does not fail
    // the cleanup.
    credentials::KeychainCredentialStore patient;
    SecureCredentialStore cleaner(issuer, "tindrel-desktop", patient);
    cleaner.clear();
    EXPECT_EQ(cleaner.load_refresh_token(), std::nullopt);
}

// Started by the test above in a new process.
TEST(CloudKeychainChild, FindsTheSavedRefreshToken) {
    // In an ordinary run of all tests the variables are not set, and reading them below would
    // yield null pointers.
    if (std::getenv("TINDREL_KEYRING_CHILD") == nullptr) GTEST_SKIP() << "started by the keyring test only";
    ensure_qt_application();
    SecureCredentialStore store(std::getenv("TINDREL_KEYRING_ISSUER"), "tindrel-desktop");
    EXPECT_EQ(store.load_refresh_token(), std::string(std::getenv("TINDREL_KEYRING_EXPECTED")));
}

}  // namespace
}  // namespace tindrel::cloud
