// The download engine end to end, against the loopback fake hub: answers from disk, recovery of
// bad final files, name resolution, the ranged download of one file or several, cancellation, and
// what the records, errors and log let out.

#include "acquisition/download_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/ranged_download.h"
#include "core/digest.h"
#include "support/fake_hub.h"
#include "support/files.h"
#include "support/http_proxy.h"
#include "support/hub_environment.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::acquisition {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::FakeHubFault;
using testing::FakeHubFile;

constexpr const char* REPO = "owner/model";

std::string generated_content(std::int64_t size) { return FakeHub::generated_content(size); }

// Every text of a record, to look for what must never be in one.
std::string record_text(const ModelDownloadProgress& record) {
    // Joins the text fields of the record, with an absent optional counting as an empty string.
    // NeverLetsTheTokenOut searches this text, so a text field added to the record has to be added
    // here too or that test will not look at it.
    return record.job_id + "|" + record.model_kind + "|" + record.stage + "|" + record.route.value_or("") + "|" +
           record.engine.value_or("") + "|" + record.detail.value_or("");
}

// The names in a folder that are quarantined copies of `name`.
std::vector<std::string> quarantined(const fs::path& folder, const std::string& name) {
    // Dots in `name` are escaped first, so "model.bin" gives the pattern
    // model\.bin\.corrupt-[0-9a-f]{8} and "modelxbin" cannot match. Only dots are escaped: a name
    // passed here must hold no other character that is special in an expression.
    const std::regex pattern(std::regex_replace(name, std::regex(R"([.])"), R"(\.)") + R"(\.corrupt-[0-9a-f]{8})");
    std::vector<std::string> found;
    for (const auto& entry : testing::names_in(folder)) {
        if (std::regex_match(entry, pattern)) found.push_back(entry);
    }
    return found;
}

// GoogleTest builds a new fixture for each TEST_F, so hub, folder, log and records start fresh per
// test but not per table case. A test that loops over cases has to reset what it counts itself:
// the destination folder, `records_` and the hub's request list.
class DownloadModelRequest : public ::testing::Test {
protected:
    // Gives the smallest request aimed at the fake hub and at `models_`. Tests then change single
    // fields; with no filenames it only becomes useful once patterns or expressions are set.
    ModelDownloadRequest request(std::vector<std::string> filenames = {}) const {
        ModelDownloadRequest request;
        request.job_id = "job-7";
        request.model_kind = "stt:test";
        request.repo_id = REPO;
        request.destination = models_.string();
        request.endpoint = hub_.endpoint();
        request.filenames = std::move(filenames);
        return request;
    }

    void add(const std::string& path, const std::string& content, const std::string& repo = REPO) {
        hub_.add_file({.repo_id = repo, .path = path, .content = content});
    }

    ModelDownloadResult download(const ModelDownloadRequest& request, const CancelEvent& cancel = {}) {
        return download_model_request(request, recorder(), cancel);
    }

    // The callback captures the fixture and appends every record under `mutex_`. The hook
    // `on_record_` is read without the lock, so it must be set before the download starts and not
    // be changed while one runs.
    ProgressCallback recorder() {
        return [this](const ModelDownloadProgress& record) {
            // The hook runs before the lock is taken because `mutex_` is not recursive: a hook
            // that called records() while it was held would block itself. It also means that a
            // fault cleared or a flag raised by the hook takes effect before the record is stored.
            if (on_record_) on_record_(record);
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        };
    }

    // Returns a copy made under the lock, in order of arrival. An empty stage selects every
    // record.
    std::vector<ModelDownloadProgress> records(const std::string& stage = "") {
        std::lock_guard lock(mutex_);
        std::vector<ModelDownloadProgress> chosen;
        for (const auto& record : records_) {
            if (stage.empty() || record.stage == stage) chosen.push_back(record);
        }
        return chosen;
    }

    // A set, because the number of progress records for a file depends on timing while their
    // distinct texts do not. A record without detail shows up as an empty string.
    std::set<std::string> details(const std::string& stage) {
        std::set<std::string> found;
        for (const auto& record : records(stage)) found.insert(record.detail.value_or(""));
        return found;
    }

