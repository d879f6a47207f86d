/*
 * Makes the fake hub misbehave during a download and checks how the passes over the missing chunks
 * recover, give up or stop. Chunks that fail in one pass are tried again in the next after a
 * growing pause, and the fixture's between_passes hook runs at each pause, which lets a test
 * change the hub's fault at a known point. Results are read from the log, the recorded pauses, the
 * hub's requests and the saved state. The later tests act from progress and cancel callbacks while
 * the download is running, so flags shared with it are atomic.
 */
#include <atomic>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acquisition/ranged_download.h"
#include "ranged_fixture.h"
#include "support/files.h"
#include "support/http_proxy.h"
#include "support/scoped_env.h"

namespace tindrel::acquisition {
namespace {

using namespace ranged_testing;
using tindrel::testing::count_of;
using tindrel::testing::read_file;

// The text for giving up when all three chunks are still missing. The number in it is the count of
// chunks left, so it fits tests in which no chunk succeeds.
const std::string GIVE_UP = "Не удалось скачать 3 блоков model.bin; прогресс сохранён.";

// The concurrency named by each failed-chunk warning, in log order.
std::vector<int> logged_concurrency(const std::string& log_text) {
    // Compiled once and kept for later calls. The group captures just the number, so a warning
    // ending in concurrency=4 yields 4.
    static const std::regex warning(
        "model range download failed file=model\\.bin chunk=\\d+ concurrency=(\\d+)");
    std::vector<int> values;
    for (std::sregex_iterator it(log_text.begin(), log_text.end(), warning), end; it != end; ++it) {
        values.push_back(std::stoi((*it)[1]));
    }
    return values;
}

// Turns the outcome into text that a test can compare in one line. A run that throws nothing gives
// "no error", which fails a comparison with any expected message, and exceptions of other types
// pass through to the test framework.
std::string runtime_error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const DownloadCancelled& error) {
        return std::string("cancelled: ") + error.what();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// Three chunks fail in each of five passes, which makes 15 requests and 15 warnings. The first
// pass gets whole-file answers and the other four get status 500, so both kinds of failure count
// towards the same limit.
TEST_F(RangedDownloadTest, FivePassesOfAnswersWithoutRangeGiveUpAndKeepTheProgress) {
    serve(THREE_CHUNKS, "tag");
    hub.set_fault(REPO, FILE_NAME, {.ignore_ranges = true});
    std::vector<std::string> events;
    between_passes = [&](int pause) {
        events.push_back("pause " + std::to_string(pause));
        // From the second pass on the hub fails outright, which fails the chunks as well.
        if (pause == 1) hub.set_fault(REPO, FILE_NAME, {.status = 500, .status_count = -1});
    };
    RangedDownloadOptions chosen = options();
    chosen.route_reselector = [&] {
        events.push_back("reselect");
        return std::string(ROUTE_DIRECT);
    };

    EXPECT_EQ(runtime_error_of([&] { download(chosen); }), GIVE_UP);

    // Each pause doubles the one before. There are four pauses for five passes, since giving up
    // needs no wait.
    EXPECT_THAT(sleeps, ElementsAre(1.0, 2.0, 4.0, 8.0));
    // The route is tested again once, after the third pass has failed and before its pause.
    EXPECT_THAT(events, ElementsAre("pause 1", "pause 2", "reselect", "pause 3", "pause 4"));
    const std::string text = log.text();
    // Not one byte arrived in any pass: fewer connections would not help, so every pass is as wide.
    EXPECT_THAT(logged_concurrency(text), ElementsAre(8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8));
    // Three chunks of the first pass, and below it 4 * 3 = 12 chunks of the passes after it.
    EXPECT_EQ(count_of(text, "Server ignored Range for model.bin: 200"), 3u);
    EXPECT_EQ(count_of(text, "HTTP 500"), 12u);
    EXPECT_EQ(chunk_requests().size(), 15u);
    EXPECT_FALSE(fs::exists(destination));
    // The partial file has its full length although no byte arrived, so its size says nothing
    // about progress. The state does, and its list is empty.
    EXPECT_EQ(fs::file_size(part()), static_cast<std::uintmax_t>(THREE_CHUNKS));
    ASSERT_TRUE(load_partial_state(destination));
    EXPECT_TRUE(load_partial_state(destination)->completed.empty());
    std::vector<int> retries;
    for (const RangeReport& report : reports()) retries.push_back(report.retry_count);
    EXPECT_THAT(retries, ElementsAre(1, 2, 3, 4));  // one forced report after each pass that is tried again
}

// Three passes fail, the reselector answers, and the fourth pass succeeds over the route it named.
// An unknown answer or an exception must leave the download on the direct route and not end it.
TEST_F(RangedDownloadTest, TheRouteReselectorRunsOnceBeforeTheFourthPassAndItsRouteServesTheRest) {
    struct Case {
        const char* name;
        std::function<std::string()> answer;
        std::size_t through_proxy;
    };
    // The proxied count is 3 when the proxy is chosen: the chunks of the fourth pass and nothing
    // before them.
    const std::vector<Case> cases = {
        {"proxy", [] { return std::string(ROUTE_PROXY); }, 3},
        {"direct", [] { return std::string(ROUTE_DIRECT); }, 0},
        {"an unknown route", [] { return std::string("elsewhere"); }, 0},
        {"a failure", []() -> std::string { throw std::runtime_error("probe broke"); }, 0},
    };
    tindrel::testing::LoopbackProxy proxy;
    // The variable is set for all cases, yet the other rows expect no proxied request: the
    // environment alone does not send chunks through the proxy.
    tindrel::testing::ScopedEnv proxy_variable("http_proxy", proxy.url());
    serve(THREE_CHUNKS, "tag");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.set_fault(REPO, FILE_NAME, {.ignore_ranges = true});
        hub.clear_requests();
        sleeps.clear();
        log.clear();
        between_passes = [&](int pause) {
            // The third pause lies between the third and the fourth pass, so the fault covers
            // exactly three passes.
            if (pause == 3) hub.clear_fault(REPO, FILE_NAME);
        };
        int calls = 0;
        RangedDownloadOptions chosen = options();
        chosen.route_reselector = [&] {
            ++calls;
            return c.answer();
        };
        // The proxy counts over all cases, so each case looks at the difference.
        const std::size_t proxied_before = proxy.request_count();

        download(chosen);

        EXPECT_EQ(calls, 1);
        EXPECT_EQ(read_file(destination), generated(THREE_CHUNKS));
        EXPECT_THAT(sleeps, ElementsAre(1.0, 2.0, 4.0));
        // Nine requests from the failed passes and three from the one that succeeds.
        EXPECT_EQ(chunk_requests().size(), 12u);
        EXPECT_EQ(proxy.request_count() - proxied_before, c.through_proxy);
        // The name is wrapped in a string so that its text is compared and not its address.
        EXPECT_EQ(count_of(log.text(), "failed to re-test model download route"),
                  std::string(c.name) == "a failure" ? 1u : 0u);
        // Removed so that the next case cannot pass on the file this one left.
        fs::remove(destination);
    }
}

// Each fault makes all three chunks fail once, and the hub is repaired at the first pause. The
// second pass must then complete the file, whatever way the first attempt broke off.
TEST_F(RangedDownloadTest, ChunksThatBreakOffAreFetchedAgainInTheNextPass) {
    struct Case {
        const char* name;
        FakeHubFault fault;
        std::string logged;
    };
    // The last chunk is CHUNK / 2 long: the faults strike inside every chunk.
    const std::vector<Case> cases = {
        {"connection dropped mid-body", {.drop_after_bytes = CHUNK / 4}, "model range download failed"},
        {"body stalls past the read time-out",
         {.stall_after_bytes = CHUNK / 4},
         "model range download failed"},
        {"body shorter than its range", {.short_by = 100}, "Неполный блок 0: 65436/65536"},
        {"whole file instead of the range",
         {.ignore_ranges = true},
         "Server ignored Range for model.bin: 200"},
    };
    // The digest as tag means that the joined pieces are also verified after the download.
    serve(THREE_CHUNKS, FakeHub::generated_sha256_hex(THREE_CHUNKS));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        sleeps.clear();
        hub.set_fault(REPO, FILE_NAME, c.fault);
        // Clearing the fault affects new requests. Answers that already hang have to be released
        // as well.
        between_passes = [&](int) {
            hub.clear_fault(REPO, FILE_NAME);
            hub.release_stalls();
        };
        RangedDownloadOptions chosen = options();
        // Short, so that the stalled body runs into the time-out quickly instead of holding up the
        // test.
        chosen.chunk_read_timeout = std::chrono::seconds(1);

        const RangedDownloadResult result = download(chosen);

        EXPECT_EQ(read_file(destination), generated(THREE_CHUNKS));
        EXPECT_EQ(result.sha256, FakeHub::generated_sha256_hex(THREE_CHUNKS));
        EXPECT_THAT(sleeps, ElementsAre(1.0));
        const std::string text = log.text();
        // One warning for each chunk, so none failed a second time.
        EXPECT_EQ(logged_concurrency(text).size(), 3u);
        EXPECT_THAT(text, HasSubstr(c.logged));
        ASSERT_FALSE(reports().empty());
        EXPECT_EQ(reports().back().retry_count, 1);
        // Exactly the file size: bytes that arrived before a break must not be counted twice.
        EXPECT_EQ(reports().back().downloaded, THREE_CHUNKS);
        fs::remove(destination);
    }
}

