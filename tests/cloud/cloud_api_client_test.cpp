// The cloud REST client against the fake service: paths pinned below the base URL, the bearer
// token and its one retry after a 401, error answers turned into stable codes, bounded and
// checked answers, presigned uploads without the token, transport failures by kind, close().
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "cloud/auth_records.h"
#include "cloud/cloud_api_client.h"
#include "support/fake_cloud_api.h"
#include "support/http_proxy.h"

namespace tindrel::cloud {
namespace {

using tindrel::testing::FakeCloudApi;
using tindrel::testing::FakeCloudFault;

// Runs the call and hands back the CloudApiError it threw as a value, so a test can check code,
// status and details one by one. Other exception types are not caught here: they leave the helper
// and fail the test through gtest.
template <typename Call>
CloudApiError api_error_of(Call&& call) {
    try {
        call();
    } catch (const CloudApiError& error) {
        return error;
    }
    // A call that did not throw yields a code no test expects, so a missing error shows up as a
    // failed comparison instead of passing unnoticed.
    return CloudApiError("NO_ERROR", "no error");
}

// Only the base URL and the ordinary time-out vary between tests. The five-second default keeps a
// hanging exchange short; the transport tests pass 1.0 to reach the time-out quickly, and the
// close test passes 60.0 so that the time-out cannot be what ends its request.
CloudConfig config_for(const std::string& base_url, double timeout = 5.0) {
    return CloudConfig{
        .api_base_url = base_url, .oidc_issuer = "http://127.0.0.1:9/realms/x", .timeout_seconds = timeout};
}

TEST(CloudApiClient, PathsResolveBelowTheBaseUrlOnItsOrigin) {
    const CloudApiClient plain("http://127.0.0.1:8000");
    EXPECT_EQ(plain.api_url("/v1/me"), "http://127.0.0.1:8000/v1/me");
    EXPECT_EQ(plain.api_url("v1/me"), "http://127.0.0.1:8000/v1/me");
    // Spaces around the path are trimmed, and the colon before "cancel" stays part of the path
    // instead of being read as the end of a scheme.
    EXPECT_EQ(plain.api_url(" /v1/s/ab:cancel "), "http://127.0.0.1:8000/v1/s/ab:cancel");
    // The base URL has a path of its own. A leading slash must not jump back to the root of the
    // host, as ordinary URL resolution would: "/v1/me" has to give "/tenant/v1/me", with the
    // base's trailing slash not doubled.
    const CloudApiClient prefixed("https://api.example/tenant/");
    EXPECT_EQ(prefixed.api_url("/v1/me"), "https://api.example/tenant/v1/me");
    // A full URL is accepted when it already lies on the configured origin, and the "/tenant"
    // prefix is not added a second time.
    EXPECT_EQ(prefixed.api_url("https://api.example/tenant/v1/me"), "https://api.example/tenant/v1/me");
    // Each origin case departs from the base in one respect: a path starting with two slashes
    // names a new host, then come another host, http instead of https, and port 444 instead of the
    // default 443. A path of spaces counts as empty because trimming comes before the check.
    const std::pair<const char*, const char*> refused[] = {
        {"", "Cloud API path cannot be empty"},
        {"   ", "Cloud API path cannot be empty"},
        {"//evil.example/v1/me", "Cloud API path cannot change the configured origin"},
        {"https://evil.example/v1/me", "Cloud API path cannot change the configured origin"},
        {"http://api.example/tenant/v1/me", "Cloud API path cannot change the configured origin"},
        {"https://api.example:444/v1/me", "Cloud API path cannot change the configured origin"},
    };
    for (const auto& [path, message] : refused) {
        try {
            prefixed.api_url(path);
            // Reached only when api_url returned normally; without it a path that was wrongly
            // accepted would pass the loop in silence.
            ADD_FAILURE() << path;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), message) << path;
        }
    }
    EXPECT_THROW(CloudApiClient("http://api.example"), CloudConfigError);  // plain http to another host
}

