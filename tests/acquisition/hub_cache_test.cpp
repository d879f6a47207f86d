// The hub cache as the hub's own tools leave it, read without the network.

#include <gtest/gtest.h>

#include "acquisition/hub_cache_files.h"
#include "acquisition/hub_client.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tindrel::acquisition {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr const char* COMMIT = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* OLD_COMMIT = "fedcba9876543210fedcba9876543210fedcba98";

// models--owner--model with "main" and "v1" at COMMIT, whose snapshot holds links into blobs/ (one
// of them dangling: its blob was removed), and an older snapshot that no ref names.
class HubCachedSnapshot : public ::testing::Test {
protected:
    HubCachedSnapshot() {
        const fs::path repo = cache_ / "models--owner--model";
        write_file(repo / "refs/main", std::string(COMMIT) + "\n");
        write_file(repo / "refs/refs/pr/7", COMMIT);
        write_file(repo / "refs/escape", "../../outside");
        write_file(repo / "blobs/aaa", "{}");
        write_file(repo / "blobs/bbb", "weights");
        snapshot_ = repo / "snapshots" / COMMIT;
        fs::create_directories(snapshot_ / "onnx");
        fs::create_symlink("../../blobs/aaa", snapshot_ / "config.json");
        fs::create_symlink("../../../blobs/bbb", snapshot_ / "onnx/model.onnx");
        fs::create_symlink("../../blobs/gone", snapshot_ / "tokenizer.json");
        write_file(repo / "snapshots" / OLD_COMMIT / "old.bin", "old");
        fs::create_directories(cache_ / "models--owner--empty/snapshots" / COMMIT);
        write_file(cache_ / "models--owner--empty/refs/main", COMMIT);
    }

    // A client whose hub does not exist: nothing here may reach the network.
    HubClient client() const {
        return HubClient(HubClientOptions{.endpoint = "http://127.0.0.1:1", .environment = &environment_});
    }

    TempDir root_;
    fs::path cache_ = root_ / "hub-cache";
    core::MapEnvironment environment_{{{"HF_HUB_CACHE", cache_.string()}, {"HF_HOME", (root_ / "home").string()}}};
    fs::path snapshot_;
};

TEST_F(HubCachedSnapshot, CompleteSnapshotsAreFoundByRefOrCommit) {
    const struct {
        std::string repo;
        std::vector<std::string> patterns;
        std::string revision;
    } cases[] = {
        {"owner/model", {"*.json", "onnx/"}, "main"},
        {"owner/model", {"config.json", "onnx/model.onnx"}, "refs/pr/7"},
        {"owner/model", {}, "main"},
        {"owner/model", {"*.onnx"}, COMMIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        EXPECT_EQ(client().cached_snapshot(c.repo, c.patterns, c.revision), snapshot_);
    }
    EXPECT_EQ(client().cached_snapshot("owner/model", {"old.bin"}, OLD_COMMIT), cache_ / "models--owner--model/snapshots" / OLD_COMMIT);
}

TEST_F(HubCachedSnapshot, IncompleteOrMissingSnapshotsFailSayingWhat) {
    const struct {
        std::string repo;
        std::vector<std::string> patterns;
        std::string revision;
        const char* says;
    } cases[] = {
        {"owner/model", {"*.json", "tokenizer.json", "*.gguf"}, "main", "no file matches \"tokenizer.json\", \"*.gguf\""},
        {"owner/model", {"old.bin"}, "main", "incomplete"},
        {"owner/model", {}, "dev", "no snapshot of owner/model at dev"},
        {"owner/model", {}, "escape", "no snapshot of owner/model at escape"},
        {"owner/model", {}, "../../x", "no snapshot"},
        {"owner/model", {}, "1111111111111111111111111111111111111111", "is missing"},
        {"owner/other", {"*"}, "main", "no snapshot of owner/other at main"},
        {"owner/empty", {}, "main", "is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision + " " + c.says);
        try {
            client().cached_snapshot(c.repo, c.patterns, c.revision);
            ADD_FAILURE() << "found";
        } catch (const HubError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(client().cached_snapshot("../owner", {}, "main"), HubError);
}

TEST_F(HubCachedSnapshot, EveryRevisionsFilesAreWalkedAndBrokenLinksSkipped) {
    std::vector<std::string> seen;
    for (const CachedHubFile& file : cached_repo_files(cache_, "owner/model")) {
        EXPECT_TRUE(fs::is_regular_file(file.path)) << file.path;
        seen.push_back(file.revision + ":" + file.repo_path);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{std::string(COMMIT) + ":config.json",
                                              std::string(COMMIT) + ":onnx/model.onnx",
                                              std::string(OLD_COMMIT) + ":old.bin"}));

    EXPECT_TRUE(cached_repo_files(cache_, "owner/empty").empty());
    EXPECT_TRUE(cached_repo_files(cache_, "owner/missing").empty());
    EXPECT_TRUE(cached_repo_files(cache_, "../outside").empty());
    EXPECT_TRUE(cached_repo_files(root_ / "no-cache", "owner/model").empty());
}

}  // namespace
}  // namespace tindrel::acquisition