// The digest to check comes from the caller if given, otherwise from a tag that has the form of a
// digest. With neither, the file is accepted and the result carries no digest. A mismatch removes
// everything, since resuming from wrong bytes would fail again.
TEST_F(RangedDownloadTest, TheFinishedFileIsCheckedAgainstTheKnownDigestAndDeletedWhenItDiffers) {
    const std::string right = FakeHub::generated_sha256_hex(THREE_CHUNKS);
    const std::string wrong = FakeHub::sha256_hex("another file");
    std::string upper = right;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::optional<std::string> etag;
        bool linked;
        std::optional<std::string> expected;
        bool wrong_bytes;
        std::optional<std::string> digest;  // absent: the download fails the check
    };
    const std::vector<Case> cases = {
        {"digest tag", right, false, std::nullopt, false, right},
        {"linked digest tag", right, true, std::nullopt, false, right},
        {"expected digest in capitals", "plain-tag", false, upper, false, right},
        {"no digest known", "plain-tag", false, std::nullopt, false, std::nullopt},
        {"digest tag of other bytes", wrong, false, std::nullopt, false, std::nullopt},
        {"expected digest wins over the tag", right, false, wrong, false, std::nullopt},
        {"bytes changed in flight", right, false, std::nullopt, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.add_file({.repo_id = REPO,
                      .path = FILE_NAME,
                      .generated_size = THREE_CHUNKS,
                      .etag = c.etag,
                      .linked_etag = c.linked});
        hub.set_fault(REPO, FILE_NAME, {.wrong_bytes = c.wrong_bytes});
        RangedDownloadOptions chosen = options();
        chosen.expected_sha256 = c.expected;
        // The plain tag has no digest form, so without an expected digest there is nothing to
        // compare with.
        const bool verified = c.expected || c.etag != "plain-tag";

        // An absent digest stands for two outcomes: with nothing to verify the download succeeds
        // without one, and otherwise it must fail.
        if (c.digest || !verified) {
            const RangedDownloadResult result = download(chosen);
            EXPECT_EQ(result.sha256, c.digest);
            EXPECT_EQ(read_file(destination), generated(THREE_CHUNKS));
        } else {
            EXPECT_EQ(runtime_error_of([&] { download(chosen); }),
                      "SHA-256 скачанной модели не совпадает; повреждённый partial удалён.");
            EXPECT_FALSE(fs::exists(destination));
        }
        // Holds for both branches: success renames or clears the working files, and a mismatch
        // deletes them.
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(fs::exists(state()));
        fs::remove(destination);
    }
}