TEST(CloudApiClient, SendsJsonWithTheProvidersTokenAndNeverTheCallersAuthorization) {
    FakeCloudApi api;
    // The provider's token carries spaces on both sides; the header checked below must hold it
    // trimmed, as "Bearer token-1".
    const CloudApiClient client(config_for(api.base_url()),
                                [] { return std::optional<std::string>(" token-1 "); });
    // The method is given in lower case and must go out as "POST". The caller's "authorization"
    // header is in lower case too, so it is dropped only if header names are compared without
    // regard to case; otherwise "Bearer stolen" could travel beside or instead of the provider's
    // token.
    const nlohmann::json answer = client.request(
        "post", "/v1/dialogs",
        {.json = nlohmann::ordered_json{{"id", "a5b1c3d4-0000-4000-8000-000000000001"}, {"title", "Звонок"}},
         .headers = {{"authorization", "Bearer stolen"}, {"X-Trace", "1"}}});
    EXPECT_EQ(answer["id"], "a5b1c3d4-0000-4000-8000-000000000001");
    const auto seen = api.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.authorization, "Bearer token-1");
    EXPECT_EQ(seen.content_type, "application/json");
    EXPECT_EQ(seen.user_agent, "Tindrel-Desktop");
    // The title is not ASCII, so this also checks that the text survives the way through JSON and
    // the HTTP body as UTF-8.
    EXPECT_EQ(nlohmann::json::parse(seen.body)["title"], "Звонок");
    // A request has one body: giving both json and content is a mistake of the caller and ends in
    // invalid_argument, not in a CloudApiError.
    EXPECT_THROW(
        client.request("POST", "/v1/dialogs", {.json = nlohmann::ordered_json::object(), .content = "x"}),
        std::invalid_argument);

    // A token that is blank after trimming counts as no token. The request still goes out, but
    // with no Authorization header at all rather than an empty "Bearer ".
    const CloudApiClient anonymous(config_for(api.base_url()),
                                   [] { return std::optional<std::string>("  "); });
    anonymous.request("GET", "/v1/me");
    EXPECT_EQ(api.requests().back().authorization, std::nullopt);
}

TEST(CloudApiClient, A401IsRetriedOnceWithATokenOtherThanTheOneSent) {
    FakeCloudApi api;
    std::atomic<int> refreshed{0};
    std::string current = "old";
    // Only "new" is accepted, so the first exchange with "old" gets the 401 that starts the
    // refresh.
    api.set_token_validator([&](const std::string& token) { return token == "new"; });
    // Both providers share `current`: the first reads it, the second replaces it. After the 401
    // the first provider still answers "old", the very token that was sent, so the client has to
    // call the refresh provider.
    const CloudApiClient client(
        config_for(api.base_url()), [&] { return std::optional<std::string>(current); },
        [&] {
            ++refreshed;
            current = "new";
            return std::optional<std::string>(current);
        });
    EXPECT_NO_THROW(client.request("GET", "/v1/me"));
    EXPECT_EQ(refreshed.load(), 1);
    // One exchange refused with "old" and one accepted with "new".
    EXPECT_EQ(api.count("me"), 2);

    // Another thread refreshed meanwhile: its token is taken and no second refresh happens.
    current = "old";
    // Counts the calls of the access-token provider. The first answer is "old", each later one
    // "new", which is what the client would see if the token had been replaced while its request
    // was under way.
    int asked = 0;
    const CloudApiClient reusing(
        config_for(api.base_url()), [&] { return std::optional<std::string>(asked++ == 0 ? "old" : "new"); },
        [&] {
            ++refreshed;
            return std::optional<std::string>("new");
        });
    EXPECT_NO_THROW(reusing.request("GET", "/v1/me"));
    // Still 1 from the first client: asked again after the 401, the access-token provider gave a
    // token other than the one sent, so the refresh provider was left alone.
    EXPECT_EQ(refreshed.load(), 1);

    // A second 401 is the answer: never a second retry.
    api.set_token_validator([](const std::string&) { return false; });
    // Earlier exchanges are dropped so that the count below covers this request alone.
    api.clear_requests();
    // `current` is "old" again, so the client refreshes and resends with "new"; the validator now
    // refuses that as well, and the second 401 reaches the caller.
    const CloudApiError error = api_error_of([&] { client.request("GET", "/v1/me"); });
    EXPECT_EQ(error.status_code(), 401);
    EXPECT_EQ(error.code(), "TOKEN_EXPIRED");
    EXPECT_EQ(api.count("me"), 2);
}

