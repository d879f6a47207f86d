// Ranged downloads over links and disks that misbehave: requests that break off every few KiB,
// trickles, servers that never answer, processes killed mid-chunk, files without entity tags,
// announced sizes no disk holds, disks that fill up, and names at the file system's limit.
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acquisition/ranged_download.h"
#include "ranged_fixture.h"
#include "support/files.h"

namespace tindrel::acquisition {
namespace {

using namespace ranged_testing;
using ::testing::Each;
using ::testing::Le;
using tindrel::testing::count_of;
using tindrel::testing::read_file;
using tindrel::testing::write_file;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// The Range headers of chunk requests in the order they were made.
std::vector<std::string> ranges_in_order(const FakeHub& hub) {
    std::vector<std::string> ranges;
    for (const auto& request : hub.requests())
        if (request.range && *request.range != "bytes=0-0") ranges.push_back(*request.range);
    return ranges;
}

std::vector<int> logged_concurrency(const std::string& log_text) {
    static const std::regex warning("model range download failed file=\\S+ chunk=\\d+ concurrency=(\\d+)");
    std::vector<int> values;
    for (std::sregex_iterator it(log_text.begin(), log_text.end(), warning), end; it != end; ++it)
        values.push_back(std::stoi((*it)[1]));
    return values;
}

TEST_F(RangedDownloadTest, ALinkThatDropsEveryFewKiBFinishesInOnePassEachRequestGoingOnWhereTheLastStopped) {
    serve(THREE_CHUNKS, FakeHub::generated_sha256_hex(THREE_CHUNKS));
    hub.set_fault(REPO, FILE_NAME, {.drop_after_bytes = CHUNK / 4});
    RangedDownloadOptions chosen = options();
    chosen.min_resume_bytes = CHUNK / 8;

    const RangedDownloadResult result = download(chosen);

    EXPECT_EQ(read_file(destination), generated(THREE_CHUNKS));
    EXPECT_EQ(result.sha256, FakeHub::generated_sha256_hex(THREE_CHUNKS));
    EXPECT_TRUE(sleeps.empty());  // no failed pass
    std::vector<std::string> expected;
    for (std::int64_t index = 0; index < 3; ++index) {
        const ChunkRange range = chunk_range(index, THREE_CHUNKS, CHUNK);
        for (std::int64_t start = range.first; start <= range.last; start += CHUNK / 4)
            expected.push_back("bytes=" + std::to_string(start) + "-" + std::to_string(range.last));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chunk_requests(), expected);
    EXPECT_EQ(reports().back().retry_count, 0);
    EXPECT_EQ(logged_concurrency(log.text()).size(), 0u);
}

TEST_F(RangedDownloadTest, ATrickleFailsEveryPassUnderTheFloorKeepsWhatArrivedAndNeverSucceeds) {
    serve(THREE_CHUNKS, "tag");
    hub.set_fault(REPO, FILE_NAME, {.trickle_bytes_per_second = 200, .spare_requests = 1});
    RangedDownloadOptions chosen = options();
    chosen.chunk_floor_bytes_per_second = 1000;
    chosen.chunk_stall_window = std::chrono::milliseconds(1000);
    chosen.min_resume_bytes = CHUNK / 8;
    const auto started = Clock::now();

    EXPECT_EQ(error_of([&] { download(chosen); }),
              "Не удалось скачать 3 блоков model.bin; прогресс сохранён.");

    EXPECT_LT(seconds_since(started), 30.0);
    EXPECT_THAT(sleeps, ElementsAre(1.0, 2.0, 4.0, 8.0));
    // One wave per pass, as wide as the halved width allows: 3, 3, 2, 1 and 1 chunks.
    EXPECT_EQ(ranges_in_order(hub).size(), 10u);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_THAT(log.text(), HasSubstr("stalled"));
    // What trickled in is on disk and in the state, and progress showed it long before a piece filled.
    const auto state = load_partial_state(destination);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->partial_chunks.size(), 3u);
    for (const auto& [index, bytes] : state->partial_chunks) {
        EXPECT_GT(bytes, 0) << index;
        EXPECT_EQ(read_file(part()).substr(static_cast<std::size_t>(index * CHUNK),
                                           static_cast<std::size_t>(bytes)),
                  generated(THREE_CHUNKS)
                      .substr(static_cast<std::size_t>(index * CHUNK), static_cast<std::size_t>(bytes)));
    }
    bool early_report = false;
    for (const RangeReport& report : reports())
        early_report |= report.downloaded > 0 && report.downloaded < 4096;
    EXPECT_TRUE(early_report);
}

TEST_F(RangedDownloadTest, AServerThatNeverAnswersCostsOneWaitPerPassAtFullWidthAndEndsAfterFivePasses) {
    const std::int64_t size = 20 * CHUNK;
    serve(size, "tag");
    hub.set_fault(REPO, FILE_NAME, {.no_answer = true, .spare_requests = 1});  // the size query is answered
    RangedDownloadOptions chosen = options();
    chosen.chunk_stall_window = std::chrono::milliseconds(1000);
    const auto started = Clock::now();

    EXPECT_EQ(error_of([&] { download(chosen); }),
              "Не удалось скачать 20 блоков model.bin; прогресс сохранён.");

    // Five waits of about a second each: no wave after the first of a pass, no halving.
    EXPECT_LT(seconds_since(started), 20.0);
    EXPECT_THAT(logged_concurrency(log.text()), ::testing::AllOf(::testing::SizeIs(40), Each(8)));
    EXPECT_EQ(ranges_in_order(hub).size(), 40u);
    EXPECT_THAT(sleeps, ElementsAre(1.0, 2.0, 4.0, 8.0));
}

TEST_F(RangedDownloadTest, AFailedPassInWhichBytesArrivedStillHalvesTheConcurrency) {
    serve(THREE_CHUNKS, "tag");
    hub.set_fault(REPO, FILE_NAME, {.drop_after_bytes = 100});
    RangedDownloadOptions chosen = options();

    EXPECT_EQ(error_of([&] { download(chosen); }),
              "Не удалось скачать 3 блоков model.bin; прогресс сохранён.");
    // Once the width is below the number of chunks, a pass whose chunks all failed leaves the rest
    // for the next one.
    std::vector<int> concurrency = logged_concurrency(log.text());
    EXPECT_EQ(concurrency, (std::vector<int>{8, 8, 8, 4, 4, 4, 2, 2, 1, 1}));
    // Each request went on from the bytes the ones before kept.
    const auto state = load_partial_state(destination);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->partial_chunks, (std::map<std::int64_t, std::int64_t>{{0, 500}, {1, 300}, {2, 200}}));
}

