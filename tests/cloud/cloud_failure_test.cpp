// Every cloud failure becomes one classified error with a fallback the window decides by.
#include <gtest/gtest.h>

#include "cloud/auth_records.h"
#include "cloud/cloud_api_client.h"
#include "cloud/cloud_failure.h"

namespace tindrel::cloud {
namespace {

// Pins down how an error code and an optional HTTP status become a failure kind, how a kind or the
// service's own details become a fallback, and how exceptions of different types end up as one
// CloudProcessingError. The first two tests call the classifying functions directly; the third
// checks their combined outcome through from_exception, and the last builds errors without a
// source exception. The tests share no state, so they can run in any order.
TEST(CloudFailure, TheFirstMatchingRuleDecidesAndWithinARowStatusOrCodeSuffices) {
    struct Case {
        const char* code;
        std::optional<int> status;
        CloudFailureKind kind;
    };
    using K = CloudFailureKind;
    // Rows that satisfy two rules fix the order of the rules: the same audio quota code is auth
    // with 403 but quota with 503, and "session_cancelled" stays cancelled despite its 500. "
    // token_expired " requires that codes are trimmed and compared without regard to case. The row
    // with neither code nor status fixes the default, invalid_request.
    const Case cases[] = {
        {"", 401, K::auth},
        {"", 403, K::auth},
        {"AUTH_NETWORK_ERROR", 401, K::auth},
        {"auth_anything", std::nullopt, K::auth},
        {" token_expired ", std::nullopt, K::auth},
        {"FORBIDDEN", 500, K::auth},
        {"AUTHENTICATION_REQUIRED", std::nullopt, K::auth},
        {"MONTHLY_AUDIO_QUOTA_EXCEEDED", 403, K::auth},  // rule 1 first
        {"", 402, K::quota},
        {"SOMETHING", 402, K::quota},
        {"MONTHLY_AUDIO_QUOTA_EXCEEDED", 503, K::quota},  // rule 2 before rule 4
        {"insufficient_credits", std::nullopt, K::quota},
        {"TOKENS_EXHAUSTED", std::nullopt, K::quota},
        {"CANCELLED", std::nullopt, K::cancelled},
        {"session_cancelled", 500, K::cancelled},
        {"", 408, K::unavailable},
        {"", 425, K::unavailable},
        {"", 429, K::unavailable},
        {"", 500, K::unavailable},
        {"", 599, K::unavailable},
        {"CLOUD_NETWORK_ERROR", std::nullopt, K::unavailable},
        {"INVALID_CLOUD_RESPONSE", 200, K::unavailable},
        {"no_healthy_provider", std::nullopt, K::unavailable},
        {"SUMMARY_PROVIDER_INVALID_RESPONSE", std::nullopt, K::unavailable},
        {"AUTHORIZATION_DENIED", std::nullopt, K::invalid_request},  // not "AUTH_"
        {"", 400, K::invalid_request},
        {"", 404, K::invalid_request},
        {"", std::nullopt, K::invalid_request},
        {"CLOUD_DIALOG_MAPPING_ERROR", std::nullopt, K::invalid_request},
    };
    for (const Case& test : cases) {
        // Comparing the texts instead of the enum values makes a failed row readable. The streamed
        // code and status tell which row it was, with 0 printed for an absent status.
        EXPECT_EQ(to_text(classify_cloud_failure(test.code, test.status)), to_text(test.kind))
            << test.code << " " << test.status.value_or(0);
    }
}

TEST(CloudFailure, EachKindHasItsDefaultFallbackUnlessTheServicePrescribesOne) {
    using A = CloudFallbackAction;
    EXPECT_EQ(default_fallback(CloudFailureKind::auth, false), A::authenticate);
    EXPECT_EQ(default_fallback(CloudFailureKind::quota, false), A::use_local);
    EXPECT_EQ(default_fallback(CloudFailureKind::cancelled, false), A::use_local);
    // The flag is tried both ways for unavailable: with true a remote retry is offered beside
    // local processing, with false only local processing is left. For invalid_request even true
    // must not produce a retry.
    EXPECT_EQ(default_fallback(CloudFailureKind::unavailable, true), A::retry_remote_or_use_local);
    EXPECT_EQ(default_fallback(CloudFailureKind::unavailable, false), A::use_local);
    EXPECT_EQ(default_fallback(CloudFailureKind::invalid_request, true), A::none);
    EXPECT_EQ(default_fallback(CloudFailureKind::local_state, false), A::none);
    // Several words stand for one action, and " USE_LOCAL " shows that padding and case are
    // ignored. An unknown word gives nullopt rather than an error, which leaves the kind's default
    // in force.
    const std::pair<const char*, std::optional<A>> named[] = {
        {"local", A::use_local},
        {" USE_LOCAL ", A::use_local},
        {"local_processing", A::use_local},
        {"LOGIN", A::authenticate},
        {"reauthenticate", A::authenticate},
        {"retry", A::retry_remote_or_use_local},
        {"retry_or_local", A::retry_remote_or_use_local},
        {"somewhere", std::nullopt},
    };
    for (const auto& [text, action] : named)
        EXPECT_EQ(fallback_from_details({{"fallback", text}}), action) << text;
    // The details come from the service, so a number under "fallback" or a missing key must give
    // nullopt and not raise a JSON type error.
    EXPECT_EQ(fallback_from_details({{"fallback", 3}}), std::nullopt);
    EXPECT_EQ(fallback_from_details(nlohmann::json::object()), std::nullopt);
}

TEST(CloudFailure, ErrorsOfTheClientsAreClassifiedWithTheirOwnFields) {
    // The code "SOMETHING" matches no rule, so 402 alone makes this quota. The details name no
    // fallback, so use_local comes from the default for the kind, while message, status and
    // details pass through unchanged.
    const CloudProcessingError quota = CloudProcessingError::from_exception(
        CloudApiError("SOMETHING", "Payment needed", 402, {{"request_id", "r1"}}, false));
    EXPECT_EQ(quota.kind(), CloudFailureKind::quota);
    EXPECT_EQ(quota.fallback(), CloudFallbackAction::use_local);
    EXPECT_EQ(quota.message(), "Payment needed");
    EXPECT_EQ(quota.status_code(), 402);
    EXPECT_EQ(quota.details(), (nlohmann::json{{"request_id", "r1"}}));

    // A retryable error whose code speaks of the network still counts as auth, so the user is
    // offered a sign-in instead of a plain retry.
    const CloudProcessingError auth = CloudProcessingError::from_exception(
        CloudApiError("AUTH_NETWORK_ERROR", "The authentication service is unavailable", 401, {}, true));
    EXPECT_EQ(auth.kind(), CloudFailureKind::auth);
    EXPECT_TRUE(auth.should_offer_authentication());

    // Without a status the code alone decides, and the retryable flag given here selects the
    // fallback that includes a remote retry.
    const CloudProcessingError network = CloudProcessingError::from_exception(
        CloudApiError("CLOUD_NETWORK_ERROR", "The cloud service is unavailable", std::nullopt, {}, true));
    EXPECT_EQ(network.fallback(), CloudFallbackAction::retry_remote_or_use_local);
    EXPECT_TRUE(network.retryable());

    const CloudProcessingError invalid = CloudProcessingError::from_exception(
        CloudApiError("INVALID_CLOUD_RESPONSE", "The cloud service returned invalid JSON", 200, {}, false));
    EXPECT_EQ(invalid.kind(), CloudFailureKind::unavailable);
    EXPECT_TRUE(invalid.retryable());  // forced for unavailable

    // An exception with no code of its own gets a generic one. That code matches no rule, hence
    // invalid_request without a fallback, but the text of what() survives as the message.
    const CloudProcessingError argument =
        CloudProcessingError::from_exception(std::invalid_argument("The upload URL is invalid"));
    EXPECT_EQ(argument.code(), "CLOUD_REQUEST_FAILED");
    EXPECT_EQ(argument.kind(), CloudFailureKind::invalid_request);
    EXPECT_EQ(argument.fallback(), CloudFallbackAction::none);
    EXPECT_EQ(argument.message(), "The upload URL is invalid");

    // Kind and fallback are separate: 402 keeps the kind at quota, whose default is use_local, yet
    // "LOGIN" in the details wins. Authentication is therefore offered although the kind is not
    // auth.
    const CloudProcessingError prescribed = CloudProcessingError::from_exception(
        CloudApiError("MONTHLY_AUDIO_QUOTA_EXCEEDED", "Limit", 402, {{"fallback", "LOGIN"}}, false));
    EXPECT_EQ(prescribed.kind(), CloudFailureKind::quota);
    EXPECT_TRUE(prescribed.should_offer_authentication());

    // Being an AuthError is not enough for the auth kind; its code goes through the same rules,
    // and "AUTHORIZATION_DENIED" does not begin with "AUTH_".
    const CloudProcessingError denied =
        CloudProcessingError::from_exception(AuthError("AUTHORIZATION_DENIED", "Authorization was denied"));
    EXPECT_EQ(denied.kind(), CloudFailureKind::invalid_request);
    const CloudProcessingError required =
        CloudProcessingError::from_exception(AuthError("AUTH_REQUIRED", "Требуется авторизация."));
    EXPECT_EQ(required.kind(), CloudFailureKind::auth);
    EXPECT_EQ(required.message(), "Требуется авторизация.");

    // Converting an error that is already classified must keep its code; "SOMETHING" would
    // otherwise be lost to the generic one.
    const CloudProcessingError same = CloudProcessingError::from_exception(quota);
    EXPECT_EQ(same.code(), "SOMETHING");
    // A thrown int does not derive from std::exception, so the conversion needs a branch for
    // values that carry no text at all.
    EXPECT_EQ(CloudProcessingError::from_exception(std::make_exception_ptr(42)).code(),
              "CLOUD_REQUEST_FAILED");
}

TEST(CloudFailure, EmptyFieldsTakeTheirDefaultsAndTheTwoConstructorsTheirKinds) {
    const CloudProcessingError plain(CloudFailureKind::invalid_request, "", "");
    EXPECT_EQ(plain.code(), "CLOUD_PROCESSING_ERROR");
    EXPECT_EQ(plain.message(), "Cloud processing failed");
    EXPECT_STREQ(plain.what(), "Cloud processing failed");
    // The caller passes only a message; code, kind and retryability are fixed by the helper, so
    // malformed answers look alike wherever they are found.
    const CloudProcessingError response = invalid_response("Cloud response for x is not an object");
    EXPECT_EQ(response.code(), "INVALID_CLOUD_RESPONSE");
    EXPECT_EQ(response.kind(), CloudFailureKind::unavailable);
    EXPECT_TRUE(response.retryable());
    // The kind cannot be derived from the code here: the table in the first test classifies this
    // same code as invalid_request. The helper has to set local_state itself, and it stores its
    // second argument in the details as "error_class".
    const CloudProcessingError mapping =
        mapping_error("The cloud dialog mapping file cannot be read", "invalid_json");
    EXPECT_EQ(mapping.code(), "CLOUD_DIALOG_MAPPING_ERROR");
    EXPECT_EQ(mapping.kind(), CloudFailureKind::local_state);
    EXPECT_EQ(mapping.fallback(), CloudFallbackAction::none);
    EXPECT_EQ(mapping.details(), (nlohmann::json{{"error_class", "invalid_json"}}));
}

}  // namespace
}  // namespace tindrel::cloud