TEST(CloudApiClient, AFailingTokenProviderIsAnAuthenticationFailureWithStatus401) {
    FakeCloudApi api;
    api.set_token_validator([](const std::string& token) { return token == "valid"; });
    int sent = 0;
    // The access-token provider gives the same refused token each time, so the client turns to the
    // refresh provider, which throws.
    const CloudApiClient rejected(
        config_for(api.base_url()), [] { return std::optional<std::string>("expired"); },
        [&]() -> std::optional<std::string> {
            ++sent;
            throw AuthError("AUTH_INVALID_GRANT", "The grant is not valid");
        });
    CloudApiError error = api_error_of([&] { rejected.request("GET", "/v1/me"); });
    // The code and message of an AuthError are carried over unchanged, while the status is set to
    // 401 so that callers can treat it like any other authentication failure.
    EXPECT_EQ(error.code(), "AUTH_INVALID_GRANT");
    EXPECT_EQ(error.message(), "The grant is not valid");
    EXPECT_EQ(error.status_code(), 401);
    EXPECT_EQ(api.count("me"), 1);  // no retry

    // An exception that is no AuthError gets a fixed code and message. Its own text, here "keyring
    // exploded", must not reach the caller.
    const CloudApiClient broken(config_for(api.base_url()), []() -> std::optional<std::string> {
        throw std::runtime_error("keyring exploded");
    });
    error = api_error_of([&] { broken.request("GET", "/v1/me"); });
    EXPECT_EQ(error.code(), "AUTHENTICATION_REQUIRED");
    EXPECT_EQ(error.message(), "Cloud authentication is unavailable");
    EXPECT_EQ(error.status_code(), 401);
    // This AuthError is built with true as its last argument, and the CloudApiError made from it
    // must be retryable: a passing network fault during authentication is not a lost sign-in.
    const CloudApiClient network(config_for(api.base_url()), []() -> std::optional<std::string> {
        throw AuthError("AUTH_NETWORK_ERROR", "The authentication service is unavailable", true);
    });
    EXPECT_TRUE(api_error_of([&] { network.request("GET", "/v1/me"); }).retryable());
}