TEST_F(RangedDownloadTest, ADownloadKilledMidChunkLeavesAStateFromWhichTheNextRunGoesOnWithinTheChunk) {
    const std::int64_t size = 2 * CHUNK;
    serve(size, FakeHub::generated_sha256_hex(size));
    hub.set_fault(REPO, FILE_NAME, {.stall_after_bytes = CHUNK / 2 + 100});
    std::atomic<bool> cancel{false};
    RangedDownloadOptions chosen = options();
    chosen.cancel_event = [&] { return cancel.load(); };
    BackgroundDownload first([&] { return download(chosen); });

    // What a process killed now would leave: the files as they are once the state names the bytes.
    ASSERT_TRUE(eventually([&] {
        const auto state = load_partial_state(destination);
        return state && state->partial_chunks.size() == 2;
    }));
    const std::string left_part = read_file(part());
    const std::string left_state = read_file(state());
    cancel = true;
    hub.release_stalls();
    EXPECT_THROW(first.result(), DownloadCancelled);
    hub.clear_fault(REPO, FILE_NAME);
    write_file(part(), left_part);
    write_file(state(), left_state);
    const auto recorded = load_partial_state(destination);
    ASSERT_TRUE(recorded);
    hub.clear_requests();

    const RangedDownloadResult result = download();

    EXPECT_TRUE(result.resumed);
    EXPECT_EQ(read_file(destination), generated(size));
    std::vector<std::string> expected;
    for (const auto& [index, bytes] : recorded->partial_chunks) {
        EXPECT_GE(bytes, 1) << index;
        expected.push_back("bytes=" + std::to_string(index * CHUNK + bytes) + "-" +
                           std::to_string(index * CHUNK + CHUNK - 1));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chunk_requests(), expected);
    EXPECT_GT(reports().back().resumed_bytes, 0);
}

