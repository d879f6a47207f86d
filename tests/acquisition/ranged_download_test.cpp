/*
 * Runs downloads in fixed-size byte ranges against a fake hub and judges them from outside: the
 * bytes at the destination, the range requests the hub saw, the files left beside the destination,
 * the log and the progress reports. A typical test registers a remote file, plants a partial file
 * and a JSON state next to the destination, downloads, and then compares the requested ranges with
 * the chunks that should have been missing. Planted chunks that must not be reused hold wrong
 * bytes, so reusing them spoils the result. The hub lives as long as the test, so loops over cases
 * clear its request list before they count.
 */
#include "acquisition/ranged_download.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http/http_client.h"
#include "core/wall_clock.h"
#include "ranged_fixture.h"
#include "support/files.h"

namespace tindrel::acquisition {
namespace {

using namespace ranged_testing;
using ::testing::Not;
using tindrel::testing::names_in;
using tindrel::testing::read_file;
using tindrel::testing::write_file;

constexpr std::int64_t MiB = 1024 * 1024;

// Served by the hub and also written into the planted state, since a version without an entity tag
// is recognised by equal dates on both sides.
constexpr const char* LAST_MODIFIED = "Tue, 01 Dec 2026 10:00:00 GMT";

// Builds a state document by hand. The completed list and the tag are pasted in as raw JSON, so a
// caller can pass null, a quoted tag or a value of the wrong type. The extra text lands after the
// last member and therefore has to bring its own leading comma.
std::string state_text(std::int64_t chunk_size, const std::string& completed, const std::string& etag_json,
                       std::int64_t total, int version = 1, const std::string& extra = "") {
    // The line breaks and the member order differ from the sorted single line the downloader
    // writes, so resuming from this text shows that the state is parsed as JSON. The old time 1.5
    // also tells a planted state from a rewritten one.
    return "{\n  \"version\": " + std::to_string(version) + ",\n  \"total_size\": " + std::to_string(total) +
           ",\n  \"etag\": " + etag_json + ",\n  \"completed\": " + completed +
           ",\n  \"chunk_size\": " + std::to_string(chunk_size) +
           ", \"sha256\": null, \"updated_at\": 1.5" + extra + "\n}\n";
}

// A partial file of the remote size holding the right bytes in the listed chunks and 0xEE in the
// others, so a chunk taken over without being fetched again shows in the result.
std::string part_with_chunks(std::int64_t total, const std::vector<std::int64_t>& right) {
    const std::string source = generated(total);
    std::string part(static_cast<std::size_t>(total), '\xEE');
    for (const std::int64_t index : right) {
        // Both ends of a range are inclusive. With THREE_CHUNKS = 163840 and CHUNK = 65536, chunk
        // 1 is 65536 to 131071 and chunk 2 is the short one, 131072 to 163839.
        const ChunkRange range = chunk_range(index, total, CHUNK);
        part.replace(
            static_cast<std::size_t>(range.first), static_cast<std::size_t>(range.length()),
            source.substr(static_cast<std::size_t>(range.first), static_cast<std::size_t>(range.length())));
    }
    return part;
}

TEST(RangedChunkGeometry, ChunksCoverTheFileInFixedSizesWithAShorterLastOne) {
    struct Case {
        std::int64_t total;
        std::int64_t chunk_size;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    };
    // The rows take in an exact multiple, which must not gain an empty last chunk, a last chunk of
    // a single byte, and an empty file with no chunks at all. 41'943'039 is 40 MiB less one,
    // because the last position is inclusive.
    const std::vector<Case> cases = {
        {40 * MiB, DEFAULT_CHUNK_SIZE, {{0, 16 * MiB - 1}, {16 * MiB, 32 * MiB - 1}, {32 * MiB, 41'943'039}}},
        {32 * MiB, DEFAULT_CHUNK_SIZE, {{0, 16 * MiB - 1}, {16 * MiB, 32 * MiB - 1}}},
        {1, DEFAULT_CHUNK_SIZE, {{0, 0}}},
        {CHUNK + 1, CHUNK, {{0, CHUNK - 1}, {CHUNK, CHUNK}}},
        {0, CHUNK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.chunk_size));
        // A wrong count ends the test here, since comparing ranges by index would mean little
        // after that.
        ASSERT_EQ(chunk_count(c.total, c.chunk_size), static_cast<std::int64_t>(c.ranges.size()));
        std::int64_t covered = 0;
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            const ChunkRange range = chunk_range(static_cast<std::int64_t>(i), c.total, c.chunk_size);
            EXPECT_EQ(range.first, c.ranges[i].first);
            EXPECT_EQ(range.last, c.ranges[i].second);
            covered += range.length();
        }
        EXPECT_EQ(covered, c.total);
        // The index just past the end gives an empty range rather than an error. For the empty
        // file that is already index 0.
        EXPECT_EQ(chunk_range(static_cast<std::int64_t>(c.ranges.size()), c.total, c.chunk_size).length(), 0);
    }
    // Two full chunks take 32 of the 40 MiB, which leaves 8 MiB for the third.
    EXPECT_EQ(chunk_range(2, 40 * MiB, DEFAULT_CHUNK_SIZE).length(), 8 * MiB);
}