    // The ranges asked for one file's resolve URL, in order.
    std::vector<std::string> ranges_of(const std::string& path, const std::string& repo = REPO) const {
        // The path must match exactly, so listing requests and requests that reach the storage
        // host under /cdn/ are left out. A request without a range is kept as "none" instead of
        // being dropped.
        std::vector<std::string> ranges;
        for (const auto& request : hub_.requests()) {
            if (request.path == "/" + repo + "/resolve/main/" + path) ranges.push_back(request.range.value_or("none"));
        }
        return ranges;
    }

    // Adds one for each path that contains "/resolve/", whichever file or repository it names.
    // Listing calls do not count, so zero means that no file content was asked for.
    std::size_t resolve_requests() const {
        std::size_t count = 0;
        for (const auto& request : hub_.requests()) count += request.path.find("/resolve/") != std::string::npos;
        return count;
    }

    testing::TestLog log_;
    testing::HubEnvironment environment_;
    FakeHub hub_;
    testing::TempDir dir_;
    // Initialised from `dir_`, and members are built in the order of declaration, so it has to
    // stay below `dir_`.
    fs::path models_ = dir_ / "models";
    std::function<void(const ModelDownloadProgress&)> on_record_;
    std::mutex mutex_;
    std::vector<ModelDownloadProgress> records_;
};

// The whole path of one successful download. It starts with a "checking" record of 0 bytes and no
// total, goes through "downloading" records that count bytes, and closes with one "downloaded"
// record that counts 1 of 1.
TEST_F(DownloadModelRequest, FetchesASingleFileAndReportsEachStage) {
    const std::string content = "weights of a small model";
    add("ggml-small.bin", content);
    ModelDownloadRequest single = request({"ggml-small.bin"});
    single.expected_size_bytes = static_cast<std::int64_t>(content.size());
    single.expected_sha256 = core::sha256_hex(content);

    const ModelDownloadResult result = download(single);

    EXPECT_EQ(result.job_id, "job-7");
    EXPECT_EQ(result.path, (models_ / "ggml-small.bin").string());
    EXPECT_EQ(result.route, "direct");
    EXPECT_EQ(result.engine, "http");
    EXPECT_FALSE(result.resumed);
    EXPECT_EQ(result.sha256, core::sha256_hex(content));
    EXPECT_EQ(testing::read_file(models_ / "ggml-small.bin"), content);
    EXPECT_EQ(testing::names_in(models_), std::vector<std::string>{"ggml-small.bin"});

    const auto all = records();
    // At least one record for each of checking, downloading and downloaded. It is an ASSERT
    // because front() and back() on an empty vector would be undefined.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front().stage, "checking");
    EXPECT_EQ(all.front().downloaded_bytes, 0);
    EXPECT_FALSE(all.front().total_bytes.has_value());
    EXPECT_EQ(all.front().route, "direct");
    EXPECT_EQ(all.front().detail, "Маршрут: direct");
    const ModelDownloadProgress& last = all.back();
    EXPECT_EQ(last.stage, "downloaded");
    // The closing record counts units, not bytes: 1 of 1 is a finished model. Only the
    // "downloading" records below carry byte counts.
    EXPECT_EQ(last.downloaded_bytes, 1);
    EXPECT_EQ(last.total_bytes, 1);
    EXPECT_EQ(last.route, "direct");
    EXPECT_EQ(last.engine, "http");
    EXPECT_EQ(last.resumed_bytes, 0);
    EXPECT_EQ(last.detail, "Модель скачана и проверена");
    const auto downloading = records("downloading");
    ASSERT_FALSE(downloading.empty());
    for (const auto& record : downloading) {
        EXPECT_EQ(record.detail, "HTTP Range 1/1 · ggml-small.bin");
        EXPECT_EQ(record.engine, "http");
        EXPECT_EQ(record.route, "direct");
        EXPECT_EQ(record.total_bytes, static_cast<std::int64_t>(content.size()));
    }
    // Progress has to reach the full size before the stage changes; here that is 24 of 24 bytes.
    EXPECT_EQ(downloading.back().downloaded_bytes, static_cast<std::int64_t>(content.size()));
    for (const auto& record : all) {
        EXPECT_EQ(record.job_id, "job-7");
        EXPECT_EQ(record.model_kind, "stt:test");
        EXPECT_GT(record.updated_at, 0.0);
    }
    EXPECT_TRUE(records("fallback").empty());
}

