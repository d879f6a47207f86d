// The interactive sign-in against a fake OpenID Connect provider: the browser's round trip, PKCE,
// state and nonce, every ID-token algorithm, and the failures that must leave nothing behind.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

#include "cloud_test_support.h"
#include "core/base64url.h"
#include "core/http/url.h"
#include "support/http_proxy.h"

namespace tindrel::cloud {
namespace {

using testing::auth_code_of;
using testing::auth_error_of;
using testing::SignInFixture;
using tindrel::testing::FakeOidcSettings;
using tindrel::testing::IdTokenFlaw;

// Gives the decoded query fields of a URL by name. Of a repeated name the last value wins, and a
// URL that cannot be split is treated as having an empty query. Callers read with at(), which
// throws for an absent field and so fails the test.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> fields;
    const auto parts = core::http::split_url(url);
    for (const auto& [name, value] :
         core::http::parse_form_fields(parts && parts->query ? *parts->query : ""))
        fields[name] = value;
    return fields;
}

// Nothing was saved and no tokens are held.
void expect_signed_out(SignInFixture& fixture) {
    EXPECT_FALSE(fixture.client->is_authenticated());
    EXPECT_FALSE(fixture.client->session().has_value());
    EXPECT_EQ(fixture.saved_token(), std::nullopt);
}

TEST(OidcSignIn, SignsInThroughTheBrowserAndKeepsTheRefreshTokenInTheStore) {
    SignInFixture fixture;
    const AuthSession session = fixture.client->login(10.0);
    ASSERT_TRUE(session.user);
    EXPECT_EQ(session.user->subject, "user-1");
    EXPECT_EQ(session.user->name, "Profile Name");  // the user-info profile replaces the token's user
    EXPECT_EQ(session.user->email, "profile@example.test");
    EXPECT_TRUE(session.persistent);
    EXPECT_EQ(session.storage_warning, std::nullopt);
    EXPECT_TRUE(fixture.client->is_authenticated());
    ASSERT_TRUE(fixture.saved_token());
    EXPECT_TRUE(fixture.saved_token()->starts_with("refresh-"));
    // The page the browser got from the client's own receiver at the end of the round trip, not an
    // answer of the provider.
    EXPECT_EQ(fixture.browser.last_status(), 200);

    // The authorization request as the provider saw it: the receiver's redirect, S256, fresh values.
    const auto urls = fixture.browser.urls();
    ASSERT_EQ(urls.size(), 1u);
    const auto query = query_of(urls.front());
    EXPECT_EQ(query.at("response_type"), "code");
    EXPECT_EQ(query.at("client_id"), "tindrel-desktop");
    EXPECT_EQ(query.at("scope"), "openid profile email offline_access");
    EXPECT_EQ(query.at("code_challenge_method"), "S256");
    // Unpadded base64url carries 6 bits per character, so 43 characters are the length that 32
    // bytes take: 256 / 6, rounded up.
    EXPECT_EQ(query.at("state").size(), 43u);
    EXPECT_EQ(query.at("nonce").size(), 43u);
    // The two values guard different legs and must not be shared: the state comes back in the
    // browser's redirect, the nonce inside the ID token.
    EXPECT_NE(query.at("state"), query.at("nonce"));
    EXPECT_TRUE(core::base64url_decode(query.at("code_challenge")).has_value());
    // The receiver's port is not known beforehand, so the address is checked by its beginning and
    // end alone.
    EXPECT_TRUE(query.at("redirect_uri").starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(query.at("redirect_uri").ends_with("/callback"));
    // A second sign-in draws new values.
    fixture.client->login(10.0);
    const auto again = query_of(fixture.browser.urls().back());
    EXPECT_NE(again.at("state"), query.at("state"));
    EXPECT_NE(again.at("code_challenge"), query.at("code_challenge"));
}

TEST(OidcSignIn, AcceptsIdTokensOfEachOfTheTenAlgorithms) {
    for (const char* algorithm : SUPPORTED_ID_TOKEN_ALGORITHMS) {
        // A new fixture for each algorithm gives each a client with no discovery or key set cached
        // from the one before.
        SignInFixture fixture;
        fixture.provider.update([&](FakeOidcSettings& s) { s.signing_algorithm = algorithm; });
        EXPECT_EQ(auth_code_of([&] { fixture.client->login(10.0); }), "no error") << algorithm;
        EXPECT_TRUE(fixture.client->is_authenticated()) << algorithm;
    }
    // The one name "EdDSA" covers both Ed25519 and Ed448, so the list of names cannot tell the
    // curves apart and the second needs a run of its own.
    SignInFixture ed448;
    ed448.provider.update([](FakeOidcSettings& s) {
        s.signing_algorithm = "EdDSA";
        s.eddsa_ed448 = true;
    });
    EXPECT_EQ(auth_code_of([&] { ed448.client->login(10.0); }), "no error");
}

TEST(OidcSignIn, RefusesEveryBrokenIdTokenAndSavesNothing) {
    struct Case {
        IdTokenFlaw flaw;
        const char* code;
        const char* message;
    };
    // Wrong claims and a wrong signature share one message. A header that rules out verification
    // (no key id, "none", HS256) is refused with another; HS256 must fail by its name, as its MAC
    // would match if the RSA public key were taken for a shared secret. An unknown key, a stale
    // nonce and a missing authorised party have codes of their own. The expired token lies one
    // second outside the 30 s of leeway.
    const Case cases[] = {
        {IdTokenFlaw::wrong_issuer, "AUTH_ID_TOKEN_INVALID", "The OIDC ID token is invalid"},
        {IdTokenFlaw::wrong_audience, "AUTH_ID_TOKEN_INVALID", "The OIDC ID token is invalid"},
        {IdTokenFlaw::expired_31_seconds, "AUTH_ID_TOKEN_INVALID", "The OIDC ID token is invalid"},
        {IdTokenFlaw::not_yet_valid, "AUTH_ID_TOKEN_INVALID", "The OIDC ID token is invalid"},
        {IdTokenFlaw::missing_iat, "AUTH_ID_TOKEN_INVALID", "The OIDC ID token is invalid"},
        {IdTokenFlaw::exp_as_text, "AUTH_ID_TOKEN_INVALID", "The OIDC ID token is invalid"},
        {IdTokenFlaw::other_key_same_id, "AUTH_ID_TOKEN_INVALID", "The OIDC ID token is invalid"},
        {IdTokenFlaw::alg_none, "AUTH_ID_TOKEN_INVALID", "The OIDC ID token uses an unsupported signing key"},
        {IdTokenFlaw::hs256_with_rsa_public_key, "AUTH_ID_TOKEN_INVALID",
         "The OIDC ID token uses an unsupported signing key"},
        {IdTokenFlaw::no_kid, "AUTH_ID_TOKEN_INVALID", "The OIDC ID token uses an unsupported signing key"},
        {IdTokenFlaw::unknown_key_id, "AUTH_SIGNING_KEY_NOT_FOUND", "The OIDC signing key was not found"},
        {IdTokenFlaw::stale_nonce, "AUTH_NONCE_MISMATCH", "The OIDC ID token nonce is invalid"},
        {IdTokenFlaw::two_audiences_no_azp, "AUTH_AUDIENCE_MISMATCH", "The OIDC authorized party is invalid"},
    };
    for (const Case& test : cases) {
        SignInFixture fixture;
        fixture.provider.update([&](FakeOidcSettings& s) { s.flaw = test.flaw; });
        const AuthError error = auth_error_of([&] { fixture.client->login(10.0); });
        // The flaw's number in the enum is printed to tell which row failed, since several rows
        // expect the same code and message.
        EXPECT_EQ(error.code(), test.code) << static_cast<int>(test.flaw);
        EXPECT_EQ(error.message(), test.message) << static_cast<int>(test.flaw);
        expect_signed_out(fixture);
    }
    SignInFixture party;  // two audiences are fine when the client is the authorised party
    party.provider.update([](FakeOidcSettings& s) { s.flaw = IdTokenFlaw::two_audiences_azp_ok; });
    EXPECT_EQ(auth_code_of([&] { party.client->login(10.0); }), "no error");
}

// Tokens live 300 s by the provider's clock. Stamped 329 s ago, exp is 29 s past and within the
// leeway; stamped 331 s ago, it is 31 s past and refused.
TEST(OidcSignIn, TimesAreCheckedByTheClientsClockWithThirtySecondsOfLeeway) {
    SignInFixture fixture;
    // The provider stamps tokens 329 s in the client's past: exp lies 29 s behind the client.
    fixture.provider.update(
        [&](FakeOidcSettings& s) { s.clock = [&] { return fixture.clock.now() - 329.0; }; });
    EXPECT_EQ(auth_code_of([&] { fixture.client->login(10.0); }), "no error");
    fixture.provider.update(
        [&](FakeOidcSettings& s) { s.clock = [&] { return fixture.clock.now() - 331.0; }; });
    EXPECT_EQ(auth_code_of([&] { fixture.client->login(10.0); }), "AUTH_ID_TOKEN_INVALID");
}

// The signature library judges the signature only: a client clock a day off the system's, with
// the token stamped by it, and any "typ" header leave a valid token valid.
TEST(OidcSignIn, NothingButTheSignatureIsJudgedByTheSystemClockOrTheHeaderType) {
    constexpr double DAY = 86400.0;
    // The time rows are chosen so that the system's clock would judge them the other way. With the
    // client a day ahead, an nbf 29 s after its own time is still a day off for the system, yet
    // passes. With the client a day behind, an nbf 31 s after its time is long past for the
    // system, yet is refused for being one second beyond the leeway.
    const struct {
        const char* name;
        double client_offset;  // of the client's (and the provider's) clock from the system's
        std::optional<long long> not_before_offset;
        // Held as JSON and not as text, so that a row can also ask for no header (null) or for a
        // number.
        nlohmann::json type_header;
        const char* code;
    } cases[] = {
        {"exp a day in the system's past", -DAY, std::nullopt, "JWT", "no error"},
        {"nbf a day in the system's future", DAY, 0, "JWT", "no error"},
        {"nbf within the leeway", DAY, 29, "JWT", "no error"},
        {"nbf beyond the leeway", -DAY, 31, "JWT", "AUTH_ID_TOKEN_INVALID"},
        {"another type", 0.0, std::nullopt, "at+jwt", "no error"},
        {"no type", 0.0, std::nullopt, nullptr, "no error"},
        {"a type that is no text", 0.0, std::nullopt, 7, "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInFixture fixture;
        // Moves the client and the provider together: they agree with each other and differ from
        // the system's clock alone.
        fixture.clock.advance(c.client_offset);
        fixture.provider.update([&](FakeOidcSettings& s) {
            s.not_before_offset = c.not_before_offset;
            s.type_header = c.type_header;
        });
        EXPECT_EQ(auth_code_of([&] { fixture.client->login(10.0); }), c.code);
        EXPECT_EQ(fixture.client->is_authenticated(), std::string(c.code) == "no error");
    }
}

TEST(OidcSignIn, AnUnknownKeyIdCausesExactlyOneRefetchOfTheKeySet) {
    SignInFixture fixture;
    fixture.client->login(10.0);  // the key set is now cached
    const int fetched = fixture.provider.count("/jwks");
    EXPECT_EQ(fetched, 1);
    // The client's cached key set is still fresh but lacks this key id. It has to ask once more,
    // as the provider may have changed its keys since, and then give up: the count rises by one,
    // neither staying the same nor growing with repeated tries.
    fixture.provider.update([](FakeOidcSettings& s) { s.flaw = IdTokenFlaw::unknown_key_id; });
    const AuthError error = auth_error_of([&] { fixture.client->login(10.0); });
    EXPECT_EQ(error.code(), "AUTH_SIGNING_KEY_NOT_FOUND");
    // Worth another try, since a key set published later may hold the key.
    EXPECT_TRUE(error.retryable());
    EXPECT_EQ(fixture.provider.count("/jwks"), fetched + 1);
}

// The key set is kept for 300 s. At 299 s the second sign-in uses the cached one; at 301 s the
// third fetches it again. Without the cache the count would already be 2 after the second.
TEST(OidcSignIn, TheKeySetIsCachedForFiveMinutesByTheClientsClock) {
    SignInFixture fixture;
    fixture.client->login(10.0);
    fixture.clock.advance(299.0);
    fixture.client->login(10.0);
    EXPECT_EQ(fixture.provider.count("/jwks"), 1);
    fixture.clock.advance(2.0);
    fixture.client->login(10.0);
    EXPECT_EQ(fixture.provider.count("/jwks"), 2);
}

TEST(OidcSignIn, TheDiscoveryMustNameTheIssuerExactlyAndASupportedAlgorithm) {
    SignInFixture slash;
    // The issuer is compared as exact text, so one trailing slash makes it a different issuer.
    slash.provider.update([&](FakeOidcSettings& s) { s.discovery_issuer = slash.provider.issuer() + "/"; });
    EXPECT_EQ(auth_code_of([&] { slash.client->login(10.0); }), "AUTH_ISSUER_MISMATCH");

    // The provider lists algorithms, but none the client accepts, so the sign-in fails on the
    // discovery rather than on the ID token.
    SignInFixture shared_secret;
    shared_secret.provider.update([](FakeOidcSettings& s) {
        s.algorithms = nlohmann::json::array({"HS256", "none"});
    });
    const AuthError error = auth_error_of([&] { shared_secret.client->login(10.0); });
    EXPECT_EQ(error.code(), "AUTH_ALGORITHM_UNSUPPORTED");
    EXPECT_EQ(error.message(), "The OIDC issuer does not advertise a supported signing algorithm");

    SignInFixture unlisted;  // no list at all allows all ten
    unlisted.provider.update([](FakeOidcSettings& s) {
        s.algorithms = nullptr;
        s.signing_algorithm = "ES512";
    });
    EXPECT_EQ(auth_code_of([&] { unlisted.client->login(10.0); }), "no error");

    SignInFixture narrowed;  // a listed algorithm set excludes the others
    narrowed.provider.update([](FakeOidcSettings& s) {
        s.algorithms = nlohmann::json::array({"ES256"});
        s.signing_algorithm = "RS256";
    });
    // RS256 is an algorithm the client otherwise accepts; the provider's own list rules it out
    // here. Unlike the case above, this shows when the ID token is checked, after the code
    // exchange.
    EXPECT_EQ(auth_error_of([&] { narrowed.client->login(10.0); }).message(),
              "The OIDC ID token uses an unsupported signing key");
}

// One client makes all three sign-ins, so each has to fetch the discovery again. Had the 503 or
// the 302 been remembered, the last sign-in could not succeed.
TEST(OidcSignIn, AFailedDiscoveryIsReportedAndNotCached) {
    SignInFixture fixture;
    fixture.provider.update([](FakeOidcSettings& s) { s.discovery_status = 503; });
    const AuthError down = auth_error_of([&] { fixture.client->login(10.0); });
    EXPECT_EQ(down.code(), "AUTH_DISCOVERY_FAILED");
    EXPECT_EQ(down.message(), "The authentication service returned an error");
    EXPECT_TRUE(down.retryable());
    fixture.provider.update(
        [](FakeOidcSettings& s) { s.discovery_status = 302; });  // never followed, never a success
    const AuthError moved = auth_error_of([&] { fixture.client->login(10.0); });
    EXPECT_EQ(moved.message(), "The authentication service returned an error");
    // A 503 may pass with time and is marked retryable; a redirect is not.
    EXPECT_FALSE(moved.retryable());
    fixture.provider.update([](FakeOidcSettings& s) { s.discovery_status.reset(); });
    EXPECT_EQ(auth_code_of([&] { fixture.client->login(10.0); }), "no error");
}

TEST(OidcSignIn, AProviderThatAcceptsAndNeverAnswersEndsWithinTheTimeOut) {
    auto [socket, port] = tindrel::testing::bind_loopback_port();
    // The socket listens but accept() is not called. The system completes the connection from the
    // backlog, so the client connects, sends its request and gets no answer, which is not the same
    // as a refused connection.
    ASSERT_EQ(::listen(socket.get(), 4), 0);
    // The one-second limit here is for requests to the provider; the 60 s given to login() below
    // are for the whole sign-in. The authorization address comes from the discovery, so the opener
    // is not reached.
    CloudConfig config{.api_base_url = "http://127.0.0.1:9",
                       .oidc_issuer = "http://127.0.0.1:" + std::to_string(port) + "/realms/silent",
                       .timeout_seconds = 1.0};
    credentials::InMemoryCredentialStore platform;
    OidcAuthClient client(config, {.credential_store = std::make_shared<SecureCredentialStore>(config.oidc_issuer, "c", platform),
                                   .browser_opener = [](const std::string&, std::function<void(bool)> opened) { opened(true); }});
    const auto started = std::chrono::steady_clock::now();
    const AuthError error = auth_error_of([&] { client.login(60.0); });
    EXPECT_EQ(error.code(), "AUTH_DISCOVERY_FAILED");
    EXPECT_EQ(error.message(), "The authentication service is unavailable");
    EXPECT_TRUE(error.retryable());
    // Wide enough for a slow machine, yet far below the 60 s that would pass if the request limit
    // were not applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(OidcSignIn, AForgedStateIsRefusedAndTheSignInTimesOut) {
    SignInFixture fixture;
    // Replaces the state with 43 letters, the length of a real one, so the value and not the
    // length gives it away. The code before it stays genuine.
    fixture.browser.tamper = [](const std::string& redirect) {
        const std::size_t at = redirect.find("state=");
        return redirect.substr(0, at) + "state=" + std::string(43, 'A');
    };
    const auto started = std::chrono::steady_clock::now();
    const AuthError error = auth_error_of([&] { fixture.client->login(1.0); });
    EXPECT_EQ(error.code(), "AUTH_TIMEOUT");
    EXPECT_TRUE(error.retryable());
    // A forged callback must not end the wait, or anybody able to reach the receiver could cancel
    // a sign-in. So login() runs for nearly its full second before it gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // The browser's request runs apart from the login, so it has to be finished before its status
    // is read.
    fixture.browser.join();
    EXPECT_EQ(fixture.browser.last_status(), 400);
    expect_signed_out(fixture);
}

TEST(OidcSignIn, AReplayedCodeIsRefusedByTheProvider) {
    SignInFixture fixture;
    fixture.client->login(10.0);
    const std::string first_redirect = fixture.provider.last_redirect();
    // Takes the text between "code=" and the first "&", which requires the code to be the first
    // field. With "code=" at 10 and "&" at 18, the code starts at 15 and is 18 - 10 - 5 = 3
    // characters long.
    const std::string old_code = first_redirect.substr(
        first_redirect.find("code=") + 5, first_redirect.find('&') - first_redirect.find("code=") - 5);
    // Empties the client and the store, so that expect_signed_out() at the end speaks of the
    // second sign-in alone.
    fixture.client->logout();
    // Swaps the code and keeps the new state. The receiver therefore lets the callback through,
    // and the refusal has to come from the provider at the code exchange.
    fixture.browser.tamper = [&](const std::string& redirect) {
        const std::string state = redirect.substr(redirect.find("state="));
        return redirect.substr(0, redirect.find('?')) + "?code=" + old_code + "&" + state;
    };
    const AuthError error = auth_error_of([&] { fixture.client->login(10.0); });
    EXPECT_EQ(error.code(), "AUTH_INVALID_GRANT");
    expect_signed_out(fixture);
}

TEST(OidcSignIn, ADeniedSignInCarriesTheProvidersDescription) {
    SignInFixture fixture;
    // The state stays genuine, as an error with a forged one would be turned away like any other
    // callback. The "+" signs are form encoding and reach the message as spaces.
    fixture.browser.tamper = [](const std::string& redirect) {
        const std::string state = redirect.substr(redirect.find("state="));
        return redirect.substr(0, redirect.find('?')) +
               "?error=access_denied&error_description=User+said+no&" + state;
    };
    const AuthError denied = auth_error_of([&] { fixture.client->login(10.0); });
    EXPECT_EQ(denied.code(), "AUTHORIZATION_DENIED");
    EXPECT_EQ(denied.message(), "User said no");
    // Without a description the client falls back on a text of its own, as the message is meant to
    // be shown.
    fixture.browser.tamper = [](const std::string& redirect) {
        const std::string state = redirect.substr(redirect.find("state="));
        return redirect.substr(0, redirect.find('?')) + "?error=access_denied&" + state;
    };
    EXPECT_EQ(auth_error_of([&] { fixture.client->login(10.0); }).message(), "Authorization was denied");
    expect_signed_out(fixture);
}

TEST(OidcSignIn, ABrowserThatCannotOpenFailsAtOnce) {
    SignInFixture fixture;
    // The opener reports failure, and that report has to end the wait: login() may take 60 s here
    // but must be back within 10.
    fixture.browser.opens = false;
    const auto started = std::chrono::steady_clock::now();
    const AuthError error = auth_error_of([&] { fixture.client->login(60.0); });
    EXPECT_EQ(error.code(), "AUTH_BROWSER_OPEN_FAILED");
    EXPECT_EQ(error.message(), "Could not open the system browser");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // An opener that throws, and no opener at all.
    OidcAuthClient throwing(testing::config_for(fixture.provider),
                            {.credential_store = fixture.store,
                             .browser_opener = [](const std::string&, std::function<void(bool)>) {
                                 throw std::runtime_error("no display");
                             }});
    // The opener's exception does not leave login() as it is; it turns into the same error as a
    // reported failure.
    EXPECT_EQ(auth_code_of([&] { throwing.login(60.0); }), "AUTH_BROWSER_OPEN_FAILED");
    // A client can be built without an opener, and the lack shows when login() needs one.
    OidcAuthClient without(testing::config_for(fixture.provider), {.credential_store = fixture.store});
    EXPECT_EQ(auth_code_of([&] { without.login(60.0); }), "AUTH_BROWSER_OPEN_FAILED");
}

TEST(OidcSignIn, ALongErrorDescriptionBecomesAFiveHundredCharacterMessage) {
    SignInFixture fixture;
    // The description is the provider's and can be of any length, so the client cuts it: of these
    // 600 characters the first 500 become the message.
    fixture.provider.update([](FakeOidcSettings& s) { s.token_error_description = std::string(600, 'x'); });
    const AuthError error = auth_error_of([&] { fixture.client->login(10.0); });
    EXPECT_EQ(error.code(), "AUTH_TOKEN_REQUEST_FAILED");
    EXPECT_EQ(error.message(), std::string(500, 'x'));
    EXPECT_FALSE(error.retryable());
}

TEST(OidcSignIn, AProfileOfAnotherSubjectSignsNobodyIn) {
    SignInFixture fixture;
    // The ID token still names the usual subject and passes its checks. The profile is fetched
    // after it, so this fails at a late step, when tokens are already in hand, and they must not
    // be kept.
    fixture.provider.update([](FakeOidcSettings& s) { s.userinfo_subject = "someone-else"; });
    const AuthError error = auth_error_of([&] { fixture.client->login(10.0); });
    EXPECT_EQ(error.code(), "AUTH_SUBJECT_MISMATCH");
    EXPECT_EQ(error.message(), "OIDC UserInfo belongs to another subject");
    expect_signed_out(fixture);
}

TEST(OidcSignIn, TheTokenAnswerIsCheckedBeforeAnythingIsSaved) {
    struct Case {
        std::function<void(FakeOidcSettings&)> change;
        const char* code;
    };
    // An expiry has to be a number or text that reads as one: below zero, "NaN", a word and a
    // boolean are all refused. The last two rows fail in requests made after the token answer was
    // accepted, which shows that accepting it saves nothing yet.
    const Case cases[] = {
        {[](FakeOidcSettings& s) { s.return_refresh_token = false; }, "AUTH_REFRESH_TOKEN_MISSING"},
        {[](FakeOidcSettings& s) { s.expires_in = -1; }, "AUTH_TOKEN_RESPONSE_INVALID"},
        {[](FakeOidcSettings& s) { s.expires_in = "NaN"; }, "AUTH_TOKEN_RESPONSE_INVALID"},
        {[](FakeOidcSettings& s) { s.expires_in = "soon"; }, "AUTH_TOKEN_RESPONSE_INVALID"},
        {[](FakeOidcSettings& s) { s.expires_in = true; }, "AUTH_TOKEN_RESPONSE_INVALID"},
        {[](FakeOidcSettings& s) { s.jwks_status = 500; }, "AUTH_JWKS_FAILED"},
        {[](FakeOidcSettings& s) { s.userinfo_status = 502; }, "AUTH_USERINFO_FAILED"},
    };
    for (const Case& test : cases) {
        SignInFixture fixture;
        fixture.provider.update(test.change);
        EXPECT_EQ(auth_code_of([&] { fixture.client->login(10.0); }), test.code);
        expect_signed_out(fixture);
    }
}

TEST(OidcSignIn, SessionAnswersAtOnceWhileASignInWaitsAndCloseCancelsIt) {
    SignInFixture fixture;
    fixture.browser.tamper = [](const std::string&) { return std::string(); };  // the user never comes back
    // login() blocks its caller, so it runs on a thread of its own while this one questions the
    // same client.
    auto waiting =
        std::async(std::launch::async, [&] { return auth_code_of([&] { fixture.client->login(120.0); }); });
    // Gives the login time to get under way. One that began after close() would end with
    // AUTH_CLIENT_CLOSED and not AUTH_CANCELLED.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(fixture.client->session().has_value());
    EXPECT_FALSE(fixture.client->is_authenticated());
    // Reading the session must not wait for the operation in progress; if it did, these calls
    // would hang for as long as the sign-in, up to 120 s.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
    fixture.client->close();
    // get() returns once login() has ended, so the test would stall here for the rest of the 120 s
    // if close() did not wake the waiting sign-in.
    EXPECT_EQ(waiting.get(), "AUTH_CANCELLED");
    // From here on calls are refused for the client being closed, before their own conditions
    // count: refresh() would otherwise report AUTH_REQUIRED, and restore() would return nullopt
    // for the empty store.
    EXPECT_EQ(auth_code_of([&] { fixture.client->login(1.0); }), "AUTH_CLIENT_CLOSED");
    EXPECT_EQ(auth_code_of([&] { fixture.client->restore(); }), "AUTH_CLIENT_CLOSED");
    EXPECT_EQ(auth_code_of([&] { fixture.client->access_token(); }), "AUTH_CLIENT_CLOSED");
    EXPECT_EQ(auth_code_of([&] { fixture.client->refresh(); }), "AUTH_CLIENT_CLOSED");
    fixture.client->close();  // a second close does nothing
}

}  // namespace
}  // namespace tindrel::cloud
