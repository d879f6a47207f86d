// No secret of a sign-in or an upload reaches the log or an error: not a token, a code, a
// verifier, a state, a nonce, the authorization URL, a presigned query or an upload header.
#include <gtest/gtest.h>

#include "cloud/cloud_api_client.h"
#include "cloud/cloud_processing_service.h"
#include "cloud_service_fixture.h"
#include "cloud_test_support.h"
#include "core/logging.h"
#include "support/test_log.h"

namespace tindrel::cloud {
namespace {

using tindrel::testing::FakeOidcSettings;

// Runs sign-in, token refresh, uploads and several forced failures against local fakes while the
// log and the texts of the errors are collected. Afterwards it gathers the secrets that the fakes
// know, adds the URLs the browser was given, and searches everything collected for each of them.
// The log capture has to start before the first client call, and the secrets are read last so that
// those issued during the run are included.
TEST(CloudSecrets, NoneReachesTheLogOrAnErrorOverSignInRefreshUploadAndFailures) {
    tindrel::testing::TestLog log;
    core::get_logger()->info("cloud secrets test started");
    testing::SignInFixture sign_in;
    std::vector<std::string> texts;  // every error text and detail the calls produced
    // The specific handlers precede the one for std::exception so that details and codes are
    // collected too. A call that unexpectedly succeeds adds nothing, which the minimum count at
    // the end takes into account.
    const auto note = [&](const std::function<void()>& call) {
        try {
            call();
        } catch (const CloudProcessingError& error) {
            texts.push_back(error.message() + " " + error.details().dump());
        } catch (const CloudApiError& error) {
            texts.push_back(error.message() + " " + error.details().dump());
        } catch (const AuthError& error) {
            texts.push_back(error.code() + " " + error.message());
        } catch (const std::exception& error) {
            texts.push_back(error.what());
        }
    };

    sign_in.client->login(10.0);
    sign_in.client->refresh();
    sign_in.provider.update([](FakeOidcSettings& s) { s.flaw = tindrel::testing::IdTokenFlaw::stale_nonce; });
    note([&] { sign_in.client->login(10.0); });
    // The provider is restored first, so that the next login fails because of the repeated state
    // parameter alone.
    sign_in.provider.update([](FakeOidcSettings& s) { s.flaw = tindrel::testing::IdTokenFlaw::none; });
    sign_in.browser.tamper = [](const std::string& redirect) { return redirect + "&state=again"; };
    note([&] { sign_in.client->login(1.0); });
    sign_in.browser.tamper = [](const std::string& redirect) { return redirect; };

    // Uploads through the signed-in client, refused ones among them.
    testing::ServiceFixture cloud;
    // The token callbacks go to the signed-in client, so the tokens sent with these requests are
    // the ones searched for later.
    auto api = std::make_shared<CloudApiClient>(
        CloudConfig{.api_base_url = cloud.api.base_url(), .oidc_issuer = "http://127.0.0.1:9/realms/x"},
        [&] { return sign_in.client->access_token(); },
        [&] { return sign_in.client->refresh_access_token(); });
    CloudProcessingService service(api, {.mapping_store = cloud.mapping});
    auto session = service.start_transcription(1, "t");
    session->submit_audio(testing::speech_batch(core::Source::self, 1714557600.0));
    cloud.api.set_fault(
        "upload", {.status = 403, .body = R"({"code":"SIGNATURE_DOES_NOT_MATCH","message":"refused"})"});
    note([&] { session->submit_audio(testing::speech_batch(core::Source::self, 1714557601.0)); });
    // The redirect target carries a signature in its query, which an error about the refused
    // redirect could easily quote.
    cloud.api.set_fault("upload",
                        {.count = 1, .redirect_to = "http://127.0.0.1:9/elsewhere?X-Signature=copy"});
    note([&] { session->submit_audio(testing::speech_batch(core::Source::self, 1714557602.0)); });
    cloud.api.set_prepare_answer([](nlohmann::json& answer) {
        answer["upload_url"] = answer["upload_url"].get<std::string>() + "#frag";
    });
    note([&] { session->submit_audio(testing::speech_batch(core::Source::self, 1714557603.0)); });
    // Only the host changes; the path and the query after "/upload" are kept, so the rejected URL
    // still contains the presigned part. This replaces the fragment change above.
    cloud.api.set_prepare_answer([](nlohmann::json& answer) {
        std::string url = answer["upload_url"];
        answer["upload_url"] = "http://storage.example.test" + url.substr(url.find("/upload"));
    });
    note([&] { session->submit_audio(testing::speech_batch(core::Source::self, 1714557604.0)); });
    // With every access token rejected and the refresh tokens forgotten, a refresh cannot rescue
    // the call, so the failure passes through both clients.
    sign_in.provider.forget_refresh_tokens();
    cloud.api.set_token_validator([](const std::string&) { return false; });
    note([&] { service.ensure_cloud_dialog(2, "t"); });
    sign_in.client->logout();

    core::get_logger()->info("cloud secrets test finished");
    const std::string text = log.text();
    // Finding the closing line proves that the log was captured to the end; an empty log would
    // pass every search below.
    ASSERT_NE(text.find("cloud secrets test finished"), std::string::npos);
    std::vector<std::string> secrets = sign_in.provider.secrets();
    for (const std::string& secret : cloud.api.secrets()) secrets.push_back(secret);
    for (const std::string& url : sign_in.browser.urls()) secrets.push_back(url);
    // These minimums keep the loops from passing with nothing to compare. Of the seven noted calls
    // at least six must have raised an error.
    ASSERT_GT(secrets.size(), 10u);
    ASSERT_GE(texts.size(), 6u);
    for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "in the log: " << secret.substr(0, 12);
        for (const std::string& error : texts) EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
    // The search above needs a secret in full, so a shortened or re-encoded URL or header could
    // slip past it. These markers catch such remains.
    for (const std::string& error : texts) {
        EXPECT_EQ(error.find("X-Signature"), std::string::npos) << error;
        EXPECT_EQ(error.find("Bearer"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace tindrel::cloud