TEST(CloudApiClient, ErrorAnswersBecomeStableCodesWithARetryHint) {
    FakeCloudApi api;
    const CloudApiClient client(config_for(api.base_url()));
    // One faulty answer and the whole error expected from it. The details are compared as a
    // complete object, so an extra key fails the test as much as a missing one.
    struct Case {
        FakeCloudFault fault;
        const char* code;
        const char* message;
        bool retryable;
        nlohmann::json details;
    };
    // The cases follow the fallbacks. Code and message are trimmed, and an empty code or a message
    // that is no string gives the generic text with the status. A request_id beside the code moves
    // into the details unless they already hold one, so "inner" wins over "outer"; details that
    // are a list are dropped. 502 and 429 are retryable by status, but a quota or entitlement code
    // makes even 503 and 500 final. That test ignores case, while the reported code keeps its
    // spelling, as "entitlement_required" shows.
    const Case cases[] = {
        {{.status = 503,
          .body =
              R"({"code":"  MONTHLY_AUDIO_QUOTA_EXCEEDED ","message":" Limit reached ","request_id":"req-7"})"},
         "MONTHLY_AUDIO_QUOTA_EXCEEDED",
         "Limit reached",
         false,
         {{"request_id", "req-7"}}},
        {{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
         "CLOUD_API_ERROR",
         "Cloud request failed with HTTP 502",
         true,
         nlohmann::json::object()},
        {{.status = 429,
          .body =
              R"({"code":"SLOW_DOWN","details":{"retry_after":3,"request_id":"inner"},"request_id":"outer"})"},
         "SLOW_DOWN",
         "Cloud request failed with HTTP 429",
         true,
         {{"retry_after", 3}, {"request_id", "inner"}}},
        {{.status = 400, .body = R"({"code":"","message":5,"details":[1]})"},
         "CLOUD_API_ERROR",
         "Cloud request failed with HTTP 400",
         false,
         nlohmann::json::object()},
        {{.status = 402, .body = R"({"code":"INSUFFICIENT_TOKENS"})"},
         "INSUFFICIENT_TOKENS",
         "Cloud request failed with HTTP 402",
         false,
         nlohmann::json::object()},
        {{.status = 500, .body = R"({"code":"entitlement_required"})"},
         "entitlement_required",
         "Cloud request failed with HTTP 500",
         false,
         nlohmann::json::object()},
    };
    for (const Case& test : cases) {
        // The same client serves every case, so an error must leave nothing behind that changes
        // the next answer.
        api.set_fault("me", test.fault);
        const CloudApiError error = api_error_of([&] { client.request("GET", "/v1/me"); });
        EXPECT_EQ(error.code(), test.code) << test.fault.body;
        EXPECT_EQ(error.message(), test.message) << test.fault.body;
        EXPECT_EQ(error.status_code(), test.fault.status);
        EXPECT_EQ(error.retryable(), test.retryable) << test.fault.body;
        EXPECT_EQ(error.details(), test.details) << test.fault.body;
    }
}

TEST(CloudApiClient, SuccessfulAnswersMustBeAJsonObjectOrListWithinTheirBound) {
    FakeCloudApi api;
    const CloudApiClient client(config_for(api.base_url()));
    // An empty body and a 204 both become an empty object, so callers can look up keys without
    // first asking whether there was a body.
    api.set_fault("me", {.status = 200, .body = ""});
    EXPECT_EQ(client.request("GET", "/v1/me"), nlohmann::json::object());
    api.set_fault("me", {.status = 204});
    EXPECT_EQ(client.request("GET", "/v1/me"), nlohmann::json::object());
    api.set_fault("me", {.status = 200, .body = "[1,2]"});
    EXPECT_EQ(client.request("GET", "/v1/me"), nlohmann::json::parse("[1,2]"));
    // null and "text" are valid JSON but neither object nor list, hence their own message. The
    // rest count as invalid JSON: a truncated object, 1000 nested lists that are balanced but too
    // deep, bytes that are not UTF-8, and a well-formed object of more than 17 MiB that exceeds
    // the size bound. The bodies are std::string because some are built at run time.
    const std::pair<std::string, const char*> broken[] = {
        {"null", "The cloud service returned an unsupported response"},
        {"\"text\"", "The cloud service returned an unsupported response"},
        {"{\"a\":", "The cloud service returned invalid JSON"},
        {std::string(1000, '[') + std::string(1000, ']'), "The cloud service returned invalid JSON"},
        {"{\"a\":\"\xff\xfe\"}", "The cloud service returned invalid JSON"},
        {"{\"pad\":\"" + std::string(17 * 1024 * 1024, 'x') + "\"}",
         "The cloud service returned invalid JSON"},
    };
    for (const auto& [body, message] : broken) {
        api.set_fault("me", {.status = 200, .body = body});
        const CloudApiError error = api_error_of([&] { client.request("GET", "/v1/me"); });
        // Only the first 40 bytes label a failure; the largest body would otherwise flood the test
        // output.
        EXPECT_EQ(error.code(), "INVALID_CLOUD_RESPONSE") << body.substr(0, 40);
        EXPECT_EQ(error.message(), message) << body.substr(0, 40);
        // The error keeps the status of the exchange: the service did answer 200, only the body
        // was unusable. Asking again is not suggested.
        EXPECT_EQ(error.status_code(), 200);
        EXPECT_FALSE(error.retryable());
    }
}

TEST(CloudApiClient, ARedirectIsNeverFollowedAndNeverASuccess) {
    FakeCloudApi api;
    // A second service stands at the redirect's target. Its request list shows whether the client
    // went there, and so whether the token left the configured origin.
    FakeCloudApi elsewhere;
    const CloudApiClient client(config_for(api.base_url()),
                                [] { return std::optional<std::string>("secret-token"); });
    api.set_fault("me", {.count = -1, .redirect_to = elsewhere.base_url() + "/v1/me"});
    const CloudApiError error = api_error_of([&] { client.request("GET", "/v1/me"); });
    // The 302 itself is reported as the failure, with the generic code, and it is not retryable.
    EXPECT_EQ(error.status_code(), 302);
    EXPECT_EQ(error.code(), "CLOUD_API_ERROR");
    EXPECT_FALSE(error.retryable());
    EXPECT_TRUE(elsewhere.requests().empty());

    // An upload redirected elsewhere is no stored audio either.
    api.set_fault("upload", {.count = -1, .redirect_to = elsewhere.base_url() + "/upload"});
    const CloudApiError upload = api_error_of([&] {
        // The upload goes straight to a given URL instead of through api_url, so the rule against
        // redirects has to be checked for this route separately. Plain http passes here because
        // the host is a loopback address.
        client.upload(api.upload_base_url() + "/upload/4a1767ea-2898-56f3-a58f-4bcb51140899", "RIFF");
    });
    EXPECT_EQ(upload.code(), "CLOUD_UPLOAD_FAILED");
    EXPECT_EQ(upload.status_code(), 302);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(CloudApiClient, UploadsKeepTheQueryAndSendOnlyThePrescribedHeadersNeverTheToken) {
    FakeCloudApi api;
    // The body is compared at the end, so the service has to keep what it receives.
    api.keep_upload_bodies(true);
    const CloudApiClient client(config_for(api.base_url()),
                                [] { return std::optional<std::string>("secret-token"); });
    // The upload URL and the headers that go with it come from the prepare answer, as in real use;
    // this request does carry the token, the upload after it must not.
    const nlohmann::json prepared = client.request(
        "POST", "/v1/transcription/sessions/0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10/chunks:prepare",
        {.json = nlohmann::ordered_json{{"id", "4a1767ea-2898-56f3-a58f-4bcb51140899"}, {"sequence_no", 0}}});
    HeaderList headers;
    for (const auto& [name, value] : prepared["headers"].items())
        headers.emplace_back(name, value.get<std::string>());
    // Four headers the client must not pass on are mixed in with the prescribed ones.
    // Authorization would leak a token to the storage, Host would name another server, and
    // Content-Length 1 or a chunked encoding would contradict the real body of 50004 bytes.
    headers.emplace_back("Authorization", "Bearer leaked");
    headers.emplace_back("Host", "evil.example");
    headers.emplace_back("Content-Length", "1");
    headers.emplace_back("Transfer-Encoding", "chunked");
    const std::string bytes = "RIFF" + std::string(50000, 'a');
    // The spaces around the URL are trimmed, but the query has to arrive as given, or the
    // signature in it would no longer match.
    client.upload(" " + prepared["upload_url"].get<std::string>() + " ", bytes, headers);
    const auto uploads = api.uploads();
    // ASSERT instead of EXPECT, because the lines below index the first upload and must not run on
    // an empty list.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].signature_valid);
    EXPECT_TRUE(uploads[0].headers_valid);
    EXPECT_FALSE(uploads[0].had_authorization);
    // API requests name themselves in User-Agent, but an upload sends only what was prescribed, so
    // even that header is absent.
    EXPECT_FALSE(uploads[0].had_user_agent);
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both 50 KB bodies.
    EXPECT_TRUE(uploads[0].body == bytes);

    // A wrong signature is the storage's refusal.
    const CloudApiError refused = api_error_of([&] {
        client.upload(api.upload_base_url() + "/upload/4a1767ea-2898-56f3-a58f-4bcb51140899?X-Signature=0",
                      "RIFF", headers);
    });
    // The storage's own code is passed on; the generic CLOUD_UPLOAD_FAILED seen for the redirect
    // stands in only when the answer names none.
    EXPECT_EQ(refused.code(), "SIGNATURE_DOES_NOT_MATCH");
    EXPECT_EQ(refused.status_code(), 403);
}

TEST(CloudApiClient, AnUploadUrlIsCheckedBeforeAnythingConnects) {
    // Every one of these is refused as an argument, before any connection is tried.
    const CloudApiClient client("http://127.0.0.1:8000");
    // Plain http to a remote host gets the message about HTTPS. Another scheme, credentials before
    // the host, a fragment, a relative path and an empty string are all simply invalid.
    const std::pair<const char*, const char*> refused[] = {
        {"http://storage.example/upload?sig=1", "The upload URL must use HTTPS"},
        {"ftp://storage.example/upload", "The upload URL is invalid"},
        {"https://user:pw@storage.example/upload", "The upload URL is invalid"},
        {"https://storage.example/upload#part", "The upload URL is invalid"},
        {"/upload", "The upload URL is invalid"},
        {"", "The upload URL is invalid"},
    };
    for (const auto& [url, message] : refused) {
        try {
            client.upload(url, "RIFF");
            ADD_FAILURE() << url;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), message) << url;
        }
    }
    // With true as second argument plain http to a remote host is allowed, and the URL comes back
    // with its query untouched.
    EXPECT_EQ(validated_upload_url("http://storage.example/u?a=1", true), "http://storage.example/u?a=1");
}