TEST_F(RangedDownloadTest, FetchesEveryChunkOnceAndReplacesTheDestination) {
    // Seven chunks, the last of them 1000 bytes long.
    const std::int64_t total = 6 * CHUNK + 1000;
    serve(total, FakeHub::generated_sha256_hex(total));
    // A finished file from earlier is no partial file: it must be replaced, not resumed, hence the
    // check that the result is not marked as resumed.
    write_file(destination, "an older model");

    const RangedDownloadResult result = download();

    EXPECT_FALSE(result.resumed);
    EXPECT_EQ(result.sha256, FakeHub::generated_sha256_hex(total));
    EXPECT_EQ(read_file(destination), generated(total));
    // The directory holds nothing but the model, so the partial file and the state are gone after
    // success.
    EXPECT_THAT(names_in(destination.parent_path()), ElementsAre(FILE_NAME));
    std::vector<std::string> expected;
    for (std::int64_t i = 0; i < 7; ++i) expected.push_back(chunk_range_header(i, total));
    // Chunks run in parallel and arrive in no fixed order, so both sides are compared as sorted
    // text. A chunk fetched twice would make the list longer and fail the comparison.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chunk_requests(), expected);
    // Waiting happens between passes, so an empty list means that one pass was enough.
    EXPECT_TRUE(sleeps.empty());

    const auto calls = reports();
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].total, total);
        EXPECT_EQ(calls[i].retry_count, 0);
        EXPECT_EQ(calls[i].resumed_bytes, 0);
        if (i > 0) {
            // The byte count may stand still between two reports but must not go back.
            EXPECT_GE(calls[i].downloaded, calls[i - 1].downloaded);
        }
    }
    EXPECT_EQ(calls.back().downloaded, total);
    EXPECT_TRUE(calls.back().speed.has_value());
    EXPECT_EQ(calls.back().eta, 0.0);
}