// Nothing is added to the hub, so the answers can come only from the files each case writes. The
// request list is not cleared between cases, which lets the one check at the end cover all of
// them.
TEST_F(DownloadModelRequest, AnswersFromDiskWithoutTheNetwork) {
    const std::string content = "cached weights";
    const struct {
        const char* name;
        // Writes the files under `folder` and returns the request. The loop then sets the
        // destination to that folder, because request() points at `models_`.
        std::function<ModelDownloadRequest(const fs::path& folder)> arrange;
        // Relative to the case's folder; empty means that the result names the folder itself, as
        // it does for a download of several files.
        std::string expected_path;
    } cases[] = {
        {"single file with size and digest",
         [&](const fs::path& folder) {
             testing::write_file(folder / "model.bin", content);
             ModelDownloadRequest r = request({"model.bin"});
             r.expected_size_bytes = static_cast<std::int64_t>(content.size());
             r.expected_sha256 = core::sha256_hex(content);
             return r;
         },
         "model.bin"},
        {"single file without expectations",
         [&](const fs::path& folder) {
             testing::write_file(folder / "sub" / "model.bin", content);
             return request({"sub/model.bin"});
         },
         "sub/model.bin"},
        {"required files anywhere below",
         [&](const fs::path& folder) {
             // The required name is plain "config.json" while the file lies in a/b, so a required
             // file counts as present at any depth below the destination.
             testing::write_file(folder / "a" / "b" / "config.json", "{}");
             testing::write_file(folder / "weights.bin", content);
             ModelDownloadRequest r = request();
             r.allow_patterns = {"*"};
             r.required_files = {"config.json", "weights.bin"};
             return r;
         },
         ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records_.clear();
        const fs::path folder = models_ / std::to_string(index++);
        ModelDownloadRequest cached = c.arrange(folder);
        cached.destination = folder.string();
        const ModelDownloadResult result = download(cached);
        EXPECT_EQ(result.path, c.expected_path.empty() ? folder.string() : (folder / c.expected_path).string());
        EXPECT_EQ(result.route, "cache");
        EXPECT_EQ(result.engine, "cache");
        EXPECT_FALSE(result.resumed);
        // Holds for the first case too, which supplies a digest: an answer from the cache reports
        // none.
        EXPECT_FALSE(result.sha256.has_value());
        const auto all = records();
        // Exactly one record: a cached answer has no "checking" stage before it.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].stage, "cached");
        EXPECT_EQ(all[0].downloaded_bytes, 1);
        EXPECT_EQ(all[0].total_bytes, 1);
        EXPECT_EQ(all[0].detail, "Модель уже есть в локальном кэше");
    }
    EXPECT_TRUE(hub_.requests().empty());
}

// One missing required file is enough to go to the network, but only that file is fetched. The
// local weights.bin has 13 bytes and the remote one 14, and it is still kept: in a download of
// several files a non-empty file is accepted as it is.
TEST_F(DownloadModelRequest, AMissingRequiredFileFetchesTheListingAndKeepsFilesAlreadyThere) {
    add("config.json", "{\"layers\": 4}");
    add("weights.bin", "remote weights");
    testing::write_file(models_ / "weights.bin", "local weights");
    ModelDownloadRequest multi = request();
    multi.allow_patterns = {"*.json", "*.bin"};
    multi.required_files = {"config.json", "weights.bin"};

    const ModelDownloadResult result = download(multi);

    EXPECT_EQ(result.path, models_.string());
    EXPECT_EQ(result.engine, "http");
    EXPECT_EQ(testing::read_file(models_ / "config.json"), "{\"layers\": 4}");
    EXPECT_EQ(testing::read_file(models_ / "weights.bin"), "local weights");
    EXPECT_TRUE(ranges_of("weights.bin").empty());
    // The file that is skipped still counts in the total, hence 1/2 and not 1/1.
    EXPECT_EQ(details("downloading"), std::set<std::string>{"HTTP Range 1/2 · config.json"});
}

// Each file is judged separately: a.bin has content and stays, b.bin exists but is empty and is
// fetched, sub/c.bin is missing and is fetched into a new subfolder.
TEST_F(DownloadModelRequest, FetchesSeveralFilesSkippingNonEmptyOnes) {
    add("a.bin", "remote a");
    add("b.bin", "remote b");
    add("sub/c.bin", "remote c");
    testing::write_file(models_ / "a.bin", "local a");
    testing::write_file(models_ / "b.bin", "");

    const ModelDownloadResult result = download(request({"a.bin", "b.bin", "sub/c.bin"}));

    EXPECT_EQ(result.path, models_.string());
    EXPECT_EQ(result.engine, "http");
    EXPECT_FALSE(result.sha256.has_value());
    EXPECT_EQ(testing::read_file(models_ / "a.bin"), "local a");
    EXPECT_EQ(testing::read_file(models_ / "b.bin"), "remote b");
    EXPECT_EQ(testing::read_file(models_ / "sub" / "c.bin"), "remote c");
    EXPECT_TRUE(ranges_of("a.bin").empty());
    // Numbers follow the position in the request, so with a.bin skipped the first text seen is
    // 2/3.
    EXPECT_EQ(details("downloading"), (std::set<std::string>{"HTTP Range 2/3 · b.bin", "HTTP Range 3/3 · sub/c.bin"}));
    // One closing record for the whole set, not one for each file.
    EXPECT_EQ(records("downloaded").size(), 1u);
}

TEST_F(DownloadModelRequest, ResumesATruncatedFinalFileFromItsWholeChunks) {
    // One whole chunk of 16777216 bytes plus 1000 more. The file on disk holds exactly the first
    // chunk, so only bytes 16777216 to 16778215 are missing.
    const std::int64_t size = DEFAULT_CHUNK_SIZE + 1000;
    hub_.add_file({.repo_id = REPO, .path = "model.bin", .generated_size = size});
    const std::string truncated = generated_content(DEFAULT_CHUNK_SIZE);
    // A link under the model's name is resumed from a copy: the file it points to is left alone.
    const fs::path elsewhere = dir_ / "elsewhere" / "model.bin";
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "symbolic link" : "plain file");
        fs::remove_all(models_);
        hub_.clear_requests();
        records_.clear();
        if (linked) {
            testing::write_file(elsewhere, truncated);
            fs::create_directories(models_);
            fs::create_symlink(elsewhere, models_ / "model.bin");
        } else {
            testing::write_file(models_ / "model.bin", truncated);
        }
        ModelDownloadRequest single = request({"model.bin"});
        single.expected_size_bytes = size;
        single.expected_sha256 = FakeHub::generated_sha256_hex(size);

        const ModelDownloadResult result = download(single);

        EXPECT_TRUE(result.resumed);
        EXPECT_EQ(result.sha256, FakeHub::generated_sha256_hex(size));
        // The finished model is a regular file in both cases. Had the download written through the
        // link, the file in `elsewhere` would have grown, which the check after the loop would
        // show.
        EXPECT_FALSE(fs::is_symlink(models_ / "model.bin"));
        EXPECT_EQ(core::sha256_file_hex(models_ / "model.bin"), FakeHub::generated_sha256_hex(size));
        EXPECT_EQ(testing::names_in(models_), std::vector<std::string>{"model.bin"});
        const auto ranges = ranges_of("model.bin");
        // "bytes=0-0" is the one-byte size query and is allowed. Every other range that starts at
        // 0 would fetch the first chunk again, although it is already on disk.
        for (const auto& range : ranges) {
            EXPECT_FALSE(range.starts_with("bytes=0-") && range != "bytes=0-0") << "chunk 0 fetched again: " << range;
        }
        EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=16777216-16778215"), ranges.end());
        // Resumed bytes follow the units of their stage: 1 in the closing record, the real
        // 16777216 bytes while downloading.
        EXPECT_EQ(records("downloaded").back().resumed_bytes, 1);
        EXPECT_EQ(records("downloading").back().resumed_bytes, DEFAULT_CHUNK_SIZE);
    }
    EXPECT_EQ(testing::read_file(elsewhere), truncated);
    // One message for each of the two cases, since the log is not reset inside the loop.
    EXPECT_EQ(testing::count_of(log_.text(), "preserved truncated managed model for HTTP resume"), 2u);
}

