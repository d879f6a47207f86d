// What the provider answers, when it is not what the sign-in asked for: broken and partial JSON
// from each of its endpoints, and a close() while an exchange with it is under way.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cloud_test_support.h"

namespace tindrel::cloud {
namespace {

using testing::auth_code_of;
using testing::auth_error_of;
using testing::SignInFixture;
using tindrel::testing::FakeOidcSettings;

constexpr const char* DISCOVERY = "/realms/test/.well-known/openid-configuration";

// Bodies no endpoint can take as its document.
struct BrokenBody {
    const char* what;
    std::string body;
};
std::vector<BrokenBody> broken_bodies() {
    return {
        {"empty", ""},
        {"truncated", R"({"issuer":"http://127.0.0.1)"},
        {"deeply nested", std::string(1000, '[') + std::string(1000, ']')},
        {"not UTF-8", "{\"sub\":\"\xff\xfe\"}"},
        {"beyond 1 MiB", "{\"pad\":\"" + std::string(1024 * 1024 + 1, 'x') + "\"}"},
    };
}

void expect_nothing_kept(SignInFixture& fixture) {
    EXPECT_FALSE(fixture.client->is_authenticated());
    EXPECT_EQ(fixture.saved_token(), std::nullopt);
}

// The same body at each endpoint of a sign-in gives that endpoint's error; nothing is kept, and a
// later sign-in against a mended provider goes through (a broken answer is not remembered).
TEST(OidcProviderAnswers, BrokenJsonFromEachEndpointOfASignInIsThatEndpointsError) {
    const struct {
        const char* path;
        const char* code;
        const char* message;
    } endpoints[] = {
        {DISCOVERY, "AUTH_DISCOVERY_FAILED", "The authentication service returned invalid JSON"},
        {"/token", "AUTH_TOKEN_RESPONSE_INVALID", "The OIDC token response is invalid"},
        {"/jwks", "AUTH_JWKS_FAILED", "The authentication service returned invalid JSON"},
        {"/userinfo", "AUTH_USERINFO_FAILED", "The OIDC user profile is invalid"},
    };
    for (const auto& endpoint : endpoints) {
        for (const BrokenBody& broken : broken_bodies()) {
            SCOPED_TRACE(std::string(endpoint.path) + ": " + broken.what);
            SignInFixture fixture;
            fixture.provider.update([&](FakeOidcSettings& s) { s.raw_answers[endpoint.path] = broken.body; });
            const AuthError error = auth_error_of([&] { fixture.client->login(10.0); });
            EXPECT_EQ(error.code(), endpoint.code);
            EXPECT_EQ(error.message(), endpoint.message);
            EXPECT_FALSE(error.retryable());
            expect_nothing_kept(fixture);
            fixture.provider.update([](FakeOidcSettings& s) { s.raw_answers.clear(); });
            EXPECT_EQ(auth_code_of([&] { fixture.client->login(10.0); }), "no error");
        }
    }
}

// The body with "{base}" standing for the provider's own address.
std::string at_provider(std::string body, const tindrel::testing::FakeOidcProvider& provider) {
    const std::string base = provider.url("");
    for (std::size_t at = body.find("{base}"); at != std::string::npos; at = body.find("{base}", at))
        body.replace(at, 6, base);
    return body;
}

// Well-formed JSON that is not the document asked for, or lacks what the sign-in needs.
TEST(OidcProviderAnswers, PartialDocumentsAreRefusedWithWhatIsMissing) {
    const struct {
        const char* path;
        std::string body;
        const char* code;
        const char* message;
    } cases[] = {
        {DISCOVERY, "[1,2]", "AUTH_DISCOVERY_FAILED", "The authentication service returned an invalid response"},
        {DISCOVERY, R"({"authorization_endpoint":"{base}/authorize"})", "AUTH_ISSUER_MISMATCH",
         "OIDC discovery returned an unexpected issuer"},
        {DISCOVERY, R"({"issuer":"{base}/realms/test"})", "AUTH_DISCOVERY_INVALID",
         "OIDC discovery is missing authorization_endpoint"},
        {DISCOVERY,
         R"({"issuer":"{base}/realms/test","authorization_endpoint":"{base}/authorize","token_endpoint":7,)"
         R"("jwks_uri":"{base}/jwks"})",
         "AUTH_DISCOVERY_INVALID", "OIDC discovery contains an invalid token_endpoint"},
        {"/token", "[]", "AUTH_TOKEN_RESPONSE_INVALID", "The OIDC token response is invalid"},
        {"/token", "{}", "AUTH_TOKEN_RESPONSE_INVALID", "The OIDC token response has no access token"},
        {"/token", R"({"access_token":"a"})", "AUTH_REFRESH_TOKEN_MISSING",
         "The OIDC issuer did not return a refresh token"},
        {"/token", R"({"access_token":"a","refresh_token":"r"})", "AUTH_ID_TOKEN_MISSING",
         "The OIDC issuer did not return an ID token"},
        {"/token", R"({"access_token":"a","refresh_token":"r","id_token":"not.a.token"})", "AUTH_ID_TOKEN_INVALID",
         "The OIDC ID token is invalid"},
        {"/jwks", "[]", "AUTH_JWKS_FAILED", "The authentication service returned an invalid response"},
        {"/jwks", "{}", "AUTH_SIGNING_KEY_NOT_FOUND", "The OIDC signing key was not found"},
        {"/jwks",
         R"({"keys":[1,"x",null,{"kid":"rsa-1"},{"kid":"rsa-1","kty":"RSA","n":"!!","e":"AQAB"},)"
         R"({"kid":"rsa-1","kty":"RSA","n":"AA","e":""},{"kid":"rsa-1","kty":"EC","crv":"P-256","x":"AA","y":"AA"}]})",
         "AUTH_SIGNING_KEY_NOT_FOUND", "The OIDC signing key was not found"},
        {"/userinfo", "[]", "AUTH_USERINFO_FAILED", "The OIDC user profile is invalid"},
        {"/userinfo", "{}", "AUTH_USERINFO_FAILED", "The OIDC user profile has no subject"},
        {"/userinfo", R"({"sub":7,"name":"x"})", "AUTH_USERINFO_FAILED", "The OIDC user profile has no subject"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.body.substr(0, 60));
        SignInFixture fixture;
        const std::string body = at_provider(c.body, fixture.provider);
        fixture.provider.update([&](FakeOidcSettings& s) { s.raw_answers[c.path] = body; });
        const AuthError error = auth_error_of([&] { fixture.client->login(10.0); });
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
        expect_nothing_kept(fixture);
    }
}

// A refresh that gets a broken answer fails and keeps the session and the stored token it had;
// so does a restore, which then installs nothing.
TEST(OidcProviderAnswers, ABrokenRefreshAnswerKeepsWhatTheClientHad) {
    std::vector<BrokenBody> bodies = broken_bodies();
    bodies.push_back({"a list", "[]"});
    bodies.push_back({"no access token", R"({"refresh_token":"r"})"});
    for (const BrokenBody& broken : bodies) {
        SCOPED_TRACE(broken.what);
        SignInFixture fixture;
        fixture.client->login(10.0);
        const std::string token = *fixture.saved_token();
        const std::string access = *fixture.client->access_token();
        fixture.provider.update([&](FakeOidcSettings& s) { s.raw_answers["/token"] = broken.body; });
        EXPECT_EQ(auth_code_of([&] { fixture.client->refresh(); }), "AUTH_TOKEN_RESPONSE_INVALID");
        EXPECT_TRUE(fixture.client->is_authenticated());
        EXPECT_EQ(*fixture.client->access_token(), access);
        EXPECT_EQ(fixture.saved_token(), token);

        auto restarted = fixture.make_client();
        EXPECT_EQ(auth_code_of([&] { restarted->restore(); }), "AUTH_TOKEN_RESPONSE_INVALID");
        EXPECT_FALSE(restarted->is_authenticated());
        EXPECT_EQ(fixture.saved_token(), token);
    }
}

// The revocation's answer carries nothing the sign-out needs: a broken body is no failure.
TEST(OidcProviderAnswers, ABrokenRevocationBodyStillSignsOut) {
    SignInFixture fixture;
    fixture.client->login(10.0);
    fixture.provider.update([](FakeOidcSettings& s) { s.raw_answers["/revoke"] = "{\"a\":"; });
    EXPECT_EQ(auth_code_of([&] { fixture.client->logout(true); }), "no error");
    expect_nothing_kept(fixture);
}

// close() while an exchange with the provider hangs: the exchange ends at once with
// AUTH_CANCELLED, the operation takes no further step (no later request, nothing saved), and
// the client refuses what comes after.
TEST(OidcProviderAnswers, CloseCutsAnExchangeInFlightAndNothingFollowsIt) {
    const struct {
        const char* stalled;
        bool signed_in_first;  // a refresh of a held session instead of a sign-in
    } cases[] = {
        {DISCOVERY, false}, {"/token", false}, {"/jwks", false}, {"/userinfo", false}, {"/token", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stalled) + (c.signed_in_first ? " (refresh)" : " (sign-in)"));
        SignInFixture fixture;
        std::optional<std::string> held_token;
        if (c.signed_in_first) {
            fixture.client->login(10.0);
            held_token = fixture.saved_token();
        }
        const int before = fixture.provider.count(c.stalled);
        fixture.provider.update([&](FakeOidcSettings& s) { s.stalled_path = c.stalled; });
        auto operation = std::async(std::launch::async, [&] {
            return auth_code_of([&] {
                if (c.signed_in_first) {
                    fixture.client->refresh();
                } else {
                    fixture.client->login(60.0);
                }
            });
        });
        while (fixture.provider.count(c.stalled) == before)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        const auto closing = std::chrono::steady_clock::now();
        fixture.client->close();
        EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(1)) << "close() never waits";
        ASSERT_EQ(operation.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(operation.get(), "AUTH_CANCELLED");
        const std::size_t requests = fixture.provider.requests().size();
        fixture.provider.release_stalls();
        EXPECT_EQ(fixture.provider.requests().back().path, c.stalled) << "no step after the cut exchange";
        EXPECT_EQ(fixture.provider.requests().size(), requests);
        EXPECT_EQ(fixture.saved_token(), held_token) << "nothing saved, nothing cleared";
        EXPECT_EQ(fixture.client->is_authenticated(), c.signed_in_first);
        EXPECT_EQ(auth_code_of([&] { fixture.client->refresh(); }), "AUTH_CLIENT_CLOSED");
    }
}

}  // namespace
}  // namespace tindrel::cloud