TEST(CloudApiClient, TransportFailuresAreRetryableAndNamedByKindNotByUrl) {
    // A loopback port on which nothing listens, so the connection itself is refused and no HTTP
    // answer can arrive.
    const auto closed_port = tindrel::testing::bind_loopback_port().second;
    const CloudApiClient refused(config_for("http://127.0.0.1:" + std::to_string(closed_port), 1.0));
    CloudApiError error = api_error_of([&] { refused.request("GET", "/v1/me"); });
    EXPECT_EQ(error.code(), "CLOUD_NETWORK_ERROR");
    EXPECT_EQ(error.message(), "The cloud service is unavailable");
    EXPECT_TRUE(error.retryable());
    // No answer means no status. Callers must therefore be ready for an error without one.
    EXPECT_EQ(error.status_code(), std::nullopt);
    // The extra parentheses are needed: without them the preprocessor would split the braces at
    // the comma and see too many macro arguments. The details hold the kind of failure and nothing
    // else, no host and no URL.
    EXPECT_EQ(error.details(), (nlohmann::json{{"error_class", "connect"}}));
    // An upload URL carries its signature in the query, so anyone holding the text could use it.
    // The details must not repeat it.
    error = api_error_of([&] {
        refused.upload("http://127.0.0.1:" + std::to_string(closed_port) + "/u?X-Signature=abc", "RIFF");
    });
    EXPECT_EQ(error.code(), "CLOUD_UPLOAD_NETWORK_ERROR");
    EXPECT_EQ(error.message(), "The audio upload service is unavailable");
    EXPECT_EQ(error.details().dump().find("X-Signature"), std::string::npos);

    // A peer that accepts and never answers ends with the time-out.
    FakeCloudApi api;
    api.set_fault("me", {.count = -1, .stall = true});
    const CloudApiClient patient(config_for(api.base_url(), 1.0));
    const auto started = std::chrono::steady_clock::now();
    error = api_error_of([&] { patient.request("GET", "/v1/me"); });
    EXPECT_EQ(error.code(), "CLOUD_NETWORK_ERROR");
    EXPECT_EQ(error.details(), (nlohmann::json{{"error_class", "timeout"}}));
    // The time-out is one second; the wide limit leaves room for a slow machine and still proves
    // that the request ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    api.release_stalls();
}

