// After the sign-in: restoring from the stored refresh token, refreshing (with and without
// rotation, with ID tokens), the access-token provider, and signing out.
#include <gtest/gtest.h>

#include "cloud_test_support.h"

namespace tindrel::cloud {
namespace {

using testing::auth_code_of;
using testing::auth_error_of;
using testing::SignInFixture;
using tindrel::testing::FakeOidcSettings;

// With an empty store, restore() and access_token() answer nullopt without contacting the
// provider, not even for the discovery. refresh() has no such answer to give and throws
// AUTH_REQUIRED instead.
TEST(OidcSession, RestoreWithoutAStoredTokenMakesNoRequest) {
    SignInFixture fixture;
    EXPECT_EQ(fixture.client->restore(), std::nullopt);
    EXPECT_TRUE(fixture.provider.requests().empty());
    EXPECT_EQ(fixture.client->access_token(), std::nullopt);
    EXPECT_TRUE(fixture.provider.requests().empty());
    EXPECT_EQ(auth_code_of([&] { fixture.client->refresh(); }), "AUTH_REQUIRED");
}

TEST(OidcSession, ALaterStartRestoresTheSessionFromTheStoredToken) {
    SignInFixture fixture;
    fixture.client->login(10.0);
    const std::string first_token = *fixture.saved_token();
    // The second client has no session in memory, so what it restores must have come through the
    // store that the login filled.
    auto restarted = fixture.make_client();
    const auto session = restarted->restore();
    ASSERT_TRUE(session && session->user);
    EXPECT_EQ(session->user->subject, "user-1");
    EXPECT_EQ(session->user->name, "Test User");  // the refreshed ID token's user
    EXPECT_TRUE(session->persistent);
    EXPECT_NE(*fixture.saved_token(), first_token);  // rotated, and the rotation is saved
    const auto access = restarted->access_token();
    ASSERT_TRUE(access);
    EXPECT_TRUE(fixture.provider.is_valid_access_token(*access));
}

// The same refusal by the provider shows in two ways: restore() returns nullopt, while refresh()
// throws AUTH_INVALID_GRANT. Both must clear the stored token, or the next start would offer the
// dead grant again.
TEST(OidcSession, ARejectedGrantClearsTheStoreAndSignsOut) {
    SignInFixture fixture;
    fixture.client->login(10.0);
    fixture.provider.forget_refresh_tokens();
    auto restarted = fixture.make_client();
    EXPECT_EQ(restarted->restore(), std::nullopt);
    EXPECT_EQ(fixture.saved_token(), std::nullopt);
    EXPECT_FALSE(restarted->is_authenticated());

    // This client still holds the session of its own login, though the restarted one has cleared
    // the store they share. Signing out and in again gives the refresh below a fresh token to
    // lose.
    fixture.client->logout();
    fixture.client->login(10.0);
    fixture.provider.forget_refresh_tokens();
    EXPECT_EQ(auth_code_of([&] { fixture.client->refresh(); }), "AUTH_INVALID_GRANT");
    EXPECT_FALSE(fixture.client->is_authenticated());
    EXPECT_EQ(fixture.saved_token(), std::nullopt);
}

// Without expires_in the token counts as good for 300 s and falls due 60 s before its end, at 240
// s. So 239 s still hands out the first token, and one second more, exactly on the limit, fetches
// another.
TEST(OidcSession, AnAnswerWithoutExpiryLastsFiveMinutesAndIsRefreshedAMinuteEarly) {
    SignInFixture fixture;
    fixture.provider.update([](FakeOidcSettings& s) { s.expires_in = nullptr; });
    fixture.client->login(10.0);
    const std::string first = *fixture.client->access_token();
    fixture.clock.advance(239.0);
    EXPECT_EQ(*fixture.client->access_token(), first);
    fixture.clock.advance(1.0);
    const std::string second = *fixture.client->access_token();
    EXPECT_NE(second, first);
    // One request is the sign-in's code exchange, the other the single refresh; the access_token()
    // call at 239 s made none.
    EXPECT_EQ(fixture.provider.count("/token"), 2);
}

TEST(OidcSession, AnExpiryGivenAsNumericTextIsAcceptedAndNanIsNever) {
    SignInFixture text;
    // The text "120" has to act as the number: less the minute of margin, the refresh is due at 60
    // s. The token is unchanged at 59 s and replaced at 61 s.
    text.provider.update([](FakeOidcSettings& s) { s.expires_in = "120"; });
    text.client->login(10.0);
    const std::string first = *text.client->access_token();
    text.clock.advance(59.0);
    EXPECT_EQ(*text.client->access_token(), first);
    text.clock.advance(2.0);
    EXPECT_NE(*text.client->access_token(), first);

    // "NaN" would never be due for a refresh: the answer is refused instead.
    SignInFixture nan;
    nan.client->login(10.0);
    // Set after the login, so that the sign-in succeeds and the refresh alone meets the unusable
    // expiry.
    nan.provider.update([](FakeOidcSettings& s) { s.expires_in = "NaN"; });
    EXPECT_EQ(auth_code_of([&] { nan.client->refresh(); }), "AUTH_TOKEN_RESPONSE_INVALID");
    EXPECT_TRUE(nan.client->is_authenticated());  // the session it had stays
}

TEST(OidcSession, ARefreshWithoutANewRefreshTokenKeepsTheOldOneAndSavesIt) {
    SignInFixture fixture;
    fixture.client->login(10.0);
    const std::string token = *fixture.saved_token();
    fixture.provider.update([](FakeOidcSettings& s) { s.rotate_refresh_tokens = false; });
    // Changes the stored copy behind the client's back. The refresh still works from the token in
    // memory and must write it back although it did not change; saving on rotation alone would
    // leave this text in the store.
    fixture.platform.save_secret(KEYRING_SERVICE, fixture.store->username(), "overwritten-meanwhile");
    fixture.client->refresh();
    EXPECT_EQ(*fixture.saved_token(), token);
    fixture.provider.update([](FakeOidcSettings& s) { s.rotate_refresh_tokens = true; });
    fixture.client->refresh();
    EXPECT_NE(*fixture.saved_token(), token);
}

TEST(OidcSession, ARefreshedIdTokenOfAnotherSubjectSignsOutBeforeSavingAnything) {
    SignInFixture fixture;
    fixture.client->login(10.0);
    const std::string token = *fixture.saved_token();
    // The sign-in was for the default subject, so the refresh is the first answer to name another
    // one. A client that saved the rotated token before comparing subjects would leave the other
    // account's token in the store.
    fixture.provider.update([](FakeOidcSettings& s) { s.subject = "intruder"; });
    const AuthError error = auth_error_of([&] { fixture.client->refresh(); });
    EXPECT_EQ(error.code(), "AUTH_SUBJECT_MISMATCH");
    EXPECT_FALSE(fixture.client->is_authenticated());
    EXPECT_EQ(fixture.saved_token(), std::nullopt);  // nothing of the other account is kept
    // The login had stored something, so the empty store above is the work of the mismatch.
    EXPECT_NE(token, "");
}

TEST(OidcSession, ARestoreThatCannotEstablishTheUserInstallsNoTokens) {
    SignInFixture failing;
    failing.client->login(10.0);
    // Takes away both sources of the user: the refreshed ID token and the user-info profile. The
    // refresh itself succeeds, yet without a user the client must not count as signed in.
    failing.provider.update([](FakeOidcSettings& s) {
        s.id_token_on_refresh = false;
        s.userinfo_status = 500;
    });
    auto restarted = failing.make_client();
    const AuthError error = auth_error_of([&] { restarted->restore(); });
    EXPECT_EQ(error.code(), "AUTH_USERINFO_FAILED");
    EXPECT_TRUE(error.retryable());
    EXPECT_FALSE(restarted->is_authenticated());
    EXPECT_FALSE(restarted->session().has_value());
    EXPECT_TRUE(failing.saved_token().has_value());  // the (rotated) refresh token stays for later

    // ID tokens are still left out of refreshes here, so the name can come from the profile alone:
    // "Profile Name", not the ID token's "Test User".
    failing.provider.update([](FakeOidcSettings& s) { s.userinfo_status.reset(); });
    ASSERT_TRUE(restarted->restore());  // the profile now names the user
    EXPECT_EQ(restarted->session()->user->name, "Profile Name");

    SignInFixture nowhere;
    nowhere.client->login(10.0);
    // With no user-info endpoint advertised there is nothing left to ask, so the error names the
    // missing ID token instead of a failed profile request. The stored token survives this too.
    nowhere.provider.update([](FakeOidcSettings& s) {
        s.id_token_on_refresh = false;
        s.advertise_userinfo = false;
    });
    auto fresh = nowhere.make_client();
    EXPECT_EQ(auth_code_of([&] { fresh->restore(); }), "AUTH_ID_TOKEN_MISSING");
    EXPECT_FALSE(fresh->is_authenticated());
    EXPECT_TRUE(nowhere.saved_token().has_value());
}

TEST(OidcSession, ARefreshWithoutIdTokenKeepsTheUserItHad) {
    SignInFixture fixture;
    fixture.client->login(10.0);
    fixture.provider.update([](FakeOidcSettings& s) { s.id_token_on_refresh = false; });
    const AuthSession session = fixture.client->refresh();
    ASSERT_TRUE(session.user);
    EXPECT_EQ(session.user->name, "Profile Name");
    // The refresh answer named no user, and the client neither dropped the one it had nor asked
    // for the profile again.
    EXPECT_EQ(fixture.provider.count("/userinfo"), 1);  // only the sign-in's
}

TEST(OidcSession, LogoutSignsOutLocallyFirstThenRevokes) {
    SignInFixture fixture;
    fixture.client->login(10.0);
    // Read before the sign-out, because the store is empty afterwards and the revocation has to be
    // checked against this very token.
    const std::string token = *fixture.saved_token();
    fixture.client->logout();
    EXPECT_FALSE(fixture.client->is_authenticated());
    EXPECT_EQ(fixture.saved_token(), std::nullopt);
    EXPECT_EQ(fixture.provider.revoked_tokens(), std::vector<std::string>{token});

    // A failing revocation is swallowed unless strict; the local sign-out holds either way.
    fixture.client->login(10.0);
    fixture.provider.update([](FakeOidcSettings& s) { s.revocation_status = 503; });
    fixture.client->logout();
    EXPECT_FALSE(fixture.client->is_authenticated());
    // The lenient logout left no token behind, so the strict one needs a new sign-in to have
    // something to revoke.
    fixture.client->login(10.0);
    const AuthError strict = auth_error_of([&] { fixture.client->logout(true); });
    EXPECT_EQ(strict.code(), "AUTH_LOGOUT_REVOKE_FAILED");
    EXPECT_TRUE(strict.retryable());
    EXPECT_EQ(fixture.saved_token(), std::nullopt);

    // Without any token: the store is cleared and nothing is asked of the provider.
    fixture.provider.clear_requests();
    fixture.client->logout();
    EXPECT_TRUE(fixture.provider.requests().empty());
}

// close() ends exchanges with the provider but leaves the session in place, so logout() must still
// work after it. It does the local half alone: session and store are cleared, and no revocation is
// sent.
TEST(OidcSession, LogoutAfterCloseStillDropsTheSessionAndClearsTheStore) {
    SignInFixture fixture;
    fixture.client->login(10.0);
    fixture.client->close();
    EXPECT_TRUE(fixture.client->is_authenticated());
    fixture.provider.clear_requests();
    fixture.client->logout();
    EXPECT_FALSE(fixture.client->is_authenticated());
    EXPECT_EQ(fixture.saved_token(), std::nullopt);
    EXPECT_TRUE(fixture.provider.requests().empty());
}

TEST(OidcSession, ASessionOnlyStoreIsReportedInTheSession) {
    SignInFixture fixture;
    // Set before the login, so the client finds the platform store unusable when it comes to save.
    // The sign-in still succeeds, and the session says that it will not outlast the process.
    fixture.platform.set_status(credentials::CredentialStatus::unavailable);
    const AuthSession session = fixture.client->login(10.0);
    EXPECT_FALSE(session.persistent);
    EXPECT_EQ(session.storage_warning,
              "secure credential storage unavailable (unavailable); using session-only storage");
    // The missing secure store affects what is kept for later, not the tokens in use now.
    EXPECT_TRUE(fixture.client->access_token().has_value());
}

}  // namespace
}  // namespace tindrel::cloud