// The remote file is swapped while a download is running. Chunks of the old and the new upload
// must not end up in one finished file, so the run has to fail, and the next one has to fetch
// everything again.
TEST_F(RangedDownloadTest, AFileReplacedOnTheServerNeverYieldsMixedContents) {
    struct Case {
        const char* name;
        std::optional<std::string> old_etag;
        std::optional<std::string> new_etag;
        std::int64_t new_size;
        std::string logged;
    };
    // The first row can be noticed by the tag alone, as the size stays the same. The second has no
    // tags, so the changed size is the only sign.
    const std::vector<Case> cases = {
        {"same size, new tag", "tag-1", "tag-2", 8 * CHUNK, "Entity tag of model.bin changed on the server"},
        {"other size, no tags", std::nullopt, std::nullopt, 8 * CHUNK + 10,
         "Size of model.bin changed on the server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        hub.add_file({.repo_id = REPO, .path = FILE_NAME, .generated_size = 8 * CHUNK, .etag = c.old_etag});
        // The new upload: the generated pattern with every byte flipped, so no chunk of it equals the old.
        std::string replacement = generated(c.new_size);
        for (char& byte : replacement) byte = static_cast<char>(~static_cast<unsigned char>(byte));
        std::atomic<bool> replaced{false};
        RangedDownloadOptions chosen = options();
        // Runs two chunks at a time, so that most of the eight are still to be asked for when the
        // upload is replaced.
        chosen.profile = "stable";
        // The first report comes while the first chunk writes: at most the two chunks already asked
        // for get the old bytes.
        chosen.progress = [&](std::int64_t, std::int64_t, std::optional<double>, std::optional<double>, int,
                              std::int64_t) {
            // The exchange returns the previous value, so the upload is replaced on the first
            // report and not on later ones.
            if (!replaced.exchange(true)) {
                hub.replace_file(
                    {.repo_id = REPO, .path = FILE_NAME, .content = replacement, .etag = c.new_etag});
            }
        };

        // During a run: chunks asked for after the upload fail, and the file never takes its name.
        EXPECT_THAT(runtime_error_of([&] { download(chosen); }),
                    HasSubstr("блоков model.bin; прогресс сохранён."));
        // Without this the case could pass with no replacement having taken place. The message
        // above is matched without its number, as the count of failed chunks depends on timing.
        EXPECT_TRUE(replaced);
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_THAT(log.text(), HasSubstr(c.logged));

        // The next run finds a state of another file and starts afresh.
        hub.clear_requests();
        const RangedDownloadResult result = download();
        EXPECT_FALSE(result.resumed);
        EXPECT_EQ(read_file(destination), replacement);
        // 8 chunks in the first case and 9 in the second, where the 10 extra bytes need a chunk of
        // their own.
        EXPECT_EQ(static_cast<std::int64_t>(chunk_requests().size()), chunk_count(c.new_size, CHUNK));
        fs::remove(destination);
    }
}

TEST_F(RangedDownloadTest, ACancelledDownloadKeepsItsFinishedChunksAndTheNextRunResumesThem) {
    // Chunks of one and a half pieces. Chunks asked for after the first piece is written stall
    // after their first piece, so the cancellation, made once a chunk is recorded, finds them
    // mid-chunk.
    constexpr std::int64_t chunk_size = 3 * 512 * 1024;
    // Six chunks of 1.5 MiB at two at a time, so several are still untouched when the cancellation
    // comes.
    constexpr std::int64_t total = 6 * chunk_size;
    serve(total, FakeHub::generated_sha256_hex(total));
    std::atomic<bool> stalling{false};
    std::atomic<bool> cancel{false};
    RangedDownloadOptions chosen = options();
    chosen.chunk_size = chunk_size;
    chosen.profile = "stable";
    chosen.cancel_event = [&] { return cancel.load(); };
    chosen.progress = [&](std::int64_t, std::int64_t, std::optional<double>, std::optional<double>, int,
                          std::int64_t) {
        // The stall comes after 1.25 MiB, past the first piece of 1 MiB and short of the chunk's
        // 1.5 MiB. Such a chunk has written one piece and waits for the rest.
        if (!stalling.exchange(true)) hub.set_fault(REPO, FILE_NAME, {.stall_after_bytes = 5 * 256 * 1024});
        // Reads the state from disk, so the cancellation is made only after a finished chunk has
        // really been saved.
        const auto recorded = load_partial_state(destination);
        if (recorded && !recorded->completed.empty()) cancel = true;
    };

    EXPECT_EQ(runtime_error_of([&] { download(chosen); }),
              "cancelled: Загрузка модели остановлена; прогресс сохранён.");
    hub.clear_fault(REPO, FILE_NAME);
    hub.release_stalls();

    const auto recorded = load_partial_state(destination);
    ASSERT_TRUE(recorded);
    ASSERT_GE(recorded->completed.size(), 1u);
    // Two chunks run at once and were asked for before the stall was set. Those two can finish,
    // and chunks asked for later cannot.
    ASSERT_LE(recorded->completed.size(), 2u);
    const std::string kept = read_file(part());
    ASSERT_EQ(static_cast<std::int64_t>(kept.size()), total);
    const std::string source = generated(total);
    std::int64_t kept_bytes = 0;
    for (const std::int64_t index : recorded->completed) {
        const ChunkRange range = chunk_range(index, total, chunk_size);
        // Compares the kept bytes themselves: a chunk listed in the state must already be complete
        // in the partial file.
        EXPECT_EQ(kept.substr(range.first, range.length()), source.substr(range.first, range.length()))
            << index;
        kept_bytes += range.length();
    }
    // The chunks cut off by the cancellation keep what they had written, as the state says.
    for (const auto& [index, bytes] : recorded->partial_chunks) {
        const ChunkRange range = chunk_range(index, total, chunk_size);
        EXPECT_EQ(kept.substr(range.first, bytes), source.substr(range.first, bytes)) << index;
        kept_bytes += bytes;
    }
    EXPECT_FALSE(fs::exists(destination));

    hub.clear_requests();
    RangedDownloadOptions again = options();
    again.chunk_size = chunk_size;
    const RangedDownloadResult result = download(again);

    EXPECT_TRUE(result.resumed);
    EXPECT_EQ(read_file(destination), source);
    std::vector<std::string> expected;
    for (std::int64_t index = 0; index < 6; ++index) {
        if (std::find(recorded->completed.begin(), recorded->completed.end(), index) ==
            recorded->completed.end()) {
            const ChunkRange range = chunk_range(index, total, chunk_size);
            const auto partial = recorded->partial_chunks.find(index);
            // A chunk cut off midway continues behind its saved bytes. If chunk 2 starts at
            // 3145728 and has 1048576 bytes saved, its request is bytes=4194304-4718591.
            const std::int64_t start = range.first + (partial == recorded->partial_chunks.end() ? 0 : partial->second);
            expected.push_back("bytes=" + std::to_string(start) + "-" + std::to_string(range.last));
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chunk_requests(), expected);
    // Resumed bytes include the saved parts of unfinished chunks, not just the finished ones.
    EXPECT_EQ(reports().back().resumed_bytes, kept_bytes);
}

// The cancellation is noticed after the size query and the setup of the files but before the first
// chunk. The run therefore leaves a partial file of full length and a state that knows the total
// size.
TEST_F(RangedDownloadTest, ACancelEventSetBeforehandFetchesNoChunk) {
    serve(THREE_CHUNKS, "tag");
    RangedDownloadOptions chosen = options();
    chosen.cancel_event = [] { return true; };
    EXPECT_THROW(download(chosen), DownloadCancelled);
    EXPECT_TRUE(chunk_requests().empty());
    EXPECT_EQ(fs::file_size(part()), static_cast<std::uintmax_t>(THREE_CHUNKS));
    ASSERT_TRUE(load_partial_state(destination));
    EXPECT_EQ(load_partial_state(destination)->total_size, THREE_CHUNKS);
}

// Every chunk request stalls, so the requests the hub sees before the cancellation are exactly the
// chunks the pass runs at once; the cancellation reaches chunks that wait for data.
TEST_F(RangedDownloadTest, APassRunsAsManyChunksAtOnceAsItsConcurrencyAndCancellationStopsThemMidBody) {
    // at_once is the starting width of the profile, halved once for each failed pass and at least
    // 1: maximum goes 8, 4, 2, 1, and balanced reaches 1 after two. An unknown profile runs as
    // wide as maximum.
    struct Case {
        std::string profile;
        int failed_passes;
        std::size_t at_once;
    };
    const std::vector<Case> cases = {
        {"maximum", 0, 8}, {"balanced", 0, 4}, {"stable", 0, 2},   {"unknown", 0, 8},
        {"maximum", 1, 4}, {"maximum", 3, 1},  {"balanced", 2, 1},
    };
    // Ten chunks are more than the widest pass of eight, so the number of open requests is limited
    // by the width and not by the file.
    constexpr std::int64_t total = 10 * CHUNK;
    serve(total, "tag");
    const FakeHubFault stall{.stall_after_bytes = CHUNK / 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile + " after " + std::to_string(c.failed_passes));
        hub.clear_requests();
        sleeps.clear();
        // Failed passes in which a few bytes arrive halve the width (passes without a byte would not).
        hub.set_fault(REPO, FILE_NAME, c.failed_passes > 0 ? FakeHubFault{.drop_after_bytes = 100} : stall);
        std::atomic<bool> cancel{false};
        // Tells the polling below that the pass to be measured has begun. Without failed passes
        // that is the first one.
        std::atomic<bool> stalling{c.failed_passes == 0};
        between_passes = [&](int pause) {
            if (pause != c.failed_passes) return;
            hub.set_fault(REPO, FILE_NAME, stall);
            // The requests of the failed passes are dropped before the flag is set. In the other
            // order the poll could count old requests and cancel too early.
            hub.clear_requests();
            stalling = true;
        };
        RangedDownloadOptions chosen = options();
        chosen.profile = c.profile;
        chosen.cancel_event = [&] { return cancel.load(); };
        // Far longer than the test, so a stalled chunk ends through the cancellation and not
        // through a read time-out.
        chosen.chunk_read_timeout = std::chrono::minutes(10);
        // The download blocks while its chunks stall, so it runs in the background and leaves this
        // thread free to poll and cancel.
        BackgroundDownload running([&] { return download(chosen); });

        const bool reached = eventually([&] { return stalling && chunk_requests().size() >= c.at_once; });
        // Cancelled even if the width was not reached, so that the download ends in any case. The
        // result of the poll is checked afterwards.
        cancel = true;
        EXPECT_THROW(running.result(), DownloadCancelled);
        hub.release_stalls();

        EXPECT_TRUE(reached);
        // Polling proved that at least this many were open, and equality shows that no further
        // chunk was started.
        EXPECT_EQ(chunk_requests().size(), c.at_once);
        ASSERT_TRUE(load_partial_state(destination));
        EXPECT_TRUE(load_partial_state(destination)->completed.empty());
    }
}

}  // namespace
}  // namespace tindrel::acquisition