// The three ways a final file can fail without being resumable. "wrong digest" has the expected 21
// bytes, so only the hash can tell it apart; "empty" is shorter than expected, yet it is moved
// aside and not kept for a resume.
TEST_F(DownloadModelRequest, MovesAsideAFinalFileThatIsNotTheModelAndKeepsIt) {
    const std::string content = "the right model bytes";
    add("model.bin", content);
    const struct {
        const char* name;
        std::string on_disk;
    } cases[] = {
        {"longer", content + " and more"},
        {"wrong digest", std::string(content.size(), 'x')},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models_);
        testing::write_file(models_ / "model.bin", c.on_disk);
        ModelDownloadRequest single = request({"model.bin"});
        single.expected_size_bytes = static_cast<std::int64_t>(content.size());
        single.expected_sha256 = core::sha256_hex(content);

        const ModelDownloadResult result = download(single);

        EXPECT_FALSE(result.resumed);
        EXPECT_EQ(testing::read_file(models_ / "model.bin"), content);
        const auto aside = quarantined(models_, "model.bin");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(testing::read_file(models_ / aside[0]), c.on_disk);
        // The model and its quarantined copy, and nothing else: no partial or state file is left
        // behind.
        EXPECT_EQ(testing::names_in(models_).size(), 2u);
    }
    EXPECT_EQ(testing::count_of(log_.text(), "quarantined invalid managed model"), 3u);
}

