// The value rules of cloud processing: timestamps, ids, titles, tolerant readers and the checks
// of answer shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "cloud/cloud_failure.h"
#include "cloud/cloud_values.h"
#include "support/scoped_env.h"

namespace tindrel::cloud {
namespace {

// Runs the call and returns the message of the processing error it throws, checking the shared
// code on the way. Other exception types are not caught and fail the test.
std::string response_error(const std::function<void()>& call) {
    try {
        call();
    } catch (const CloudProcessingError& error) {
        EXPECT_EQ(error.code(), "INVALID_CLOUD_RESPONSE");
        return error.message();
    }
    // Returned when nothing was thrown, so a missing refusal shows up as a mismatch with the
    // expected message.
    return "accepted";
}

TEST(CloudValues, TimestampsAreUtcTextsWithFractionsOnlyWhenThereAreAny) {
    // A fraction is written with six digits, and a whole second has none at all.
    EXPECT_EQ(epoch_iso(1714564800.5), "2024-05-01T12:00:00.500000Z");
    EXPECT_EQ(epoch_iso(1714564800.0), "2024-05-01T12:00:00Z");
    // The offset is applied and not just dropped: 12:00 at +02:00 is 10:00 UTC.
    EXPECT_EQ(iso_timestamp(nlohmann::json("2024-05-01T12:00:00+02:00")), "2024-05-01T10:00:00Z");
    EXPECT_EQ(iso_timestamp_text(" 2024-05-01T10:00:00.250Z "), "2024-05-01T10:00:00.250000Z");
    // A number and a null fail on their type, the last text on its missing offset: without one the
    // instant would be ambiguous.
    const std::pair<nlohmann::json, const char*> refused[] = {
        {nlohmann::json(5), "Timestamp must be a string"},
        {nlohmann::json(nullptr), "Timestamp must be a string"},
        {nlohmann::json("2024-05-01T12:00:00"), "Timestamp must include a UTC offset"},
    };
    for (const auto& [value, message] : refused) {
        try {
            iso_timestamp(value);
            ADD_FAILURE() << value;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
    EXPECT_THROW(iso_timestamp(nlohmann::json("tomorrow")), std::invalid_argument);
    // NaN names no instant, so it must be refused before any conversion to a calendar date.
    EXPECT_THROW(epoch_iso(NAN), std::invalid_argument);
    EXPECT_TRUE(datetime_iso(std::nullopt).ends_with("Z"));
}

TEST(CloudValues, ServiceTimestampsReadNumbersAndTextsAndFallBackOtherwise) {
    {
        // POSIX writes the sign the other way round: minus means east of Greenwich, so local 12:00
        // is 10:00 UTC.
        const tindrel::testing::ScopedEnv zone("TZ", "UTC-02:00");  // the computer's zone: two hours east
        // The C library keeps the zone it read earlier; without this call the local-time case
        // below could still use the old one.
        tzset();
        EXPECT_EQ(timestamp(nlohmann::json(12.5), 0.0), 12.5);
        // Ten o'clock UTC and the local noon of the next case are the same instant, hence the same
        // number twice.
        EXPECT_EQ(timestamp(nlohmann::json("2024-05-01T10:00:00Z"), 0.0), 1714557600.0);
        EXPECT_EQ(timestamp(nlohmann::json("2024-05-01T12:00:00"), 0.0), 1714557600.0);  // local time
        // None of these throws. The plain reader gives back the caller's fallback, here 7.0, and
        // the optional one gives no value; a boolean does not count as the number 1.
        for (const nlohmann::json& unusable :
             {nlohmann::json(nullptr), nlohmann::json("noon"), nlohmann::json(true), nlohmann::json::array(),
              nlohmann::json(nlohmann::json::object())}) {
            EXPECT_EQ(timestamp(unusable, 7.0), 7.0) << unusable;
            EXPECT_EQ(optional_timestamp(unusable), std::nullopt) << unusable;
        }
        EXPECT_EQ(optional_timestamp(nlohmann::json(3)), 3.0);
    }
    // The override of TZ ended with the block, so the zone is read again; otherwise later tests in
    // this process would keep the two-hour shift.
    tzset();
}

TEST(CloudValues, IdsTitlesAndNumbersFollowTheirRules) {
    // Braces and capitals are accepted on input, and the result is the bare lower-case form, so
    // ids can be compared as text.
    EXPECT_EQ(uuid_string(nlohmann::json("{0B8C3C52-7E3F-4C8A-9A51-3D2F9D3C7A10}"), "cloud dialog ID"),
              "0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10");
    EXPECT_EQ(response_error([] { uuid_string(nlohmann::json("nope"), "cloud dialog ID"); }),
              "Cloud response contains an invalid cloud dialog ID");
    // A value of the wrong type gets the same message as a malformed text; only the label passed
    // by the caller differs.
    EXPECT_EQ(response_error([] { uuid_string(nlohmann::json(5), "summary ID"); }),
              "Cloud response contains an invalid summary ID");
    EXPECT_EQ(optional_uuid_string(nlohmann::json(nullptr), "summary ID"), std::nullopt);

    EXPECT_EQ(local_dialog_id(1), 1);
    // Local ids start at 1. A bad one is the caller's mistake, so it is an invalid_argument and
    // not a cloud response error.
    EXPECT_THROW(local_dialog_id(0), std::invalid_argument);
    EXPECT_THROW(local_dialog_id(-3), std::invalid_argument);
    EXPECT_EQ(dialog_title("  Звонок  ", 7), "Звонок");
    // A title that is blank after trimming is replaced by one made from the local id.
    EXPECT_EQ(dialog_title("   ", 7), "Dialog 7");
    EXPECT_EQ(dialog_title(std::string(600, 'x'), 7), std::string(500, 'x'));
    // The limit of 500 counts characters, not bytes. The input has 501 characters in 503 bytes; a
    // cut at byte 500 would split the first two-byte letter and leave broken UTF-8.
    EXPECT_EQ(dialog_title(std::string(499, 'x') + "ыы", 7), std::string(499, 'x') + "ы");

    // Fractions of real numbers are cut off, so 3.9 gives 3, while the text "3.5" is not an
    // integer text and gives the fallback 99. So do negatives, booleans and 1e300, which does not
    // fit in 64 bits.
    const std::pair<nlohmann::json, std::int64_t> integers[] = {
        {nlohmann::json(3), 3},     {nlohmann::json(3.9), 3},    {nlohmann::json(" 12 "), 12},
        {nlohmann::json(-1), 99},   {nlohmann::json("abc"), 99}, {nlohmann::json(nullptr), 99},
        {nlohmann::json(true), 99}, {nlohmann::json("3.5"), 99}, {nlohmann::json(1e300), 99},
    };
    for (const auto& [value, expected] : integers) EXPECT_EQ(nonnegative_int(value, 99), expected) << value;

    EXPECT_EQ(bounded_seconds(std::nullopt, 1.0, 0.0, 60.0), 1.0);
    // The upper limit itself is allowed.
    EXPECT_EQ(bounded_seconds(60.0, 1.0, 0.0, 60.0), 60.0);
    EXPECT_EQ(bounded_seconds(61.0, 1.0, 0.0, 60.0), 1.0);  // never clamped
    EXPECT_EQ(bounded_seconds(-0.1, 1.0, 0.0, 60.0), 1.0);
    // NaN compares false with both limits, so a range check has to be written so that it still
    // ends at the default.
    EXPECT_EQ(bounded_seconds(NAN, 1.0, 0.0, 60.0), 1.0);

    EXPECT_EQ(optional_string(nlohmann::json(" ru ")), "ru");
    EXPECT_EQ(optional_string(nlohmann::json("  ")), std::nullopt);
    EXPECT_EQ(optional_string(nlohmann::json(nullptr)), std::nullopt);
    // A number is turned into its text, while blank text and null both count as absent.
    EXPECT_EQ(optional_string(nlohmann::json(5)), "5");
    EXPECT_EQ(optional_probability(nlohmann::json(0)), 0.0);
    EXPECT_EQ(optional_probability(nlohmann::json(0.75)), 0.75);
    EXPECT_EQ(optional_probability(nlohmann::json("0.5")), 0.5);
    // Values outside 0 to 1 are dropped rather than clamped, and the text "NaN" is refused
    // although number parsers commonly accept it.
    for (const nlohmann::json& bad : {nlohmann::json(1.2), nlohmann::json(-0.1), nlohmann::json("x"),
                                      nlohmann::json(true), nlohmann::json(nullptr), nlohmann::json("NaN")}) {
        EXPECT_EQ(optional_probability(bad), std::nullopt) << bad;
    }
}

TEST(CloudValues, AnswerShapesAreCheckedWithTheOperationInTheMessage) {
    EXPECT_EQ(response_error([] { response_object(nlohmann::json::array(), "create cloud dialog"); }),
              "Cloud response for create cloud dialog is not an object");
    // One answer with a good object, a blank text, a padded text and a number, so each reader
    // below meets both a fitting and an unfitting field.
    const nlohmann::json answer = {
        {"chunk", {{"id", "x"}}}, {"upload_url", "  "}, {"text", " kept "}, {"n", 5}};
    EXPECT_EQ(object_field(answer, "chunk", "prepare audio chunk")["id"], "x");
    EXPECT_EQ(response_error([&] { object_field(answer, "n", "prepare audio chunk"); }),
              "Cloud response for prepare audio chunk has no valid n");
    // Blank text counts as missing, with the same message as a field that is not there.
    EXPECT_EQ(response_error([&] { string_field(answer, "upload_url", "prepare audio chunk"); }),
              "Cloud response for prepare audio chunk has no valid upload_url");
    EXPECT_EQ(response_error([&] { string_field(answer, "missing", "create cloud summary"); }),
              "Cloud response for create cloud summary has no valid missing");
    // Spaces only matter for the blank check; the value itself comes back untrimmed.
    EXPECT_EQ(string_field(answer, "text", "create cloud summary"), " kept ");

    const nlohmann::json null_value = nullptr;
    // A null pointer and a JSON null both mean that no headers were given, which is allowed and
    // yields an empty map.
    EXPECT_TRUE(string_mapping(nullptr, "upload headers").empty());
    EXPECT_TRUE(string_mapping(&null_value, "upload headers").empty());
    const nlohmann::json headers = {{"Content-Type", "audio/wav"}, {"X-Token", "t"}};
    EXPECT_EQ(string_mapping(&headers, "upload headers").size(), 2u);
    // A numeric value is refused, not converted to "5": each value must already be text.
    const nlohmann::json number = {{"Content-Length", 5}};
    EXPECT_EQ(response_error([&] { string_mapping(&number, "upload headers"); }),
              "Cloud response contains invalid upload headers");
    const nlohmann::json list = nlohmann::json::array({"a"});
    EXPECT_EQ(response_error([&] { string_mapping(&list, "upload headers"); }),
              "Cloud response contains invalid upload headers");
}

}  // namespace
}  // namespace tindrel::cloud
