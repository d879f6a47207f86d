/*
 * Checks where the program keeps its data and how paths given by the user become absolute.
 * data_dir_for and home_dir_from get their inputs as arguments, so the branches of other platforms
 * can run on this machine; data_dir, home_dir and log_path depend on the real environment, which
 * the tests change through ScopedEnv. The link tests build symbolic links in a temporary folder
 * and compare resolved paths with the places the links lead to.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::core {
namespace {

namespace fs = std::filesystem;
using tindrel::testing::ScopedEnv;

// In these rows a non-empty TINDREL_DATA_DIR comes first, then the platform's own variable, then a
// folder under home. With home /home/u, ~/d/./e/../f becomes /home/u/d/f.
TEST(DataDir, EachPlatformsBranch) {
    struct Case {
        Platform platform;
        std::map<std::string, std::string> environment;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {Platform::linux_like, {{"TINDREL_DATA_DIR", "rel/data"}}, "/work/rel/data"},
        {Platform::linux_like, {{"TINDREL_DATA_DIR", "~/d/./e/../f"}}, "/home/u/d/f"},
        {Platform::linux_like, {{"TINDREL_DATA_DIR", ""}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg/tindrel"},
        {Platform::linux_like, {{"XDG_DATA_HOME", ""}}, "/home/u/.local/share/tindrel"},
        // Relative values of XDG_DATA_HOME are invalid: ignored, never taken against the current folder.
        {Platform::linux_like, {{"XDG_DATA_HOME", "rel/xdg"}}, "/home/u/.local/share/tindrel"},
        {Platform::linux_like, {{"XDG_DATA_HOME", "./"}}, "/home/u/.local/share/tindrel"},
        {Platform::linux_like, {{"XDG_DATA_HOME", "~/x"}}, "/home/u/.local/share/tindrel"},
        {Platform::windows, {{"LOCALAPPDATA", "/c/local"}}, "/c/local/Tindrel"},
        {Platform::windows, {}, "/home/u/AppData/Local/Tindrel"},
        {Platform::macos, {{"XDG_DATA_HOME", "/xdg"}}, "/home/u/Library/Application Support/Tindrel"},
    };
    for (const Case& c : cases) {
        DataDirInputs in;
        in.platform = c.platform;
        in.environment = c.environment;
        in.home = "/home/u";
        in.current_dir = "/work";
        EXPECT_EQ(data_dir_for(in), c.expected) << c.expected;
    }
}

// The variable wins if it is absolute, then the account's folder if that is absolute, and the root
// is the last resort.
TEST(HomeDir, RelativeOrEmptyValuesAreIgnored) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> account;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"/home/v", "/home/u", "/home/v"},
        {"", "/home/u", "/home/u"},
        {"relative/home", "/home/u", "/home/u"},
        {".", "/home/u", "/home/u"},
        {std::nullopt, "/home/u", "/home/u"},
        {"relative", "also-relative", "/"},
        {std::nullopt, std::nullopt, "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(home_dir_from(c.variable, c.account), c.expected) << c.variable.value_or("(unset)");
    }
}

// The data directory of the running process, whatever relative values the environment holds.
TEST(DataDir, IsAbsoluteWhenHomeAndXdgAreRelative) {
    // The account database does not depend on HOME, so it gives the folder to expect once HOME is
    // unusable.
    const passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const fs::path account_home = account->pw_dir;
    ASSERT_TRUE(account_home.is_absolute());
    // An override inherited from the surrounding environment would take the place of the values
    // under test.
    ScopedEnv override_dir("TINDREL_DATA_DIR", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", "relative/xdg");
    ScopedEnv home("HOME", "relative/home");

    EXPECT_EQ(data_dir(), account_home / ".local" / "share" / "tindrel");
    EXPECT_EQ(home_dir(), account_home);
    // expand_user_absolute resolves links, so the expected folder goes through it too, in case the
    // account's home lies behind one.
    EXPECT_EQ(expand_user_absolute("~/x").parent_path(), expand_user_absolute(account_home.string()));
    // Empty values must lead to the same folder as relative ones.
    xdg.set("");
    home.set("");
    EXPECT_EQ(data_dir(), account_home / ".local" / "share" / "tindrel");
}

// Symbolic links along a path are replaced by their targets, also when a target does not exist
// yet; creating the result then makes the target, where creating the link's own path would fail
// with "File exists".
class LinkResolution : public ::testing::Test {
protected:
    // Only real/inner and dir exist at the start, so links to other places dangle until a test
    // creates their targets.
    void SetUp() override {
        fs::create_directories(root() / "real" / "inner");
        fs::create_directories(root() / "dir");
    }

    // The temporary folder itself may lie behind a link (a /tmp that is one).
    fs::path root() const { return fs::canonical(dir_.path()); }

    // create_symlink stores the target as given and does not ask whether it exists, which is what
    // lets the tests make dangling links.
    void link(const std::string& name, const fs::path& target) const { fs::create_symlink(target, root() / name); }

    tindrel::testing::TempDir dir_;
};

TEST_F(LinkResolution, TargetsTakeTheLinksPlaceAndCanBeCreated) {
    link("dangling", root() / "missing");
    link("chain1", "chain2");                       // relative: counted from the link's folder
    link("chain2", "chain3");
    link("chain3", root() / "chained" / "target");  // absolute, its parent missing too
    link("deep", root() / "no" / "such" / "parent" / "target");
    link("dir/up", "../real/inner");
    link("to-real", "real");
    link("to-dir-link", root() / "to-real");
    link("dangling-parent", "absent-folder");
    struct Case {
        std::string given;  // relative to the root
        fs::path expected;  // relative to the root
    };
    // dir/up leads to real/inner, so dir/up/../y is real/y; removing the dots as plain text before
    // following the link would give dir/y.
    const std::vector<Case> cases = {
        {"dangling", "missing"},
        {"chain1", "chained/target"},
        {"deep", "no/such/parent/target"},
        {"dir/up/x", "real/inner/x"},
        {"to-dir-link/inner/new", "real/inner/new"},
        // ".." after a link applies to where the link points.
        {"dir/up/../y", "real/y"},
        {"dangling-parent/report.json", "absent-folder/report.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const fs::path resolved = expand_user_absolute((root() / c.given).string());
        EXPECT_EQ(resolved, root() / c.expected);
        // Once the resolved path is created, the given path must be a directory too. The system
        // follows the links itself there, so this shows that both ways of resolving agree.
        fs::create_directories(resolved);
        EXPECT_TRUE(fs::is_directory(root() / c.given));
    }
}

TEST_F(LinkResolution, RelativeAndHomePathsAreResolvedToo) {
    link("home-link", root() / "real");
    ScopedEnv home("HOME", (root() / "home-link").string());
    EXPECT_EQ(expand_user_absolute("~"), root() / "real");
    EXPECT_EQ(expand_user_absolute("~/a/b"), root() / "real" / "a" / "b");

    DataDirInputs in;
    // Counted from current_dir: home-link leads to real, the dots go back to the root, and
    // dir/data follows. home is a folder that would show up in the result if it were used.
    in.environment = {{"TINDREL_DATA_DIR", "home-link/../dir/data"}};
    in.home = "/nowhere";
    in.current_dir = root();
    EXPECT_EQ(data_dir_for(in), root() / "dir" / "data");
}

TEST_F(LinkResolution, ALoopOfLinksEndsWithTheSystemsError) {
    link("loop1", "loop2");
    link("loop2", "loop1");
    const fs::path resolved = expand_user_absolute((root() / "loop1" / "data").string());
    // Resolving has to end in spite of the loop. Which link's name remains is left open; only the
    // depth below the root is checked.
    EXPECT_EQ(resolved.parent_path().parent_path(), root());
    EXPECT_THROW(fs::create_directories(resolved), fs::filesystem_error);
}

TEST_F(LinkResolution, DataDirFollowsADanglingOverrideWithoutCreatingIt) {
    link("data-link", root() / "later" / "data");
    ScopedEnv override_dir("TINDREL_DATA_DIR", (root() / "data-link").string());
    EXPECT_EQ(data_dir(), root() / "later" / "data");
    EXPECT_EQ(log_path(), root() / "later" / "data" / "logs" / "tindrel.log");
    // Asking for the paths must not create folders.
    EXPECT_FALSE(fs::exists(root() / "later"));
}

}  // namespace
}  // namespace tindrel::core