// A listing that fails with 500 does not end the search; the next candidate is asked. Three names
// match there, and c.Q4_K_M.gguf wins although the part file a-00001-of-00002 and b.Q8_0 both sort
// before it, so the first match in name order is not simply taken.
TEST_F(DownloadModelRequest, FindsTheFileByExpressionPastAFailingCandidate) {
    hub_.fail_listing("first/broken", 500);
    for (const char* name : {"a-00001-of-00002.Q4_K_M.gguf", "b.Q8_0.gguf", "c.Q4_K_M.gguf", "README.md"}) {
        add(name, std::string("content of ") + name, "second/models");
    }
    ModelDownloadRequest dynamic = request();
    dynamic.repo_id = "first/broken";
    dynamic.repo_candidates = {"first/broken", "second/models"};
    // The expression has to match only part of the name: this one describes just the ending.
    dynamic.filename_regexes = {R"(\.gguf$)"};

    const ModelDownloadResult result = download(dynamic);

    EXPECT_EQ(result.path, (models_ / "c.Q4_K_M.gguf").string());
    EXPECT_EQ(testing::read_file(models_ / "c.Q4_K_M.gguf"), "content of c.Q4_K_M.gguf");
    EXPECT_EQ(testing::names_in(models_), std::vector<std::string>{"c.Q4_K_M.gguf"});
    EXPECT_EQ(details("downloading"), std::set<std::string>{"HTTP Range 1/1 · c.Q4_K_M.gguf"});
}

// Both errors list every candidate. If all listings worked but no name matched, the text ends with
// the general reason; if a listing failed, its repository and error take that place, even though
// a/one was listed without a match.
TEST_F(DownloadModelRequest, SaysWhyNoCandidateGaveAFile) {
    add("notes.txt", "text", "a/one");
    add("model.bin", "bin", "b/two");
    hub_.fail_listing("c/three", 503);
    const struct {
        std::vector<std::string> candidates;
        std::string prefix;
        bool listing_error_follows;
    } cases[] = {
        {{"a/one", "b/two"}, "Не удалось найти файл модели в a/one, b/two: подходящие файлы не найдены", false},
        {{"a/one", "c/three"}, "Не удалось найти файл модели в a/one, c/three: c/three: ", true},
    };
    for (const auto& c : cases) {
        ModelDownloadRequest dynamic = request();
        dynamic.repo_id = c.candidates.front();
        dynamic.repo_candidates = c.candidates;
        dynamic.filename_regexes = {R"(\.gguf$)"};
        try {
            download(dynamic);
            ADD_FAILURE() << "no error for " << c.prefix;
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << text;
            // With the prefix already matched, this makes the first message exactly equal to its
            // prefix, and requires the second to go on with a non-empty error text after "c/three:
            // ".
            EXPECT_EQ(text.size() > c.prefix.size(), c.listing_error_follows) << text;
        }
    }
}