TEST(CloudApiClient, CloseAbortsARequestInFlightAndRefusesLaterOnes) {
    FakeCloudApi api;
    api.set_fault("summary", {.count = -1, .stall = true});
    // Both time-outs, 60 seconds here and 180 for the request, lie far above the two seconds
    // allowed below, so only close() can explain a quick end. The client is not const because
    // close() changes it.
    CloudApiClient client(config_for(api.base_url(), 60.0));
    // The launch policy matters: a deferred task would not start before get(), and the loop that
    // waits for the request to arrive would never finish.
    auto waiting = std::async(std::launch::async, [&] {
        return api_error_of([&] {
            client.request("POST", "/v1/dialogs/0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10/summary-jobs",
                           {.timeout_seconds = 180.0});
        });
    });
    while (api.count("summary") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The service has counted the request by now, so the close hits an exchange in flight and not
    // one still to be sent.
    const auto closed_at = std::chrono::steady_clock::now();
    client.close();
    EXPECT_EQ(waiting.get().code(), "CLOUD_CLIENT_CLOSED");
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(2));
    // A closed client stays closed: a new request fails with the same code as the aborted one.
    EXPECT_EQ(api_error_of([&] { client.request("GET", "/v1/me"); }).code(), "CLOUD_CLIENT_CLOSED");
    api.release_stalls();
}