// Plants a partial file whose chunks 0 and 2 are right and whose chunk 1 is filler, with a state
// that lists 0 and 2. A correct run asks for chunk 1 alone and still ends with the full contents.
TEST_F(RangedDownloadTest, AMatchingStateResumesOnlyTheChunksItDoesNotList) {
    struct Case {
        const char* name;
        std::optional<std::string> remote_etag;
        std::string state_etag_json;
        std::optional<std::string> last_modified;
    };
    // Without a tag, the same Last-Modified on both sides is what names the version.
    const std::string recorded_date = std::string(", \"last_modified\": \"") + LAST_MODIFIED + "\"";
    const std::vector<Case> cases = {
        {"same digest tag", FakeHub::generated_sha256_hex(THREE_CHUNKS),
         "\"" + FakeHub::generated_sha256_hex(THREE_CHUNKS) + "\"", std::nullopt},
        {"no tag on either side, same Last-Modified", std::nullopt, "null", LAST_MODIFIED},
        {"an empty recorded tag counts as none", std::nullopt, "\"\"", LAST_MODIFIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registers the file anew for each case, because the tag and the date the hub sends are
        // what the cases vary.
        hub.add_file({.repo_id = REPO, .path = FILE_NAME, .generated_size = THREE_CHUNKS, .etag = c.remote_etag,
                      .last_modified = c.last_modified});
        hub.clear_requests();
        write_file(part(), part_with_chunks(THREE_CHUNKS, {0, 2}));
        // The list is out of order on purpose: a state is accepted whatever the order of its
        // indexes.
        write_file(state(), state_text(CHUNK, "[2, 0]", c.state_etag_json, THREE_CHUNKS, 1,
                                       c.last_modified ? recorded_date : ""));

        const RangedDownloadResult result = download();

        EXPECT_TRUE(result.resumed);
        EXPECT_EQ(read_file(destination), generated(THREE_CHUNKS));
        EXPECT_THAT(chunk_requests(), ElementsAre(chunk_range_header(1, THREE_CHUNKS)));
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(fs::exists(state()));
        ASSERT_FALSE(reports().empty());
        // Chunk 0 is full and chunk 2 is half a chunk, so 65536 + 32768 = 98304 bytes count as
        // resumed.
        EXPECT_EQ(reports().back().resumed_bytes, CHUNK + CHUNK / 2);
        EXPECT_EQ(reports().back().downloaded, THREE_CHUNKS);
    }
}

// Each state claims chunks 0 and 2 but fails to match the remote file or the expected format in
// one respect. The claim must then be dropped as a whole and all three chunks fetched.
TEST_F(RangedDownloadTest, AStateOfAnotherFileOrGeometryStartsAgainFromTheFirstChunk) {
    struct Case {
        const char* name;
        std::string state;
    };
    // Holds the JSON quotes as well, as state_text pastes it in unchanged. It equals the tag
    // served below, so the rows that use it differ from the remote file in something other than
    // the tag.
    const std::string tag = "\"tag-2\"";
    const std::vector<Case> cases = {
        {"another entity tag", state_text(CHUNK, "[0, 2]", "\"tag-1\"", THREE_CHUNKS)},
        {"no recorded tag", state_text(CHUNK, "[0, 2]", "null", THREE_CHUNKS)},
        {"another chunk size", state_text(CHUNK / 2, "[0, 2]", tag, THREE_CHUNKS)},
        {"another total size", state_text(CHUNK, "[0, 2]", tag, THREE_CHUNKS + 1)},
        {"another version", state_text(CHUNK, "[0, 2]", tag, THREE_CHUNKS, 2)},
        {"a list that is no list", state_text(CHUNK, "\"0,2\"", tag, THREE_CHUNKS)},
        {"not JSON", "{\"completed\": [0, 2"},
        {"not an object", "[0, 2]"},
    };
    serve(THREE_CHUNKS, "tag-2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.clear_requests();
        // The right bytes in chunks 0 and 2 would hide a resumed download: garbage everywhere.
        write_file(part(), part_with_chunks(THREE_CHUNKS, {}));
        write_file(state(), c.state);

        const RangedDownloadResult result = download();

        EXPECT_FALSE(result.resumed);
        EXPECT_EQ(read_file(destination), generated(THREE_CHUNKS));
        // Three requests are the whole file, so neither of the two listed chunks was skipped.
        EXPECT_EQ(chunk_requests().size(), 3u);
    }
}

// Without a state, the length of the partial file decides what is kept: full chunks from the
// start, as long as the file is shorter than the remote one. For example, 2 * CHUNK + 1 bytes keep
// chunks 0 and 1 and leave chunk 2 to fetch.
TEST_F(RangedDownloadTest, APartialFileWithoutStateKeepsTheWholeChunksAtItsStart) {
    struct Case {
        std::int64_t part_size;
        std::vector<std::int64_t> fetched;
    };
    const std::vector<Case> cases = {
        {CHUNK + CHUNK / 2, {1, 2}},  // a truncated final file
        {CHUNK, {1, 2}},
        {2 * CHUNK + 1, {2}},
        {CHUNK - 1, {0, 1, 2}},
        {0, {0, 1, 2}},
        {THREE_CHUNKS, {0, 1, 2}},      // as long as the remote file: nothing is trusted
        {THREE_CHUNKS + 7, {0, 1, 2}},  // longer: cut to size and fetched whole
    };
    serve(THREE_CHUNKS, "tag");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part_size);
        hub.clear_requests();
        // Built as long as the longest case, so that the resize below cuts and does not pad with
        // zeros.
        std::string truncated = part_with_chunks(THREE_CHUNKS + 7, {0, 1, 2});
        truncated.resize(static_cast<std::size_t>(c.part_size));
        // Bytes after the whole chunks are not trusted either.
        if (c.part_size % CHUNK != 0) truncated.back() = static_cast<char>(~truncated.back());
        write_file(part(), truncated);

        const RangedDownloadResult result = download();

        // Keeping anything means keeping chunk 0, so a run counts as resumed exactly when its
        // first fetched chunk is not 0.
        EXPECT_EQ(result.resumed, c.fetched.front() != 0);
        EXPECT_EQ(read_file(destination), generated(THREE_CHUNKS));
        std::vector<std::string> expected;
        for (const std::int64_t index : c.fetched)
            expected.push_back(chunk_range_header(index, THREE_CHUNKS));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(chunk_requests(), expected);
    }
}

