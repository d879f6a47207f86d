// The hub client against a loopback hub: listings, downloads into a folder, refusals in words,
// broken transfers, the account check.

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "acquisition/hub_client.h"
#include "support/fake_hub.h"
#include "support/files.h"
#include "support/http_proxy.h"
#include "support/temp_dir.h"

namespace tindrel::acquisition {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::FakeHubFault;
using testing::FakeHubFile;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* REPO = "owner/model";
constexpr const char* TOKEN = "hf_secret_token_value";

std::string generated(std::int64_t size) { return FakeHub::generated_content(size); }

// Every file below the folder, "/"-separated, outside the client's own bookkeeping.
std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).generic_string();
        if (entry.is_regular_file() && !relative.starts_with(".cache/")) files.insert(relative);
    }
    return files;
}

// What the transfers of the client reported, per repository path.
class TransferLog {
public:
    TransferCounterFactory factory() {
        return [this](const std::string& path, std::optional<std::int64_t> total) {
            const std::lock_guard lock(mutex_);
            totals_[path] = total;
            return std::make_unique<Counter>(*this, path);
        };
    }
    std::map<std::string, std::int64_t> bytes() const {
        const std::lock_guard lock(mutex_);
        return bytes_;
    }
    std::map<std::string, std::optional<std::int64_t>> totals() const {
        const std::lock_guard lock(mutex_);
        return totals_;
    }

private:
    struct Counter : TransferCounter {
        Counter(TransferLog& log, std::string path) : log(log), path(std::move(path)) {}
        void update(std::int64_t amount) override {
            const std::lock_guard lock(log.mutex_);
            log.bytes_[path] += amount;
        }
        TransferLog& log;
        std::string path;
    };
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t> bytes_;
    std::map<std::string, std::optional<std::int64_t>> totals_;
};

class HubClientTest : public ::testing::Test {
protected:
    // The hub comes from HF_ENDPOINT of the client's environment, whose HF_HOME holds no token.
    std::unique_ptr<HubClient> client(std::optional<std::string> token = std::nullopt) {
        return std::make_unique<HubClient>(HubClientOptions{.token = std::move(token), .environment = &environment_});
    }
    void add(const std::string& path, std::string content, std::string etag = "v1", const std::string& repo = REPO) {
        hub_.add_file(FakeHubFile{.repo_id = repo, .path = path, .content = std::move(content), .etag = std::move(etag)});
    }
    std::string expect_hub_error(const std::function<void()>& call, long status) {
        try {
            call();
        } catch (const HubError& error) {
            EXPECT_EQ(error.http_status(), status) << error.what();
            const std::string text = error.what();
            EXPECT_EQ(text.find(TOKEN), std::string::npos) << text;
            return text;
        }
        ADD_FAILURE() << "no HubError";
        return {};
    }
    std::vector<testing::FakeHubRequest> requests_to(const std::string& path_part) const {
        std::vector<testing::FakeHubRequest> found;
        for (const auto& request : hub_.requests()) {
            if (request.path.find(path_part) != std::string::npos) found.push_back(request);
        }
        return found;
    }

    FakeHub hub_;
    TempDir home_;
    TempDir folder_;
    core::MapEnvironment environment_{{{"HF_ENDPOINT", hub_.endpoint()}, {"HF_HOME", home_.path().string()}}};
};

TEST_F(HubClientTest, ListingFollowsEveryPageAndKeepsOnlyFiles) {
    const std::vector<std::string> paths{"README.md", "config.json", "onnx/model.onnx", "onnx/fp16/model.onnx",
                                         "tokenizer/vocab.txt"};
    for (const auto& path : paths) add(path, "x");
    hub_.set_listing_page_size(2);
    const auto listed = client()->list_repo_files(REPO);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), std::set<std::string>(paths.begin(), paths.end()));
    EXPECT_EQ(listed.size(), paths.size());
    const auto pages = requests_to("/api/models/owner/model/tree/main");
    ASSERT_EQ(pages.size(), 4u);  // five files and three folders, two entries a page
    EXPECT_EQ(pages.front().query, "recursive=true");
    EXPECT_NE(pages.back().query.find("cursor=6"), std::string::npos);
}