// A close that lands while a request is made: no provider is asked again and nothing more is sent.
TEST(CloudApiClient, AfterACloseDuringAnExchangeNoProviderIsCalledAndNothingIsResent) {
    FakeCloudApi api;
    // "stale" is refused, so without the close the client would refresh and send again with
    // "fresh"; the counters below would show it.
    api.set_token_validator([](const std::string& token) { return token == "fresh"; });
    // Declared before the client is built because the provider calls close() on the very client
    // that is asking it. The lambda refers to the pointer, which is set by the time a request
    // runs.
    std::unique_ptr<CloudApiClient> client;
    std::atomic<int> asked{0};
    std::atomic<int> refreshed{0};
    std::atomic<int> closing_at{0};  // the access-token call at which the close lands
    // At the second call the first exchange has had its 401; at the first nothing was sent yet.
    for (const int at : {2, 1}) {
        SCOPED_TRACE(at);
        client = std::make_unique<CloudApiClient>(
            config_for(api.base_url()),
            [&] {
                // The close comes from inside the provider, on the requesting thread, which fixes
                // the moment exactly without a second thread or any waiting.
                if (++asked == closing_at.load()) client->close();
                return std::optional<std::string>("stale");
            },
            [&] {
                ++refreshed;
                return std::optional<std::string>("fresh");
            });
        // Reset after the client is built and right before the request, so the counters cover this
        // round only.
        asked = 0;
        refreshed = 0;
        closing_at = at;
        api.clear_requests();
        EXPECT_EQ(api_error_of([&] { client->request("GET", "/v1/me"); }).code(), "CLOUD_CLIENT_CLOSED");
        EXPECT_EQ(asked.load(), at);
        EXPECT_EQ(refreshed.load(), 0);
        // With at = 2 one exchange went out and got its 401 before the close, so the count is 1;
        // with at = 1 the close came before anything was sent, so it is 0.
        EXPECT_EQ(api.count("me"), at - 1);
    }
}

TEST(CloudApiClient, OneClientServesFourThreadsAtOnce) {
    FakeCloudApi api;
    const CloudApiClient client(config_for(api.base_url()), [] { return std::optional<std::string>("t"); });
    std::vector<std::future<int>> threads;
    for (int t = 0; t < 4; ++t) {
        // The task uses the shared client by reference. That holds because futures from std::async
        // wait for their task when destroyed, and the vector is destroyed before the client.
        threads.push_back(std::async(std::launch::async, [&] {
            int ok = 0;
            // Each answer is checked for its content, so a mixed-up or empty answer lowers the
            // sum: four threads with 25 good answers each give 100.
            for (int i = 0; i < 25; ++i) ok += client.request("GET", "/v1/me").contains("claims") ? 1 : 0;
            return ok;
        }));
    }
    int total = 0;
    // get() also rethrows what a task threw, so an error in a worker thread fails the test here.
    for (auto& thread : threads) total += thread.get();
    EXPECT_EQ(total, 100);
}

TEST(CloudApiClient, RetryHintsFollowTheStatusExceptForUsageLimits) {
    // 408, 425, 429 and the range from 500 to 599 are worth another try; an unrelated code such as
    // "X" does not change that.
    EXPECT_TRUE(retryable_status(408, "X"));
    EXPECT_TRUE(retryable_status(425, ""));
    EXPECT_TRUE(retryable_status(429, ""));
    EXPECT_TRUE(retryable_status(500, ""));
    EXPECT_TRUE(retryable_status(599, ""));
    EXPECT_FALSE(retryable_status(400, ""));
    EXPECT_FALSE(retryable_status(404, ""));
    // Without a status this function gives no hint. Transport failures, which have none, are
    // nevertheless reported as retryable, so their flag does not follow from this rule.
    EXPECT_FALSE(retryable_status(std::nullopt, ""));
    // The code overrides the status: waiting a moment does not restore a used-up allowance.
    // "quota" may stand anywhere in the code, and neither spaces nor case matter.
    EXPECT_FALSE(retryable_status(503, " daily_quota_hit "));
    EXPECT_FALSE(retryable_status(503, "insufficient_tokens"));
    EXPECT_FALSE(retryable_status(429, "ENTITLEMENT_REQUIRED"));
}

}  // namespace
}  // namespace tindrel::cloud