// A file name can come from a listing, from the best match of an expression or from the request
// itself, and the same rule holds for all three: the download fails and the error quotes the name.
TEST_F(DownloadModelRequest, RefusesANameThatWouldLeaveTheDestination) {
    add("model.bin", "fine");
    const struct {
        const char* name;
        std::function<ModelDownloadRequest()> arrange;
        const char* unsafe;
    } cases[] = {
        {"listed among several files",
         [&] {
             hub_.add_listing_entry(REPO, "../escape.bin", 4);
             ModelDownloadRequest r = request();
             r.allow_patterns = {"*"};
             return r;
         },
         "../escape.bin"},
        {"the best match of an expression",
         [&] {
             hub_.add_listing_entry("other/repo", "../../evil.gguf", 4);
             add("weights.bin", "x", "other/repo");
             ModelDownloadRequest r = request();
             r.repo_id = "other/repo";
             r.filename_regexes = {"gguf"};
             return r;
         },
         "../../evil.gguf"},
        {"named by the request", [&] { return request({"sub/../../outside.bin"}); }, "sub/../../outside.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            download(c.arrange());
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.unsafe), std::string::npos) << error.what();
        }
    }
    // These are the places the names would resolve to from dir_/models: ../escape.bin and
    // sub/../../outside.bin land in `dir_`, and ../../evil.gguf lands one folder higher, in its
    // parent.
    EXPECT_FALSE(fs::exists(dir_ / "escape.bin"));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil.gguf"));
    EXPECT_FALSE(fs::exists(dir_ / "outside.bin"));
    EXPECT_EQ(ranges_of("../escape.bin").size(), 0u);
}

TEST_F(DownloadModelRequest, StopsWhenCancelledAndKeepsWhatWasFetched) {
    const std::int64_t size = 3 * DEFAULT_CHUNK_SIZE;
    hub_.add_file({.repo_id = REPO, .path = "big.bin", .generated_size = size});
    // Slows the transfer of the three chunks, so that a flag raised on the first "downloading"
    // record is seen well before the file is complete.
    hub_.set_fault(REPO, "big.bin", {.piece_delay = std::chrono::milliseconds(2)});
    const struct {
        const char* stage;
        bool partial_kept;
    } cases[] = {
        {"checking", false},
        {"downloading", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        fs::remove_all(models_);
        hub_.clear_requests();
        records_.clear();
        // Atomic because the record callback sets it and the cancel event reads it, and the two
        // need not run on the same thread.
        std::atomic<bool> cancelled{false};
        // The hook refers to locals of this loop pass, so it is valid only until the pass ends.
        // The next pass replaces it before it downloads, and no download follows the loop.
        on_record_ = [&](const ModelDownloadProgress& record) {
            if (record.stage == c.stage) cancelled = true;
        };
        ModelDownloadRequest single = request({"big.bin"});
        single.expected_size_bytes = size;
        EXPECT_THROW(download(single, [&] { return cancelled.load(); }), DownloadCancelled);
        EXPECT_FALSE(fs::exists(models_ / "big.bin"));
        // The partial file and its state file go together: both remain when content was being
        // fetched, and neither exists when the stop came during the route check.
        EXPECT_EQ(fs::exists(partial_file_path(models_ / "big.bin")), c.partial_kept);
        EXPECT_EQ(fs::exists(partial_state_path(models_ / "big.bin")), c.partial_kept);
        // A stop in the "checking" stage must come before any request for file content, so the
        // count is zero exactly when nothing partial was kept.
        EXPECT_EQ(resolve_requests() > 0, c.partial_kept);
        EXPECT_TRUE(records("downloaded").empty());
    }
}

TEST_F(DownloadModelRequest, NeverLetsTheTokenOut) {
    // Both tokens contain "Secret", so one search for that word finds either of them, whole or in
    // part, in the records and the log.
    const std::string right = "hf_RightSecret4242";
    const std::string wrong = "hf_WrongSecret9999";
    hub_.set_token(right);
    hub_.require_token(REPO);
    add("model.bin", "private weights");
    add("config.json", "{}");

    ModelDownloadRequest single = request({"model.bin"});
    single.token = right;
    EXPECT_EQ(download(single).engine, "http");
    // Has to run before the refused downloads, whose requests carry the wrong token and would fail
    // this check.
    for (const auto& sent : hub_.requests()) EXPECT_TRUE(sent.authorization_matched) << sent.path;

    // The wrong token is tried on each way to a file: a direct name, a listing filtered by
    // patterns, and a search by expression. They ask for config.json because model.bin is on disk
    // by now and would be answered from the cache without using the token.
    const std::function<ModelDownloadRequest()> refused[] = {
        [&] {
            ModelDownloadRequest r = request({"config.json"});
            r.token = wrong;
            return r;
        },
        [&] {
            ModelDownloadRequest r = request();
            r.allow_patterns = {"*.json"};
            r.token = wrong;
            return r;
        },
        [&] {
            ModelDownloadRequest r = request();
            r.filename_regexes = {"json"};
            r.token = wrong;
            return r;
        },
    };
    for (const auto& arrange : refused) {
        try {
            download(arrange());
            ADD_FAILURE() << "a wrong token was accepted";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()).find(wrong), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()), "");
        }
    }
    for (const auto& record : records()) {
        EXPECT_EQ(record_text(record).find("Secret"), std::string::npos) << record_text(record);
    }
    const std::string log = log_.text();
    // Shows that the downloads did write to the log; without it, the search for "Secret" would
    // also pass on an empty log.
    EXPECT_NE(log.find("model download"), std::string::npos);
    EXPECT_EQ(log.find("Secret"), std::string::npos);
}

