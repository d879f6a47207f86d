// The credential store seam: the in-memory store used by tests, and what the platform store does
// in a process without a Qt application object.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "credentials/keychain_credential_store.h"
#include "credentials/memory_credential_store.h"

namespace tindrel::credentials {
namespace {

// Saves twice under one service and account and once under another service. The second save must
// win, and deleting the first entry must leave "three" under the other service.
TEST(CredentialStoreTest, InMemoryStoreOperations) {
    InMemoryCredentialStore store;
    EXPECT_EQ(store.load_secret(CREDENTIAL_SERVICE, "a").status, CredentialStatus::not_found);
    EXPECT_TRUE(store.save_secret(CREDENTIAL_SERVICE, "a", "one").ok());
    EXPECT_TRUE(store.save_secret(CREDENTIAL_SERVICE, "a", "two").ok());
    EXPECT_TRUE(store.save_secret("Other service", "a", "three").ok());
    const auto loaded = store.load_secret(CREDENTIAL_SERVICE, "a");
    EXPECT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.secret, "two");
    EXPECT_TRUE(store.delete_secret(CREDENTIAL_SERVICE, "a").ok());
    EXPECT_TRUE(store.delete_secret(CREDENTIAL_SERVICE, "a").ok());  // missing is no error
    EXPECT_EQ(store.load_secret(CREDENTIAL_SERVICE, "a").status, CredentialStatus::not_found);
    EXPECT_EQ(store.secret("Other service", "a"), "three");
}

// A store that cannot be reached must not look like one without the entry, or a caller could take
// a key for missing when it is merely unreadable.
TEST(CredentialStoreTest, UnavailableIsDistinctFromNotFound) {
    InMemoryCredentialStore store;
    store.save_secret(CREDENTIAL_SERVICE, "a", "one");
    store.set_status(CredentialStatus::unavailable);
    EXPECT_EQ(store.load_secret(CREDENTIAL_SERVICE, "a").status, CredentialStatus::unavailable);
    EXPECT_EQ(store.save_secret(CREDENTIAL_SERVICE, "a", "x").status, CredentialStatus::unavailable);
    EXPECT_EQ(store.delete_secret(CREDENTIAL_SERVICE, "a").status, CredentialStatus::unavailable);
    store.set_status(CredentialStatus::ok);
    // Still "one": the save of "x" was refused and the deletion removed nothing while the store
    // was unavailable.
    EXPECT_EQ(store.secret(CREDENTIAL_SERVICE, "a"), "one");
    EXPECT_EQ(credential_status_name(CredentialStatus::unavailable), "unavailable");
    EXPECT_EQ(credential_status_name(CredentialStatus::not_found), "not found");
}

TEST(CredentialStoreTest, PlatformStoreWithoutQtApplicationAnswersUnavailableAtOnce) {
    // The case needs a process without the application object, so it cannot be tested once
    // something else in the same program has created one.
    if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "a Qt application exists in this process";
    KeychainCredentialStore store;
    // The braced list is evaluated in full, in order, before the loop starts, so all three
    // operations have run by the first check.
    for (const auto& result : {store.load_secret(CREDENTIAL_SERVICE, "summary-api-key:openai"),
                               store.save_secret(CREDENTIAL_SERVICE, "summary-api-key:openai", "x"),
                               store.delete_secret(CREDENTIAL_SERVICE, "summary-api-key:openai")}) {
        EXPECT_EQ(result.status, CredentialStatus::unavailable);
        // Each refusal must also carry a text that explains it, not just a status.
        EXPECT_FALSE(result.detail.empty());
    }
}

}  // namespace
}  // namespace tindrel::credentials