// Pins the exact text of the state file. The download has to fail for this, because a successful
// one deletes its state.
TEST_F(RangedDownloadTest, TheStateIsOneSortedAsciiLineNamingTheChunksWritten) {
    struct Case {
        const char* name;
        std::optional<std::string> etag;
        std::string etag_json;
        std::string sha256_json;
        std::optional<std::string> last_modified;
    };
    const std::string digest = FakeHub::sha256_hex("another file");  // not this file's: never verified here
    const std::vector<Case> cases = {
        {"non-ASCII tag", "тег-1", "\"\\u0442\\u0435\\u0433-1\"", "null", std::nullopt},
        {"digest tag", digest, "\"" + digest + "\"", "\"" + digest + "\"", std::nullopt},
        {"no tag, a Last-Modified", std::nullopt, "null", "null", LAST_MODIFIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.add_file({.repo_id = REPO, .path = FILE_NAME, .generated_size = THREE_CHUNKS, .etag = c.etag,
                      .last_modified = c.last_modified});
        // The hub answers with the whole file instead of a range, so chunk 1 fails in every pass
        // while chunks 0 and 2 stay recorded.
        hub.set_fault(REPO, FILE_NAME, {.ignore_ranges = true});
        write_file(part(), part_with_chunks(THREE_CHUNKS, {0, 2}));
        const std::string date_json = c.last_modified ? "\"" + *c.last_modified + "\"" : "";
        write_file(state(), state_text(CHUNK, "[0, 2]", c.etag_json, THREE_CHUNKS, 1,
                                       c.last_modified ? ", \"last_modified\": " + date_json : ""));
        // Taken before the run, so that the time in the state can be bounded from both sides.
        const double before = core::wall_clock_seconds();

        EXPECT_THROW(download(), std::runtime_error);

        const std::string text = read_file(state());
        const std::regex form("\\{\"chunk_size\":65536,\"completed\":\\[0,2\\],\"etag\":" +
                              std::regex_replace(c.etag_json, std::regex(R"([\\\[\]{}().*+?^$|])"), "\\$&") +
                              (c.last_modified ? ",\"last_modified\":" + date_json : std::string()) +
                              ",\"sha256\":" + c.sha256_json +
                              ",\"total_size\":163840,\"updated_at\":([0-9.e+]+),\"version\":1\\}");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, form)) << text;
        const double updated_at = std::stod(match[1]);
        // The planted time was 1.5, so this also proves that the run wrote the state anew.
        EXPECT_GE(updated_at, before);
        EXPECT_LE(updated_at, core::wall_clock_seconds());
        EXPECT_FALSE(fs::exists(fs::path(state().string() + ".tmp")));
        // The rejected answers left no byte in chunk 1, which still holds its filler.
        EXPECT_EQ(read_file(part()), part_with_chunks(THREE_CHUNKS, {0, 2}));
        hub.clear_fault(REPO, FILE_NAME);
    }
}

