// The refresh token's store: one platform entry per issuer and client, accepted when its first
// operation answers, session-only (with the reason) as soon as it fails, and never raising for
// the platform store. The in-memory credential store plays the platform's failures.
#include <gtest/gtest.h>

#include "cloud/refresh_token_store.h"
#include "credentials/memory_credential_store.h"

namespace tindrel::cloud {
namespace {

using credentials::CredentialStatus;
using credentials::InMemoryCredentialStore;

// Runs SecureCredentialStore over an in-memory platform store and compares what the store returns
// with what the platform holds. A first load or save decides whether the store is persistent, so
// tests perform one before they rely on that state. Failures are switched on at the platform,
// after which the token lives in the store object while the platform entry keeps its former value.
// Reading the platform directly by service and user name tells the two copies apart.
constexpr const char* ISSUER = "https://id.example.com/realms/t";

TEST(RefreshTokenStore, TheEntryNameHashesIssuerAndClientSoEachPairHasItsOwn) {
    // Reference: "oidc-refresh-" + the first 32 hex digits of SHA-256 over "issuer\nclient".
    EXPECT_EQ(credential_username(ISSUER, "tindrel-desktop"),
              "oidc-refresh-1d86cb8d5ca6b4d0deaff70dda367ec5");
    // Surrounding spaces and trailing slashes are dropped before hashing, so a differently typed
    // issuer still finds the same entry.
    EXPECT_EQ(credential_username(" https://id.example.com/realms/t// ", " tindrel-desktop "),
              credential_username(ISSUER, "tindrel-desktop"));
    EXPECT_NE(credential_username(ISSUER, "other-client"), credential_username(ISSUER, "tindrel-desktop"));
    // The prefix has 13 characters and the digest part 32, which makes 45 however short the client
    // is.
    EXPECT_EQ(credential_username(ISSUER, "x").size(), 45u);
    InMemoryCredentialStore platform;
    EXPECT_EQ(SecureCredentialStore(ISSUER, "x", platform).backend_name(),
              "tindrel::credentials::InMemoryCredentialStore");
}

TEST(RefreshTokenStore, KeepsTheTokenTrimmedInThePlatformStoreUnderItsService) {
    InMemoryCredentialStore platform;
    SecureCredentialStore store(ISSUER, "tindrel-desktop", platform);
    EXPECT_FALSE(store.persistent());  // nothing asked of the platform yet
    EXPECT_EQ(platform.operation_count(), 0);
    // An empty platform store still answers, so finding no entry counts as a working first
    // operation and makes the store persistent.
    EXPECT_EQ(store.load_refresh_token(), std::nullopt);
    EXPECT_TRUE(store.persistent());
    EXPECT_EQ(store.fallback_reason(), std::nullopt);
    store.save_refresh_token("  refresh-1 \n");
    EXPECT_EQ(platform.secret("Tindrel Desktop", store.username()), "refresh-1");

    // A second object on the same platform starts with nothing in memory, so the token it returns
    // must come from the platform entry.
    SecureCredentialStore later(ISSUER, "tindrel-desktop", platform);  // the next start
    EXPECT_EQ(later.load_refresh_token(), "refresh-1");
    later.clear();
    EXPECT_EQ(platform.secret("Tindrel Desktop", store.username()), std::nullopt);
    EXPECT_EQ(later.load_refresh_token(), std::nullopt);
}

TEST(RefreshTokenStore, ABlankTokenIsRefusedAndChangesNothingAndABlankEntryIsNoToken) {
    InMemoryCredentialStore platform;
    SecureCredentialStore store(ISSUER, "tindrel-desktop", platform);
    store.save_refresh_token("kept");
    // The refusal is an exception for the caller's mistake, unlike platform failures, which the
    // store absorbs. It has to come before anything is written, or "kept" would be lost.
    try {
        store.save_refresh_token(" \t ");
        ADD_FAILURE() << "a blank token was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "The refresh token cannot be empty");
    }
    EXPECT_EQ(store.load_refresh_token(), "kept");
    // Writing through the platform bypasses the trimming and the blank check of
    // save_refresh_token, which would refuse this value.
    platform.save_secret("Tindrel Desktop", store.username(), "   ");
    EXPECT_EQ(store.load_refresh_token(), std::nullopt);
}

TEST(RefreshTokenStore, AStoreThatCannotBeUsedIsSessionOnlyFromTheStartWithItsReason) {
    // A new platform and store per status keep one round's session-only state from reaching the
    // next.
    for (const CredentialStatus status :
         {CredentialStatus::unavailable, CredentialStatus::failed, CredentialStatus::timed_out}) {
        InMemoryCredentialStore platform;
        platform.set_status(status);
        SecureCredentialStore store(ISSUER, "tindrel-desktop", platform);
        EXPECT_EQ(store.load_refresh_token(), std::nullopt);  // never raises
        EXPECT_FALSE(store.persistent());
        const std::string reason = store.fallback_reason().value_or("");
        EXPECT_EQ(reason, "secure credential storage unavailable (" +
                              std::string(credentials::credential_status_name(status)) +
                              "); using session-only storage");
        store.save_refresh_token("memory-only");
        EXPECT_EQ(store.load_refresh_token(), "memory-only");
        // The platform works again from here on. The unchanged operation count shows that the
        // store answers from memory and does not return to the platform for loads.
        platform.set_status(CredentialStatus::ok);
        EXPECT_EQ(platform.size(), 0u);  // no entry, and never a file
        const int before = platform.operation_count();
        EXPECT_EQ(store.load_refresh_token(), "memory-only");  // not tried again
        EXPECT_EQ(platform.operation_count(), before);
    }
}

TEST(RefreshTokenStore, AWriteThatFailsLaterTurnsSessionOnlyAndKeepsTheTokenInMemory) {
    InMemoryCredentialStore platform;
    SecureCredentialStore store(ISSUER, "tindrel-desktop", platform);
    store.save_refresh_token("first");
    ASSERT_TRUE(store.persistent());
    // Failing saves alone leaves the entry "first" readable. The load below must still give
    // "second", so memory has to win over the older entry.
    platform.set_save_status(CredentialStatus::failed);
    store.save_refresh_token("second");
    EXPECT_FALSE(store.persistent());
    EXPECT_TRUE(store.fallback_reason().has_value());
    EXPECT_EQ(store.load_refresh_token(), "second");
    EXPECT_EQ(platform.secret("Tindrel Desktop", store.username()), "first");  // the old entry stays
}

TEST(RefreshTokenStore, ClearStillDeletesThePlatformEntryAfterTheStoreTurnedSessionOnly) {
    InMemoryCredentialStore platform;
    SecureCredentialStore store(ISSUER, "tindrel-desktop", platform);
    store.save_refresh_token("written-earlier");
    platform.set_save_status(CredentialStatus::failed);
    store.save_refresh_token("rotated");  // now session-only
    ASSERT_FALSE(store.persistent());
    // Saves work again, yet the store stays session-only to the end of the test: recovery of the
    // platform does not undo the switch.
    platform.set_save_status(CredentialStatus::ok);
    store.clear();  // signing out must not leave the earlier entry to sign in again at the next start
    EXPECT_EQ(platform.secret("Tindrel Desktop", store.username()), std::nullopt);
    // Both copies are gone: "written-earlier" from the platform and "rotated" from memory.
    EXPECT_EQ(store.load_refresh_token(), std::nullopt);
    EXPECT_FALSE(store.persistent());
}

}  // namespace
}  // namespace tindrel::cloud