TEST_F(RangedDownloadTest, AStateOfTheOlderShapeStillResumesAndOneWithCutOffChunksGoesOnInsideThem) {
    serve(THREE_CHUNKS, "tag-1");
    // The shape earlier versions wrote: no key beyond these seven.
    std::string part_bytes = generated(THREE_CHUNKS);
    for (std::size_t i = CHUNK; i < 2 * CHUNK; ++i) part_bytes[i] = '\xEE';
    write_file(part(), part_bytes);
    write_file(state(),
               "{\"chunk_size\":65536,\"completed\":[0,2],\"etag\":\"tag-1\",\"sha256\":null,"
               "\"total_size\":163840,\"updated_at\":1.5,\"version\":1}");
    EXPECT_TRUE(download().resumed);
    EXPECT_EQ(read_file(destination), generated(THREE_CHUNKS));
    EXPECT_THAT(chunk_requests(), ElementsAre(chunk_range_header(1, THREE_CHUNKS)));

    // Chunk 1 cut off after 1000 bytes: only the rest of it is asked for. An entry that is no number
    // of bytes, or names a chunk out of range, is ignored on its own.
    fs::remove(destination);
    hub.clear_requests();
    part_bytes = generated(THREE_CHUNKS);
    for (std::size_t i = CHUNK + 1000; i < 2 * CHUNK; ++i) part_bytes[i] = '\xEE';
    write_file(part(), part_bytes);
    write_file(state(),
               "{\"chunk_size\":65536,\"completed\":[0,2],\"etag\":\"tag-1\",\"partial_chunks\":"
               "{\"1\":1000,\"7\":5,\"x\":3,\"2\":\"many\"},\"sha256\":null,\"total_size\":163840,"
               "\"updated_at\":1.5,\"version\":1}");
    const RangedDownloadResult result = download();
    EXPECT_TRUE(result.resumed);
    EXPECT_EQ(read_file(destination), generated(THREE_CHUNKS));
    EXPECT_THAT(chunk_requests(), ElementsAre("bytes=" + std::to_string(CHUNK + 1000) + "-131071"));
    EXPECT_EQ(reports().back().resumed_bytes, CHUNK + CHUNK / 2 + 1000);
}

TEST_F(RangedDownloadTest, WithoutAnEntityTagOnlyAnUnchangedLastModifiedLetsADownloadResume) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::optional<std::string> after;
        bool resumes;
    };
    const Case cases[] = {
        {"unchanged", "Tue, 01 Dec 2026 10:00:00 GMT", "Tue, 01 Dec 2026 10:00:00 GMT", true},
        {"a same-size upload", "Tue, 01 Dec 2026 10:00:00 GMT", "Wed, 02 Dec 2026 08:00:00 GMT", false},
        {"no Last-Modified", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.add_file(
            {.repo_id = REPO, .path = FILE_NAME, .generated_size = THREE_CHUNKS, .last_modified = c.before});
        hub.set_fault(REPO, FILE_NAME, {.status = 500, .status_count = -1, .spare_requests = 2});
        RangedDownloadOptions chosen = options();
        chosen.profile = "stable";  // chunk 0 arrives, the rest fail
        EXPECT_THAT(error_of([&] { download(chosen); }), HasSubstr("прогресс сохранён"));
        ASSERT_EQ(load_partial_state(destination)->completed.size(), 1u);
        EXPECT_EQ(load_partial_state(destination)->last_modified, c.before);

        // The new upload has the same size and other bytes.
        std::string replacement = generated(THREE_CHUNKS);
        for (char& byte : replacement) byte = static_cast<char>(~static_cast<unsigned char>(byte));
        const bool changed = c.before != c.after || !c.before;
        hub.replace_file({.repo_id = REPO,
                          .path = FILE_NAME,
                          .content = changed ? replacement : generated(THREE_CHUNKS),
                          .last_modified = c.after});
        hub.clear_fault(REPO, FILE_NAME);
        hub.clear_requests();
        sleeps.clear();
        const RangedDownloadResult result = download();
        EXPECT_EQ(result.resumed, c.resumes);
        EXPECT_EQ(read_file(destination), changed ? replacement : generated(THREE_CHUNKS));
        EXPECT_EQ(chunk_requests().size(), c.resumes ? 2u : 3u);
        fs::remove(destination);
    }
}