// The size is asked for before anything is written. If that fails, or the answer differs from the
// expected size, an earlier partial file and its state must survive byte for byte for a later run.
TEST_F(RangedDownloadTest, ASizeQueryThatFailsOrDisagreesTouchesNoFile) {
    struct Case {
        const char* name;
        std::string file_path;
        std::optional<std::int64_t> expected_size;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"expected size differs", FILE_NAME, THREE_CHUNKS + 1,
         "Размер файла модели на сервере не совпадает с зафиксированным: 163840 != 163841."},
        {"file missing on the hub", "elsewhere.bin", std::nullopt, "HTTP 404"},
    };
    serve(THREE_CHUNKS, "tag");
    const std::string earlier_part = part_with_chunks(THREE_CHUNKS, {1});
    const std::string earlier_state = state_text(CHUNK, "[1]", "\"tag\"", THREE_CHUNKS);
    write_file(part(), earlier_part);
    write_file(state(), earlier_state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.clear_requests();
        RangedDownloadOptions chosen = options();
        chosen.expected_size_bytes = c.expected_size;
        try {
            resumable_http_download(hub.endpoint() + "/" + REPO + "/resolve/main/" + c.file_path, destination,
                                    chosen);
            ADD_FAILURE() << "the download went on";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
        // The single request is the size query, so no chunk was asked for.
        EXPECT_EQ(hub.requests().size(), 1u);
        EXPECT_EQ(read_file(part()), earlier_part);
        EXPECT_EQ(read_file(state()), earlier_state);
        EXPECT_FALSE(fs::exists(destination));
    }
}

TEST_F(RangedDownloadTest, AnHttpErrorOfTheSizeQueryReachesTheCallerAsTheClientRaisesIt) {
    serve(THREE_CHUNKS, "tag");
    // Only one answer fails. A size query that was tried again would succeed and the download
    // would go on, so the caught error also shows that it is not repeated.
    hub.set_fault(REPO, FILE_NAME, {.status = 503, .status_count = 1});
    try {
        download();
        ADD_FAILURE() << "the download went on";
    } catch (const core::http::HttpStatusError& error) {
        EXPECT_EQ(error.status(), 503);
    }
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(state()));
}

TEST_F(RangedDownloadTest, TheTokenGoesOnlyToTheHubAndIntoNoTextEvenWhenTheDownloadFails) {
    const std::string token = "hf_ranged_secret_4711";
    hub.set_token(token);
    hub.require_token(REPO);
    // Requests to the hub are redirected to a second host, as with a hub that keeps its files on
    // separate storage.
    hub.add_file({.repo_id = REPO,
                  .path = FILE_NAME,
                  .generated_size = THREE_CHUNKS,
                  .etag = "tag",
                  .redirect_to_other_host = true});
    RangedDownloadOptions chosen = options();
    chosen.token = token;

    // The first run has to fail, as that is when an error text, a warning and a state file are
    // produced that could carry the token.
    hub.set_fault(REPO, FILE_NAME, {.ignore_ranges = true});
    try {
        download(chosen);
        ADD_FAILURE() << "the download went on";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), Not(HasSubstr(token)));
    }
    EXPECT_THAT(log.text(), HasSubstr("model range download failed"));
    EXPECT_THAT(log.text(), Not(HasSubstr(token)));
    EXPECT_THAT(read_file(state()), Not(HasSubstr(token)));

    hub.clear_fault(REPO, FILE_NAME);
    download(chosen);
    EXPECT_EQ(read_file(destination), generated(THREE_CHUNKS));

    std::size_t to_hub = 0;
    std::size_t to_other_host = 0;
    // The list was not cleared, so it covers the failed run and the successful one.
    for (const auto& request : hub.requests()) {
        // The hub is addressed by its loopback number, while the redirect target goes by another
        // host name.
        if (request.host.starts_with("127.0.0.1")) {
            ++to_hub;
            EXPECT_TRUE(request.authorization_matched) << request.path;
        } else {
            ++to_other_host;
            EXPECT_FALSE(request.had_authorization) << request.host << request.path;
        }
    }
    EXPECT_GT(to_hub, 0u);
    // Equal counts mean that each hub request was followed to the other host, so the check for a
    // missing header ran on real traffic.
    EXPECT_EQ(to_other_host, to_hub);
}

}  // namespace
}  // namespace tindrel::acquisition
