// Names from the hub before they become paths, and the wildcard patterns that select them.

#include <gtest/gtest.h>

#include "acquisition/hub_client.h"
#include "acquisition/internal/url_encoding.h"

namespace tindrel::acquisition {
namespace {

namespace fs = std::filesystem;

// Dots matter only when they make up a whole name: "..hidden", "x..y" and "..." are ordinary
// names, while the next test refuses "." and "..". Both sides are normalised as text, so a
// different spelling of the same path does not fail a row.
TEST(HubRepoPath, PlainPathsLandInsideTheFolder) {
    const struct {
        const char* folder;
        std::string repo_path;
        const char* expected;
    } cases[] = {
        {"/data/models", "config.json", "/data/models/config.json"},
        {"/data/models", "onnx/fp16/model.onnx", "/data/models/onnx/fp16/model.onnx"},
        {"/data/models/", "a/b", "/data/models/a/b"},
        {"relative", "..hidden/x..y", "relative/..hidden/x..y"},
        {"/data", "...", "/data/..."},
        {"/data", "name with space/é.bin", "/data/name with space/é.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo_path);
        EXPECT_EQ(repo_path_inside(c.folder, c.repo_path).lexically_normal(), fs::path(c.expected).lexically_normal());
    }
}

// The rule goes by the names between the slashes, not by where the path ends up: "a/./b" and
// "a//b" would stay inside the folder, yet a "." or an empty name is refused. "dir/" falls under
// it too, because its last name is empty.
TEST(HubRepoPath, RefusesEveryNameThatCouldLeaveTheFolder) {
    using namespace std::string_literals;
    const struct {
        // A std::string, because "x\0/../y"s holds a zero byte. As a C string it would end after
        // the "x", and the ".." behind it would go untested.
        std::string repo_path;
        // The name as the message quotes it: a backslash is doubled and a control byte becomes \x
        // with two uppercase hex digits, so a newline shows as \x0A and the message stays on one
        // line.
        const char* shown;
    } cases[] = {
        {"../x", "\"../x\""},
        {"/abs", "\"/abs\""},
        {"a//b", "\"a//b\""},
        {"a/./b", "\"a/./b\""},
        {"a/../../b", "\"a/../../b\""},
        {"a/..", "\"a/..\""},
        {"..", "\"..\""},
        {".", "\".\""},
        {"", "\"\""},
        {"dir/", "\"dir/\""},
        {"a\\..\\b", "\"a\\\\..\\\\b\""},
        {"x\0/../y"s, "\"x\\x00/../y\""},
        {"../line\nbreak", "\"../line\\x0Abreak\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        try {
            // Returning at all is the failure. An exception of another type passes the handler
            // below and fails the test through GoogleTest.
            repo_path_inside("/data/models", c.repo_path);
            ADD_FAILURE() << "accepted";
        } catch (const UnsafeRepoPathError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("unsafe file name in repository listing: ") + c.shown);
            EXPECT_EQ(error.http_status(), 0);
        }
    }
}

// A pattern has to cover the whole path: "a*b*c" takes "axxbyyc" but not "axxbyy", which has
// nothing left for the "c". "*a*a" fails on "aaaaab" however the stars are divided, because the
// last character is "b".
TEST(HubPattern, MatchesAsShellWildcardsWhereStarsCrossFolders) {
    const struct {
        const char* pattern;
        const char* path;
        bool matches;
    } cases[] = {
        {"*.json", "config.json", true},
        {"*.gguf", "quant/model.Q4_K_M.gguf", true},  // "*" also matches "/"
        {"*.GGUF", "model.gguf", false},               // case-sensitive
        {"model-?.bin", "model-1.bin", true},
        {"model-?.bin", "model-10.bin", false},
        {"a?b", "a/b", true},  // "?" also matches "/"
        {"?", "é", true},      // one character, not one byte
        {"??", "é", false},
        {"onnx/", "onnx/model.onnx", true},  // a folder pattern selects everything below it
        {"onnx/", "onnx/fp16/model.onnx", true},
        {"onnx/", "onnx", false},
        {"onnx/", "other/onnx/model.onnx", false},
        {"onnx/*", "onnx/model.onnx", true},
        {"[ab]*.txt", "a1.txt", true},
        {"[ab]*.txt", "c1.txt", false},
        {"[!a]*", "b", true},
        {"[!a]*", "a", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[]]", "]", true},        // "]" first in a set is a member
        {"[-a]", "-", true},       // so is "-" at an end
        {"x[", "x[", true},        // an unclosed "[" is itself
        {"a\\*", "a\\bc", true},   // no escapes: the backslash is a character
        {"a\\*", "a*", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*a*a", "aaaaab", false},
        {"*", ".hidden", true},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
        {"config.json", "config.json", true},
        {"config.json", "sub/config.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
        // Pattern first, then path. Both are C strings here, so swapping them would still compile.
        EXPECT_EQ(repo_pattern_matches(c.pattern, c.path), c.matches);
    }
}

TEST(HubPattern, FilterKeepsListingOrderAndEachPathOnce) {
    const std::vector<std::string> paths{"README.md", "onnx/model.onnx", "config.json", "onnx/config.json", "x.bin"};
    // "onnx/config.json" fits both patterns and still comes once. Going pattern by pattern would
    // put "config.json" first; the result starts with "onnx/model.onnx", as the listing does.
    EXPECT_EQ(filter_repo_paths(paths, {"*.json", "onnx/"}),
              (std::vector<std::string>{"onnx/model.onnx", "config.json", "onnx/config.json"}));
    // An empty pattern list means no filtering, whereas patterns that fit nothing give an empty
    // result.
    EXPECT_EQ(filter_repo_paths(paths, {}), paths);
    EXPECT_TRUE(filter_repo_paths(paths, {"*.gguf"}).empty());
}

// A slash in the revision becomes %2F, so "refs/pr/1" stays one segment of the URL, while slashes
// inside the file path still separate folders. Slashes around the repository name and the path are
// dropped. "?" and "#" must be encoded or they would end the path, and "é" becomes its two UTF-8
// bytes, %C3%A9.
TEST(HubUrl, ResolveUrlsEncodeTheRevisionWholeAndKeepPathSeparators) {
    const struct {
        const char* repo;
        const char* revision;
        const char* path;
        const char* expected;
    } cases[] = {
        {"owner/model", "main", "config.json", "http://hub/owner/model/resolve/main/config.json"},
        {"/owner/model/", "refs/pr/1", "/onnx/model.onnx/", "http://hub/owner/model/resolve/refs%2Fpr%2F1/onnx/model.onnx"},
        {"owner/model", "v1.0_rc-2~x", "a b/c+d?.bin", "http://hub/owner/model/resolve/v1.0_rc-2~x/a%20b/c%2Bd%3F.bin"},
        {"owner/model", "main", "é#%.txt", "http://hub/owner/model/resolve/main/%C3%A9%23%25.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(internal::hub_resolve_url("http://hub", c.repo, c.revision, c.path), c.expected);
    }
}

}  // namespace
}  // namespace tindrel::acquisition