TEST_F(HubClientTest, ListingRefusesANextPageOffTheEndpointsOrigin) {
    for (const auto& path : {"a.bin", "b.bin", "c.bin"}) add(path, "x");
    hub_.set_listing_page_size(1);
    // The hub names its pages under 127.0.0.1; reached as "localhost" that is another origin.
    environment_.set("HF_ENDPOINT", "http://localhost:" + std::to_string(hub_.port()));
    const std::string text = expect_hub_error([&] { client(TOKEN)->list_repo_files(REPO); }, 0);
    EXPECT_NE(text.find("it is not followed"), std::string::npos) << text;
    EXPECT_EQ(requests_to("/tree/").size(), 1u);
}

TEST_F(HubClientTest, UnsafeListingEntriesFailTheListingAndTheSnapshot) {
    const std::vector<std::string> entries{"../x", "/abs", "a//b", "a/./b"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        SCOPED_TRACE(entry);
        const std::string repo = "owner/unsafe-" + std::to_string(i);
        add("fine.bin", "fine", "v1", repo);
        hub_.add_listing_entry(repo, entry, 4);
        try {
            client()->list_repo_files(repo);
            ADD_FAILURE() << "listed";
        } catch (const UnsafeRepoPathError& error) {
            EXPECT_NE(std::string(error.what()).find("unsafe file name in repository listing: \"" + entry + "\""),
                      std::string::npos)
                << error.what();
        }
        const fs::path target = folder_ / repo;
        EXPECT_THROW(client()->snapshot_download(repo, {}, target), UnsafeRepoPathError);
        EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_TRUE(requests_to("/resolve/").empty());
}

TEST_F(HubClientTest, SnapshotPutsTheSelectedFilesAtTheirPathsAndReportsEveryByte) {
    const std::map<std::string, std::string> selected{
        {"config.json", R"({"a": 1})"},
        {"onnx/model.onnx", generated(300 * 1024)},
        {"onnx/data/weights.bin", generated(70 * 1024 + 3)},
        {"empty.json", ""},
    };
    for (const auto& [path, content] : selected) add(path, content);
    add("README.md", "not selected");
    hub_.add_file(FakeHubFile{.repo_id = REPO, .path = "onnx/large.onnx", .generated_size = 1 << 20, .etag = "L1",
                              .linked_etag = true});
    TransferLog transfers;
    const fs::path destination = folder_ / "models/model";
    EXPECT_EQ(client()->snapshot_download(REPO, {"*.json", "onnx/"}, destination, "main", 3, transfers.factory()),
              destination);

    std::set<std::string> expected{"onnx/large.onnx"};
    for (const auto& [path, content] : selected) {
        SCOPED_TRACE(path);
        expected.insert(path);
        EXPECT_EQ(read_file(destination / path), content);
        EXPECT_EQ(transfers.bytes()[path], static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(transfers.totals()[path], static_cast<std::int64_t>(content.size()));
    }
    EXPECT_EQ(read_file(destination / "onnx/large.onnx"), generated(1 << 20));
    EXPECT_EQ(files_below(destination), expected);  // nothing else: no README, no file left beside
}

TEST_F(HubClientTest, SingleFileLandsInNestedFoldersAndRevisionsAreEncodedWhole) {
    hub_.add_file(FakeHubFile{.repo_id = REPO, .path = "sub dir/model+1.bin", .revision = "refs/pr/1",
                              .content = "pull request", .etag = "pr"});
    const fs::path path = client()->download_file(REPO, "sub dir/model+1.bin", folder_.path(), "refs/pr/1");
    EXPECT_EQ(path, folder_ / "sub dir/model+1.bin");
    EXPECT_EQ(read_file(path), "pull request");
    EXPECT_EQ(names_in(folder_ / "sub dir"), std::vector<std::string>{"model+1.bin"});
    const auto sent = requests_to("/resolve/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/owner/model/resolve/refs%2Fpr%2F1/sub%20dir/model%2B1.bin");
}

TEST_F(HubClientTest, TheTokenStaysOnTheEndpointWhenTheFileIsServedFromAnotherHost) {
    hub_.set_token(TOKEN);
    hub_.require_token(REPO);
    hub_.add_file(FakeHubFile{.repo_id = REPO, .path = "model.bin", .content = "cdn body", .etag = "c1",
                              .redirect_to_other_host = true});
    EXPECT_EQ(read_file(client(TOKEN)->download_file(REPO, "model.bin", folder_.path())), "cdn body");
    const auto resolve = requests_to("/owner/model/resolve/");
    ASSERT_EQ(resolve.size(), 2u);
    EXPECT_TRUE(resolve[0].authorization_matched);
    EXPECT_EQ(resolve[1].path.rfind("/cdn/", 0), 0u);
    EXPECT_NE(resolve[1].host.find("localhost"), std::string::npos);
    EXPECT_FALSE(resolve[1].had_authorization);
}

TEST_F(HubClientTest, GatedRepositoriesSayWhyTheyRefused) {
    hub_.set_token(TOKEN);
    hub_.require_token(REPO);
    add("model.bin", "gated body");
    const struct {
        std::optional<std::string> token;
        long status;
        const char* says;
    } cases[] = {
        {std::nullopt, 401, "no token was sent"},
        {"hf_another_token", 403, "the token has no access to it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { client(c.token)->download_file(REPO, "model.bin", folder_.path()); },
                 [&] { client(c.token)->list_repo_files(REPO); },
                 [&] { client(c.token)->file_info(REPO, "model.bin"); }}) {
            const std::string text = expect_hub_error(call, c.status);
            EXPECT_EQ(text.rfind("access to owner/model was refused (HTTP " + std::to_string(c.status) + ")", 0), 0u)
                << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
            EXPECT_NE(text.find("check the token"), std::string::npos) << text;
        }
    }
    EXPECT_FALSE(fs::exists(folder_ / "model.bin"));
    EXPECT_EQ(read_file(client(TOKEN)->download_file(REPO, "model.bin", folder_.path())), "gated body");
}

TEST_F(HubClientTest, HubFailuresComeInWordsWithTheMaskedUrl) {
    add("model.bin", "body");
    const struct {
        int status;
        const char* says;
    } cases[] = {
        {404, "file missing.bin of owner/model at main was not found on the hub (HTTP 404)"},
        {429, "the hub is rate limiting requests for owner/model (HTTP 429); wait a while and try again"},
        {500, "the hub failed to answer for file model.bin of owner/model at main (HTTP 500); try again later"},
        {503, "(HTTP 503); try again later"},
        {400, "the hub refused the request for file model.bin of owner/model at main (HTTP 400)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string path = c.status == 404 ? "missing.bin" : "model.bin";
        if (c.status != 404) hub_.set_fault(REPO, path, FakeHubFault{.status = c.status, .status_count = -1});
        const std::string text =
            expect_hub_error([&] { client(TOKEN)->download_file(REPO, path, folder_.path()); }, c.status);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_NE(text.find(hub_.endpoint() + "/owner/model/resolve/main/" + path), std::string::npos) << text;
        EXPECT_TRUE(names_in(folder_.path()).empty());
        hub_.clear_fault(REPO, "model.bin");
    }
    hub_.fail_listing(REPO, 502);
    EXPECT_NE(expect_hub_error([&] { client()->list_repo_files(REPO); }, 502)
                  .find("the hub failed to answer for the file listing of owner/model at main (HTTP 502)"),
              std::string::npos);
    // Nobody listening.
    environment_.set("HF_ENDPOINT", "http://user:password@127.0.0.1:1");
    const std::string refused = expect_hub_error([&] { client()->download_file(REPO, "model.bin", folder_.path()); }, 0);
    EXPECT_EQ(refused.rfind("could not get file model.bin of owner/model at main from the hub: ", 0), 0u) << refused;
    EXPECT_EQ(refused.find("password"), std::string::npos) << refused;
}

TEST_F(HubClientTest, ABrokenTransferKeepsTheOldFileAndLeavesNothingBeside) {
    add("onnx/model.onnx", "first version", "v1");
    const auto download = [&] { return client()->download_file(REPO, "onnx/model.onnx", folder_.path()); };
    download();
    hub_.replace_file(FakeHubFile{.repo_id = REPO, .path = "onnx/model.onnx", .content = generated(400 * 1024),
                                  .etag = "v2"});
    const struct {
        const char* name;
        FakeHubFault fault;
    } cases[] = {
        {"dropped", FakeHubFault{.drop_after_bytes = 150 * 1024}},
        {"stalled", FakeHubFault{.stall_after_bytes = 100 * 1024}},
    };
    environment_.set("HF_HUB_DOWNLOAD_TIMEOUT", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_.set_fault(REPO, "onnx/model.onnx", c.fault);
        expect_hub_error(download, 0);
        EXPECT_EQ(read_file(folder_ / "onnx/model.onnx"), "first version");
        EXPECT_EQ(names_in(folder_ / "onnx"), std::vector<std::string>{"model.onnx"});
        hub_.release_stalls();
    }
    // And a first download that breaks leaves no file at all.
    hub_.set_fault(REPO, "onnx/model.onnx", FakeHubFault{.drop_after_bytes = 1000});
    const TempDir fresh;
    expect_hub_error([&] { client()->download_file(REPO, "onnx/model.onnx", fresh.path()); }, 0);
    EXPECT_TRUE(names_in(fresh / "onnx").empty());
    hub_.clear_fault(REPO, "onnx/model.onnx");
    EXPECT_EQ(read_file(download()), generated(400 * 1024));
}

TEST_F(HubClientTest, BodiesThatDisagreeWithTheStatedDigestOrSizeAreDropped) {
    const std::string content = generated(250 * 1024);
    const struct {
        const char* name;
        bool linked;
        FakeHubFault fault;
        const char* says;
    } cases[] = {
        {"flipped bytes, linked tag", true, FakeHubFault{.wrong_bytes = true}, "do not match the SHA-256"},
        {"flipped bytes, plain tag", false, FakeHubFault{.wrong_bytes = true}, "do not match the SHA-256"},
        {"short body, linked size", true, FakeHubFault{.short_by = 1000}, "the hub sent 255000 of the 256000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        hub_.add_file(FakeHubFile{.repo_id = REPO, .path = "model.onnx", .content = content,
                                  .etag = FakeHub::sha256_hex(content), .linked_etag = c.linked});
        hub_.set_fault(REPO, "model.onnx", c.fault);
        const std::string text = expect_hub_error([&] { client()->download_file(REPO, "model.onnx", folder.path()); }, 0);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_TRUE(names_in(folder.path()).empty());
        hub_.clear_fault(REPO, "model.onnx");
        EXPECT_EQ(read_file(client()->download_file(REPO, "model.onnx", folder.path())), content);
    }
}

TEST_F(HubClientTest, BodiesOfAnotherLengthThanTheHubGivesAreRefusedEvenWithoutAContentLength) {
    const std::string content = generated(250 * 1024);
    const struct {
        const char* name;
        FakeHubFault fault;
        std::optional<std::int64_t> listed_size;
        std::optional<std::string> listed_sha256;
        const char* says;
    } cases[] = {
        {"cut short without Content-Length", FakeHubFault{.drop_after_bytes = 1000, .no_content_length = true},
         std::nullopt, std::nullopt, "the hub sent 1000 of the 256000 bytes"},
        {"longer than the listing says", FakeHubFault{}, 200 * 1024, std::nullopt,
         "the hub sent 256000 of the 204800 bytes"},
        {"not the listing's digest", FakeHubFault{}, std::nullopt, FakeHub::sha256_hex("other bytes"),
         "do not match the SHA-256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        hub_.add_file(FakeHubFile{.repo_id = REPO, .path = "model.onnx", .content = content, .etag = "v1",
                                  .listed_size = c.listed_size, .listed_sha256 = c.listed_sha256});
        hub_.set_fault(REPO, "model.onnx", c.fault);
        try {
            client()->snapshot_download(REPO, {}, folder.path());
            ADD_FAILURE() << "the body was kept";
        } catch (const HubIntegrityError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
        EXPECT_TRUE(names_in(folder.path()).empty());
    }
    // A single file without a stated length is held to the size a size query finds.
    hub_.add_file(FakeHubFile{.repo_id = REPO, .path = "model.onnx", .content = content, .etag = "v1"});
    hub_.set_fault(REPO, "model.onnx", FakeHubFault{.drop_after_bytes = 1000, .no_content_length = true});
    const TempDir folder;
    const std::string text = expect_hub_error([&] { client()->download_file(REPO, "model.onnx", folder.path()); }, 0);
    EXPECT_NE(text.find("the hub sent 1000 of the 256000 bytes"), std::string::npos) << text;
    hub_.set_fault(REPO, "model.onnx", FakeHubFault{.no_content_length = true});
    EXPECT_EQ(read_file(client()->download_file(REPO, "model.onnx", folder.path())), content);
}

TEST_F(HubClientTest, AnUnchangedFileIsNotFetchedAgain) {
    add("model.bin", generated(200 * 1024), "v1");
    const auto download = [&] { return client()->download_file(REPO, "model.bin", folder_.path()); };
    const auto info = [&] { return client()->file_info(REPO, "model.bin", "main", folder_.path()); };
    EXPECT_TRUE(info().will_download);
    download();
    EXPECT_FALSE(info().will_download);
    EXPECT_EQ(info().size, 200 * 1024);

    const std::int64_t sent = hub_.bytes_sent();
    hub_.clear_requests();
    download();
    EXPECT_LE(hub_.bytes_sent() - sent, 1);
    for (const auto& request : hub_.requests()) EXPECT_EQ(request.range, "bytes=0-0");

    // A new upload, and a copy changed by hand, are both fetched again.
    hub_.replace_file(FakeHubFile{.repo_id = REPO, .path = "model.bin", .content = "second upload", .etag = "v2"});
    EXPECT_TRUE(info().will_download);
    EXPECT_EQ(read_file(download()), "second upload");
    write_file(folder_ / "model.bin", "edited by hand");
    EXPECT_TRUE(info().will_download);
    EXPECT_EQ(read_file(download()), "second upload");
    EXPECT_FALSE(info().will_download);
}

// A name the file system takes (up to 255 bytes) also gets its file beside it during the transfer
// and its record of the version, so it lands and is not fetched again.
TEST_F(HubClientTest, AFileNamedAtTheFileSystemsLimitLandsAndIsRecognisedLater) {
    for (const std::size_t length : {250u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".bin";
        const std::string path = "deep" + std::to_string(length) + "/" + name;
        SCOPED_TRACE(length);
        add(path, generated(70 * 1024), "v" + std::to_string(length));
        EXPECT_EQ(read_file(client()->download_file(REPO, path, folder_.path())), generated(70 * 1024));
        EXPECT_FALSE(client()->file_info(REPO, path, "main", folder_.path()).will_download);
        EXPECT_EQ(names_in(folder_ / ("deep" + std::to_string(length))), std::vector<std::string>{name});
    }
}

TEST_F(HubClientTest, DryRunsGiveSizesAndWhatWouldBeFetched) {
    add("config.json", "{}", "c1");
    add("empty.txt", "", "e1");
    add("onnx/model.onnx", generated(5000), "m1");
    add("README.md", "readme", "r1");
    const std::vector<std::string> patterns{"*.json", "*.txt", "onnx/"};
    client()->download_file(REPO, "config.json", folder_.path());
    const auto infos = client()->snapshot_info(REPO, patterns, "main", folder_.path());
    std::map<std::string, std::pair<std::optional<std::int64_t>, bool>> seen;
    for (const auto& info : infos) seen[info.path] = {info.size, info.will_download};
    EXPECT_EQ(seen, (decltype(seen){{"config.json", {2, false}}, {"empty.txt", {0, true}}, {"onnx/model.onnx", {5000, true}}}));
    for (const auto& info : client()->snapshot_info(REPO, patterns)) EXPECT_TRUE(info.will_download) << info.path;
    EXPECT_EQ(client()->file_info(REPO, "empty.txt").size, 0);
    EXPECT_EQ(client()->file_info(REPO, "onnx/model.onnx").size, 5000);
    EXPECT_THROW(client()->file_info(REPO, "../model.onnx"), UnsafeRepoPathError);
}

TEST_F(HubClientTest, SnapshotFetchesWithAsManyWorkersAsAsked) {
    constexpr int WORKERS = 3;
    for (int i = 0; i < 8; ++i) add("part-" + std::to_string(i) + ".bin", generated(10000 + i));
    // Each transfer holds its counter until WORKERS are open at once: a client that fetched one file
    // after another would never get there (the wait then gives up and the test fails).
    std::mutex mutex;
    std::condition_variable changed;
    int open = 0;
    int most_open = 0;
    bool gave_up = false;
    struct Counter : TransferCounter {
        explicit Counter(std::function<void()> closed) : closed(std::move(closed)) {}
        ~Counter() override { closed(); }
        void update(std::int64_t) override {}
        std::function<void()> closed;
    };
    const TransferCounterFactory factory = [&](const std::string&, std::optional<std::int64_t>) {
        std::unique_lock lock(mutex);
        most_open = std::max(most_open, ++open);
        changed.notify_all();
        if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return most_open >= WORKERS; })) gave_up = true;
        return std::make_unique<Counter>([&] {
            const std::lock_guard closing(mutex);
            --open;
        });
    };
    client()->snapshot_download(REPO, {"part-*"}, folder_.path(), "main", WORKERS, factory);
    EXPECT_FALSE(gave_up);
    EXPECT_EQ(most_open, WORKERS);
    EXPECT_EQ(files_below(folder_.path()).size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(read_file(folder_ / ("part-" + std::to_string(i) + ".bin")), generated(10000 + i));
}

