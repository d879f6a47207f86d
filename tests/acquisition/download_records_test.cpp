/*
 * Checks the request, progress and probe records of a model download, and the small rules that go
 * with them, without any network or disk. A request is brought into canonical form by
 * normalized(), which returns a new record and leaves its source as it was; the tests feed it one
 * changed field at a time and compare the outcome. The remaining tests cover values computed from
 * a record or a name: the single-file rule, percent, probe speed, concurrency and cancellation.
 * The endpoint test is the one that touches shared state, the process environment, and it does so
 * through scoped variables.
 */
#include "acquisition/download_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/scoped_env.h"

namespace tindrel::acquisition {
namespace {

// A request that is already canonical in destination and endpoint, so that a difference after
// normalized() comes from the field a test has changed.
ModelDownloadRequest plain_request() {
    ModelDownloadRequest request;
    request.job_id = "job-1";
    request.model_kind = "stt:small";
    request.repo_id = "owner/model";
    request.destination = "/data/models/small";
    request.endpoint = "http://127.0.0.1:9";
    return request;
}

// Unknown values fall back to a default instead of raising an error, and case matters: "PROXY"
// becomes "auto". A hint of "auto" is the same as no hint, and a size of zero or less is the same
// as an unknown size. Paths are tidied as text: "/data//models/./small/" becomes
// "/data/models/small", "models//tiny/." stays relative as "models/tiny", and "/" keeps its only
// slash.
TEST(ModelDownloadRequestNormalized, PutsEveryFieldInItsCanonicalForm) {
    const struct {
        const char* name;
        // Changes a fresh plain_request(), so cases do not affect one another; `check` then sees
        // only the normalised copy.
        std::function<void(ModelDownloadRequest&)> change;
        std::function<void(const ModelDownloadRequest&)> check;
    } cases[] = {
        {"unknown route policy", [](auto& r) { r.route_policy = "PROXY"; },
         [](const auto& n) { EXPECT_EQ(n.route_policy, "auto"); }},
        {"empty route policy", [](auto& r) { r.route_policy = ""; },
         [](const auto& n) { EXPECT_EQ(n.route_policy, "auto"); }},
        {"known route policy", [](auto& r) { r.route_policy = "direct"; },
         [](const auto& n) { EXPECT_EQ(n.route_policy, "direct"); }},
        {"unknown profile", [](auto& r) { r.profile = "turbo"; },
         [](const auto& n) { EXPECT_EQ(n.profile, "maximum"); }},
        {"known profile", [](auto& r) { r.profile = "stable"; },
         [](const auto& n) { EXPECT_EQ(n.profile, "stable"); }},
        {"route hint auto", [](auto& r) { r.route_hint = "auto"; },
         [](const auto& n) { EXPECT_FALSE(n.route_hint.has_value()); }},
        {"route hint proxy", [](auto& r) { r.route_hint = "proxy"; },
         [](const auto& n) { EXPECT_EQ(n.route_hint, "proxy"); }},
        {"zero size", [](auto& r) { r.expected_size_bytes = 0; },
         [](const auto& n) { EXPECT_FALSE(n.expected_size_bytes.has_value()); }},
        {"negative size", [](auto& r) { r.expected_size_bytes = -7; },
         [](const auto& n) { EXPECT_FALSE(n.expected_size_bytes.has_value()); }},
        {"positive size", [](auto& r) { r.expected_size_bytes = 4096; },
         [](const auto& n) { EXPECT_EQ(n.expected_size_bytes, 4096); }},
        {"redundant separators and dot components", [](auto& r) { r.destination = "/data//models/./small/"; },
         [](const auto& n) { EXPECT_EQ(n.destination, "/data/models/small"); }},
        {"relative destination", [](auto& r) { r.destination = "models//tiny/."; },
         [](const auto& n) { EXPECT_EQ(n.destination, "models/tiny"); }},
        {"root destination", [](auto& r) { r.destination = "/"; },
         [](const auto& n) { EXPECT_EQ(n.destination, "/"); }},
        {"trailing slashes of the endpoint", [](auto& r) { r.endpoint = "http://127.0.0.1:9///"; },
         [](const auto& n) { EXPECT_EQ(n.endpoint, "http://127.0.0.1:9"); }},
        {"no candidates", [](auto& r) { r.repo_candidates.clear(); },
         [](const auto& n) { EXPECT_EQ(n.repo_candidates, std::vector<std::string>{"owner/model"}); }},
        {"candidates given", [](auto& r) { r.repo_candidates = {"b/x", "a/y"}; },
         [](const auto& n) { EXPECT_EQ(n.repo_candidates, (std::vector<std::string>{"b/x", "a/y"})); }},
        {"job id kept", [](auto&) {}, [](const auto& n) { EXPECT_EQ(n.job_id, "job-1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDownloadRequest request = plain_request();
        c.change(request);
        const ModelDownloadRequest normal = request.normalized();
        c.check(normal);
        // Normalising twice changes nothing more.
        const ModelDownloadRequest again = normal.normalized();
        EXPECT_EQ(again.route_policy, normal.route_policy);
        EXPECT_EQ(again.destination, normal.destination);
        EXPECT_EQ(again.endpoint, normal.endpoint);
        EXPECT_EQ(again.repo_candidates, normal.repo_candidates);
    }
}

// These fields pass through untouched. The digest is written in capitals to show that its case is
// kept, so code that compares digests cannot count on normalized() for lower case.
TEST(ModelDownloadRequestNormalized, CopiesTheOtherFieldsUnchanged) {
    ModelDownloadRequest request = plain_request();
    request.filenames = {"ggml-small.bin"};
    request.allow_patterns = {"*.bin"};
    request.required_files = {"config.json"};
    request.revision = "refs/pr/1";
    request.token = "hf_secret";
    request.expected_sha256 = std::string(64, 'A');
    request.probe_filename = "README.md";
    request.filename_regexes = {R"(\.gguf$)"};
    const ModelDownloadRequest normal = request.normalized();
    EXPECT_EQ(normal.model_kind, "stt:small");
    EXPECT_EQ(normal.repo_id, "owner/model");
    EXPECT_EQ(normal.filenames, request.filenames);
    EXPECT_EQ(normal.allow_patterns, request.allow_patterns);
    EXPECT_EQ(normal.required_files, request.required_files);
    EXPECT_EQ(normal.revision, "refs/pr/1");
    EXPECT_EQ(normal.token, "hf_secret");
    EXPECT_EQ(normal.expected_sha256, request.expected_sha256);
    EXPECT_EQ(normal.probe_filename, "README.md");
    EXPECT_EQ(normal.filename_regexes, request.filename_regexes);
}

TEST(ModelDownloadRequestNormalized, GivesAnEmptyJobIdARandomVersion4Uuid) {
    ModelDownloadRequest request = plain_request();
    request.job_id.clear();
    // The same request is normalised twice and gives two ids, so the source keeps its empty id.
    // Code that needs one id for a whole job has to normalise once and hold on to the result.
    const std::string first = request.normalized().job_id;
    const std::string second = request.normalized().job_id;
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    // In the 32 digits without hyphens, index 12 is the first digit of the third group, where a
    // UUID carries its version.
    EXPECT_EQ(first[12], '4') << first;
    EXPECT_NE(first, second);
}

TEST(ModelDownloadRequestNormalized, AnEmptyEndpointIsTheProcessHub) {
    ModelDownloadRequest request = plain_request();
    request.endpoint.clear();
    // Cleared for the whole test, so that a value set on the machine running it cannot decide the
    // result.
    testing::ScopedEnv tindrel_endpoint("TINDREL_HF_ENDPOINT", std::nullopt);
    {
        // Lives only in this block. The trailing slash shows that an endpoint taken from the
        // environment is trimmed like one given in the request.
        testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:8123/");
        EXPECT_EQ(request.normalized().endpoint, "http://127.0.0.1:8123");
    }
    // With neither variable set, the public hub is the last resort.
    testing::ScopedEnv endpoint("HF_ENDPOINT", std::nullopt);
    EXPECT_EQ(request.normalized().endpoint, "https://huggingface.co");
}

// Any pattern turns the request into one for several files, even beside a single name, because a
// pattern can match more. No names at all is not a single file either.
TEST(ModelDownloadRequest, IsSingleFileWithExactlyOneNameAndNoPatterns) {
    ModelDownloadRequest request = plain_request();
    EXPECT_FALSE(request.single_file());
    request.filenames = {"model.bin"};
    EXPECT_TRUE(request.single_file());
    request.allow_patterns = {"*.json"};
    EXPECT_FALSE(request.single_file());
    request.allow_patterns.clear();
    request.filenames.push_back("config.json");
    EXPECT_FALSE(request.single_file());
}

// A tie goes to the even neighbour: 15 of 1000 is 1.5 and gives 2, while 25 of 1000 is 2.5 and
// also gives 2. Results are held within 0 to 100, so 30 of 10 gives 100 and -5 of 10 gives 0. A
// missing count or a total of zero gives no percentage, which also avoids dividing by zero.
TEST(ModelDownloadProgressPercent, RoundsHalvesToEvenAndClamps) {
    const struct {
        std::optional<std::int64_t> downloaded;
        std::optional<std::int64_t> total;
        std::optional<int> expected;
    } cases[] = {
        {1, 3, 33},
        {2, 3, 67},
        {5, 1000, 0},  // 0.5 goes to the even neighbour
        {15, 1000, 2},
        {25, 1000, 2},
        {0, 10, 0},
        {10, 10, 100},
        {30, 10, 100},
        {-5, 10, 0},
        {5, 0, std::nullopt},
        {std::nullopt, 10, std::nullopt},
        {5, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ModelDownloadProgress progress;
        progress.downloaded_bytes = c.downloaded;
        progress.total_bytes = c.total;
        EXPECT_EQ(progress.percent(), c.expected)
            << c.downloaded.value_or(-1) << " of " << c.total.value_or(-1);
    }
}

// Speed is bytes divided by seconds: 1048576 / 0.5 = 2097152. An error makes it 0 even when bytes
// and time look good, and so does a time of zero or less, so such a probe never appears as the
// fastest route.
TEST(RouteProbeResultSpeed, IsZeroForAFailedOrInstantProbe) {
    EXPECT_DOUBLE_EQ((RouteProbeResult{"direct", 1048576, 0.5, std::nullopt}).speed_bps(), 2097152.0);
    EXPECT_DOUBLE_EQ((RouteProbeResult{"proxy", 1048576, 0.5, "timed out"}).speed_bps(), 0.0);
    EXPECT_DOUBLE_EQ((RouteProbeResult{"proxy", 1048576, 0.0, std::nullopt}).speed_bps(), 0.0);
    EXPECT_DOUBLE_EQ((RouteProbeResult{"proxy", 1048576, -1.0, std::nullopt}).speed_bps(), 0.0);
}

// Names are compared exactly: "Stable" is not "stable", so it counts as unknown and gets the 8 of
// "maximum", not 2.
TEST(ProfileConcurrency, FollowsTheProfileWithMaximumForUnknownOnes) {
    EXPECT_EQ(PROFILE_CONCURRENCY("maximum"), 8);
    EXPECT_EQ(PROFILE_CONCURRENCY("balanced"), 4);
    EXPECT_EQ(PROFILE_CONCURRENCY("stable"), 2);
    EXPECT_EQ(PROFILE_CONCURRENCY("Stable"), 8);
    EXPECT_EQ(PROFILE_CONCURRENCY(""), 8);
}

TEST(CheckCancelled, RaisesTheDownloadsCancellationOnlyWhenTheEventIsSet) {
    // An empty event means that nobody can cancel, and it passes like one that returns false.
    EXPECT_NO_THROW(check_cancelled({}));
    EXPECT_NO_THROW(check_cancelled([] { return false; }));
    try {
        check_cancelled([] { return true; });
        FAIL() << "no cancellation";
    } catch (const DownloadCancelled& error) {
        EXPECT_STREQ(error.what(), "Загрузка модели остановлена; прогресс сохранён.");
        // Code that knows only the core errors can still tell a stopped download from a failed
        // one.
        EXPECT_TRUE(core::is_cancelled_error(error));
    }
}

}  // namespace
}  // namespace tindrel::acquisition