TEST_F(RangedDownloadTest, AnAnnouncedSizeNoDiskHoldsIsRefusedBeforeAnyFileOrStructureIsMade) {
    const std::int64_t sizes[] = {std::int64_t{1} << 52, std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t size : sizes) {
        SCOPED_TRACE(size);
        hub.add_file({.repo_id = REPO, .path = FILE_NAME, .generated_size = size, .etag = "huge"});
        const std::string text = error_of([&] { download(); });
        EXPECT_THAT(text, ::testing::StartsWith("Недостаточно места на диске для model.bin: нужно "));
        EXPECT_THAT(text, ::testing::MatchesRegex(".*нужно [0-9.]+ ГБ, свободно [0-9.]+ (ГБ|МБ)\\."));
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(fs::exists(state()));
        EXPECT_TRUE(chunk_requests().empty());
    }
    // What is already on disk counts: 100 KiB free hold the 32 KiB left of a resumed file.
    serve(THREE_CHUNKS, "tag");
    write_file(part(), generated(2 * CHUNK));
    RangedDownloadOptions chosen = options();
    chosen.free_space = [](const fs::path&) { return std::int64_t{100 * 1024}; };
    EXPECT_TRUE(download(chosen).resumed);
    fs::remove(destination);
    EXPECT_EQ(error_of([&] { download(chosen); }),
              "Недостаточно места на диске для model.bin: нужно 0.2 МБ, свободно 0.1 МБ.");
}

// A small tmpfs of its own under the test's folder; unmounted again at the end.
class SmallDisk {
public:
    SmallDisk(const fs::path& where, const char* size) : where_(where) {
        fs::create_directories(where_);
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

TEST_F(RangedDownloadTest, AFullDiskEndsTheDownloadAtOnceNamingTheDiskAndTheSpaceStillNeeded) {
    const fs::path disk_folder = dir / "small-disk";
    const SmallDisk disk(disk_folder, "256k");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    const std::int64_t size = 64 * CHUNK;  // 4 MiB on a disk of 256 KiB
    serve(size, "tag");
    RangedDownloadOptions chosen = options();
    // The disk claims room it does not have (another program fills it meanwhile).
    chosen.free_space = [](const fs::path&) { return std::numeric_limits<std::int64_t>::max() / 2; };
    const fs::path target = disk_folder / FILE_NAME;
    const auto started = Clock::now();

    const std::string text = error_of([&] { resumable_http_download(url(), target, chosen); });

    EXPECT_THAT(text, ::testing::StartsWith("Закончилось место на диске (" + disk_folder.string() +
                                            "): для model.bin нужно ещё "));
    EXPECT_LT(seconds_since(started), 20.0);
    EXPECT_TRUE(sleeps.empty());  // no pass after the disk was found full
    // Ended at once: far fewer requests than the one pass over all 64 chunks that a disk with room
    // would take, let alone five passes of failing ones (threads already asking when the disk
    // filled may still get their answers).
    EXPECT_LT(chunk_requests().size(), 32u);
    EXPECT_THAT(log.text(), HasSubstr("No space left on device"));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(RangedDownloadTest, ANameAtTheFileSystemsLimitGetsSiblingsThatFitAndStillResumes) {
    const std::string long_name = std::string(246, 'm') + ".bin";  // 250 bytes
    hub.add_file({.repo_id = REPO, .path = long_name, .generated_size = THREE_CHUNKS, .etag = "tag"});
    hub.set_fault(REPO, long_name, {.status = 500, .status_count = -1, .spare_requests = 2});
    const fs::path target = dir / "models" / long_name;
    const std::string long_url = hub.endpoint() + "/" + REPO + "/resolve/main/" + long_name;
    RangedDownloadOptions chosen = options();
    chosen.profile = "stable";

    EXPECT_THAT(error_of([&] { resumable_http_download(long_url, target, chosen); }),
                HasSubstr("прогресс сохранён"));
    for (const auto& entry : fs::directory_iterator(target.parent_path()))
        EXPECT_LE(entry.path().filename().string().size(), 255u) << entry.path();
    EXPECT_NE(partial_state_path(target).filename(), target.filename().string() + ".part.json");
    EXPECT_NE(partial_state_path(target),
              partial_state_path(dir / "models" / (std::string(246, 'm') + ".bim")));
    ASSERT_TRUE(load_partial_state(target));

    hub.clear_fault(REPO, long_name);
    hub.clear_requests();
    EXPECT_TRUE(resumable_http_download(long_url, target, options()).resumed);
    EXPECT_EQ(read_file(target), generated(THREE_CHUNKS));
    EXPECT_EQ(chunk_requests().size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tindrel::acquisition