// Three downloads go to separate folders below `models_`, because a file left by an earlier one
// would be answered from the cache and no route would be used.
TEST_F(DownloadModelRequest, EveryRequestTakesTheChosenRoute) {
    add("config.json", "{}");
    add("model.bin", "weights over some route");
    testing::LoopbackProxy proxy;
    testing::LoopbackProxy refusing;
    refusing.refuse();

    environment_.set("HTTP_PROXY", proxy.url());
    ModelDownloadRequest through = request();
    through.allow_patterns = {"*"};
    through.route_policy = "proxy";
    through.destination = (models_ / "proxy").string();
    EXPECT_EQ(download(through).route, "proxy");
    EXPECT_EQ(testing::read_file(models_ / "proxy" / "model.bin"), "weights over some route");
    // At least the listing and two files. Equal counts at proxy and hub then mean that no request
    // went around the proxy, which works because this is the first download of the test.
    EXPECT_GT(proxy.request_count(), 2u);
    EXPECT_EQ(proxy.request_count(), hub_.requests().size());

    hub_.clear_requests();
    // A proxy that refuses is still configured, so the "direct" download can succeed only if it
    // ignores the variable.
    environment_.set("HTTP_PROXY", refusing.url());
    ModelDownloadRequest direct = request({"model.bin"});
    direct.route_policy = "direct";
    direct.destination = (models_ / "direct").string();
    EXPECT_EQ(download(direct).route, "direct");
    EXPECT_EQ(testing::read_file(models_ / "direct" / "model.bin"), "weights over some route");
    EXPECT_FALSE(hub_.requests().empty());

    // With a working proxy configured, "auto" measures both routes before it starts.
    records_.clear();
    environment_.set("HTTP_PROXY", proxy.url());
    // The proxy's count keeps growing through the test, so only the difference shows that the
    // probe went through it.
    const std::size_t proxied_before = proxy.request_count();
    ModelDownloadRequest automatic = request({"model.bin"});
    automatic.destination = (models_ / "auto").string();
    const ModelDownloadResult chosen = download(automatic);
    EXPECT_GT(proxy.request_count(), proxied_before);
    const auto checking = records("checking");
    ASSERT_FALSE(checking.empty());
    // Either route may win, since speeds on loopback vary. What is fixed is the form, with both
    // speeds to two decimals, and below it that the record names the same route as the result.
    const std::regex measured("Маршрут: (proxy|direct) · proxy: [0-9]+\\.[0-9]{2} MB/s · direct: [0-9]+\\.[0-9]{2} MB/s");
    EXPECT_TRUE(std::regex_match(checking.front().detail.value_or(""), measured)) << checking.front().detail.value_or("");
    EXPECT_EQ(checking.front().route, chosen.route);
}