TEST_F(HubClientTest, ASnapshotFailsWithTheFirstFailedFileAndWhenNothingMatches) {
    add("a.bin", "a");
    add("b.bin", "b");
    hub_.set_fault(REPO, "b.bin", FakeHubFault{.status = 500, .status_count = -1});
    EXPECT_NE(expect_hub_error([&] { client()->snapshot_download(REPO, {}, folder_.path(), "main", 2); }, 500)
                  .find("file b.bin of owner/model"),
              std::string::npos);
    EXPECT_NE(expect_hub_error([&] { client()->snapshot_download(REPO, {"*.gguf"}, folder_.path()); }, 0)
                  .find("no file of owner/model at main matches"),
              std::string::npos);
}

TEST_F(HubClientTest, RequestsTakeTheProxyOfTheClientsEnvironmentUnlessToldToGoDirect) {
    add("model.bin", "routed");
    add("other.bin", "routed too");
    testing::LoopbackProxy proxy;
    environment_.set("HTTP_PROXY", proxy.url_with_credentials("user", "proxy-password"));
    proxy.require_credentials("user", "proxy-password");
    const auto client_with = [&](core::http::ProxyMode mode) {
        return HubClient(HubClientOptions{.proxy = mode, .environment = &environment_});
    };
    EXPECT_EQ(read_file(client_with(core::http::ProxyMode::environment).download_file(REPO, "model.bin", folder_.path())),
              "routed");
    const auto proxied = proxy.requests();
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied[0].target, hub_.endpoint() + "/owner/model/resolve/main/model.bin");
    EXPECT_EQ(proxied[0].status, 200);

    EXPECT_EQ(read_file(client_with(core::http::ProxyMode::direct).download_file(REPO, "other.bin", folder_.path())),
              "routed too");
    EXPECT_EQ(proxy.request_count(), 1u);

    proxy.refuse();
    const std::string text = expect_hub_error(
        [&] { client_with(core::http::ProxyMode::environment).list_repo_files(REPO); }, 0);
    EXPECT_EQ(text.find("proxy-password"), std::string::npos) << text;
}

TEST_F(HubClientTest, WhoamiNamesTheAccountOfTheToken) {
    hub_.set_token(TOKEN, "alice");
    EXPECT_EQ(client(TOKEN)->whoami(), "alice");
    // The stored token: the variable, else the login's token file in HF_HOME.
    write_file(home_ / "token", std::string(TOKEN) + "\n");
    EXPECT_EQ(client()->whoami(), "alice");
    environment_.set("HF_TOKEN", "hf_wrong");
    EXPECT_NE(expect_hub_error([&] { client()->whoami(); }, 401).find("the hub refused the token (HTTP 401); check the token"),
              std::string::npos);
    EXPECT_TRUE(requests_to("/api/whoami-v2").back().had_authorization);

    hub_.clear_requests();
    const std::string none = expect_hub_error([&] { client("  ")->whoami(); }, 0);
    EXPECT_NE(none.find("needs a hub token"), std::string::npos) << none;
    EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace tindrel::acquisition