// Slow by design: the ranged download backs off 1 s and 2 s before its third failed pass.
TEST_F(DownloadModelRequest, RechecksTheRouteAfterThreeFailedPasses) {
    add("model.bin", "weights behind a flaky link");
    hub_.set_fault(REPO, "model.bin", {.ignore_ranges = true});
    // The fault is lifted only when the recheck record arrives. If the engine did not recheck the
    // route after the third failed pass, the link would stay broken and the download could not
    // finish.
    on_record_ = [&](const ModelDownloadProgress& record) {
        if (record.stage == "checking" && record.retry_count == 3) hub_.clear_fault(REPO, "model.bin");
    };

    const ModelDownloadResult result = download(request({"model.bin"}));

    EXPECT_EQ(testing::read_file(models_ / "model.bin"), "weights behind a flaky link");
    EXPECT_EQ(result.route, "direct");
    std::vector<ModelDownloadProgress> rechecks;
    for (const auto& record : records("checking")) {
        // A retry count of 3 separates the recheck from the "checking" record at the start.
        if (record.retry_count == 3) rechecks.push_back(record);
    }
    ASSERT_EQ(rechecks.size(), 1u);
    EXPECT_EQ(rechecks[0].detail, "Повторная проверка сети · Маршрут: direct");
    EXPECT_EQ(rechecks[0].engine, "http");
    EXPECT_EQ(rechecks[0].route, "direct");
    // The recheck leaves both byte counts unset, unlike the first "checking" record, which reports
    // 0 bytes.
    EXPECT_FALSE(rechecks[0].downloaded_bytes.has_value());
    EXPECT_FALSE(rechecks[0].total_bytes.has_value());
}

TEST_F(DownloadModelRequest, TwoDownloadsOfOneFileAtOnceFetchItOnceAndBothFindTheFinishedFile) {
    const std::int64_t size = 3 * 1024 * 1024;
    hub_.add_file({.repo_id = REPO, .path = "model.bin", .generated_size = size,
                   .etag = FakeHub::generated_sha256_hex(size)});
    // Keeps the first download busy long enough for the second to find it running and wait.
    hub_.set_fault(REPO, "model.bin", {.piece_delay = std::chrono::milliseconds(10)});
    ModelDownloadRequest one = request({"model.bin"});
    one.expected_size_bytes = size;
    ModelDownloadRequest two = one;
    two.job_id = "job-8";
    std::optional<ModelDownloadResult> first;
    std::optional<ModelDownloadResult> second;
    {
        // The threads are joined when the inner block ends, so both results are complete before
        // they are read below it.
        std::jthread a([&] { first = download_model_request(one); });
        std::jthread b([&] { second = download_model_request(two); });
    }
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path, second->path);
    EXPECT_EQ(testing::read_file(models_ / "model.bin"), generated_content(size));
    // One set of chunks (and one size query) went out; the other download waited and checked the file.
    std::size_t chunk_requests = 0;
    for (const std::string& range : ranges_of("model.bin")) chunk_requests += range != "bytes=0-0";
    // The 3 MiB file is smaller than one chunk of 16 MiB, so a single download needs exactly one
    // chunk request; a second one would mean that both had fetched the file.
    EXPECT_EQ(chunk_requests, 1u);
    EXPECT_EQ(testing::names_in(models_), std::vector<std::string>{"model.bin"});
    EXPECT_NE(log_.text().find("waits for another download"), std::string::npos) << log_.text();
}

// The file is reached through a redirect whose query carries a signature, and the first pass
// breaks off after 10 of 1000 bytes, which makes the engine log a warning about that link. The
// warning must keep the path, so that the failure can be located, and drop the query.
TEST_F(DownloadModelRequest, WarningsAndErrorsNameStorageLinksWithoutTheirSignedQuery) {
    hub_.add_file({.repo_id = REPO, .path = "model.bin", .content = generated_content(1000),
                   .redirect_to_other_host = true,
                   .redirect_query = "X-Amz-Signature=s3cr3tsig&X-Amz-Credential=AKIDEXAMPLE"});
    hub_.set_fault(REPO, "model.bin", {.drop_after_bytes = 10});
    // After the first failed pass the link heals.
    on_record_ = [&](const ModelDownloadProgress& record) {
        if (record.retry_count == 1) hub_.clear_fault(REPO, "model.bin");
    };
    EXPECT_EQ(testing::read_file(download(request({"model.bin"})).path), generated_content(1000));
    const std::string text = log_.text();
    // The warning has to be there first; otherwise the two searches for the signature parts would
    // pass on a log that never mentioned the link.
    EXPECT_NE(text.find("model range download failed"), std::string::npos) << text;
    EXPECT_NE(text.find("/cdn/" + std::string(REPO) + "/resolve/main/model.bin"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3tsig"), std::string::npos) << text;
    EXPECT_EQ(text.find("AKIDEXAMPLE"), std::string::npos) << text;
}

}  // namespace
}  // namespace tindrel::acquisition
