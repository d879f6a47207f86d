/*
 * Checks which file a tool lookup picks and how the program finds its own folders. The lookup
 * tests build small folder trees in a temporary directory and pass them in as inputs, so the
 * result does not depend on what is installed. The later tests ask about the running process
 * itself and therefore need a Linux /proc, a build that defines the source folder macro, and sh on
 * the search path.
 */
#include "core/resources.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/working_folder.h"

namespace tindrel::core {
namespace {
namespace fs = std::filesystem;

void make_file(const fs::path& path, bool executable) {
    // Opening an output stream does not create missing folders, so they have to exist first.
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode is set.
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

class ToolSearchTest : public ::testing::Test {
protected:
    // Bundle folders root/ and exe/, and the search path path1:path2, all under `base`.
    static ToolSearchInputs inputs_under(const fs::path& base) {
        // Only paths are composed here; a folder exists once a test puts a file in it. The
        // platform keeps its default unless a test sets it.
        ToolSearchInputs in;
        in.resource_root = base / "root";
        in.executable_dir = base / "exe";
        in.search_path = (base / "path1").string() + ":" + (base / "path2").string();
        return in;
    }
    ToolSearchInputs inputs() const { return inputs_under(dir_.path()); }
    tindrel::testing::TempDir dir_;
};

TEST_F(ToolSearchTest, FoldersAreSearchedInOrder) {
    struct Case {
        std::vector<fs::path> present;
        fs::path expected;
    };
    // Going down the rows, the folder that won before is left out, so the next one in order must
    // win.
    const std::vector<Case> cases = {
        {{"root/bin", "root/resources/bin", "exe/bin", "path1"}, "root/bin"},
        {{"root/resources/bin", "exe/bin", "path1"}, "root/resources/bin"},
        {{"exe/bin", "path1", "path2"}, "exe/bin"},
        {{"path1", "path2"}, "path1"},
        {{"path2"}, "path2"},
    };
    for (const Case& c : cases) {
        // A new directory for each case: in a shared one, root/bin/ffmpeg from the first row would
        // win every later row.
        tindrel::testing::TempDir dir;
        const ToolSearchInputs in = inputs_under(dir.path());
        for (const fs::path& folder : c.present) make_file(dir / folder / "ffmpeg", true);
        const auto found = find_tool("ffmpeg", in);
        // Stops the test here when nothing was found, because the next lines dereference the
        // result.
        ASSERT_TRUE(found.has_value()) << c.expected;
        EXPECT_EQ(*found, dir / c.expected / "ffmpeg");
        EXPECT_TRUE(found->is_absolute());
    }
}

TEST_F(ToolSearchTest, AbsentWhenFoundNowhere) {
    EXPECT_FALSE(find_tool("ffprobe", inputs()).has_value());
}

TEST_F(ToolSearchTest, BundledFoldersNeedARegularFileNotAFolder) {
    fs::create_directories(dir_ / "root" / "bin" / "ffmpeg");
    // Mode 0644 is accepted in a bundled folder, whereas entries of the search path need a file
    // that can be executed.
    make_file(dir_ / "root" / "resources" / "bin" / "ffmpeg", false);
    EXPECT_EQ(find_tool("ffmpeg", inputs()), dir_ / "root" / "resources" / "bin" / "ffmpeg");
}

TEST_F(ToolSearchTest, SearchPathSkipsFilesThatCannotRun) {
    make_file(dir_ / "path1" / "ffmpeg", false);
    make_file(dir_ / "path2" / "ffmpeg", true);
    EXPECT_EQ(find_tool("ffmpeg", inputs()), dir_ / "path2" / "ffmpeg");
}

TEST_F(ToolSearchTest, SearchPathIgnoresEmptyAndRelativeEntries) {
    make_file(dir_ / "ffmpeg", true);
    make_file(dir_ / "rel" / "ffmpeg", true);
    // Declared outside the block so the check runs after the working folder guard has ended.
    std::optional<fs::path> found;
    {
        const tindrel::testing::ScopedWorkingFolder inside(dir_.path());
        ToolSearchInputs in = inputs();
        // Splits into an empty entry, "rel", ".", the absolute path1 and another empty entry. Read
        // against the working folder, the first three would reach the files made above; path1 is
        // never created, so nothing may be found.
        in.search_path = ":rel:.:" + (dir_ / "path1").string() + ":";
        found = find_tool("ffmpeg", in);
    }
    EXPECT_FALSE(found.has_value()) << *found;
}

TEST_F(ToolSearchTest, NamesThatAreNotBareAreNeverLookedUp) {
    // This file exists and can run, so "sub/ffmpeg" joined to root/bin would reach it; only the
    // separator in the name rules it out.
    make_file(dir_ / "root" / "bin" / "sub" / "ffmpeg", true);
    for (const std::string name : {"sub/ffmpeg", "../root/bin/sub/ffmpeg", "", ".", ".."}) {
        EXPECT_FALSE(find_tool(name, inputs()).has_value()) << name;
    }
}

TEST_F(ToolSearchTest, WindowsAppendsExe) {
    make_file(dir_ / "root" / "bin" / "ffprobe", true);
    ToolSearchInputs in = inputs();
    // The platform is an input, so the Windows naming rule is tested on any host. The file without
    // the suffix is then ignored.
    in.platform = Platform::windows;
    EXPECT_FALSE(find_tool("ffprobe", in).has_value());
    make_file(dir_ / "root" / "bin" / "ffprobe.exe", false);
    EXPECT_EQ(find_tool("ffprobe", in), dir_ / "root" / "bin" / "ffprobe.exe");
}

TEST(Resources, SourceTreeRunUsesTheSourceFolder) {
    // The macro must not end in a slash, or parent_path would strip just the slash and stay in the
    // test folder.
    const fs::path source = fs::path(TINDREL_TEST_SOURCE_DIR).parent_path();
    EXPECT_FALSE(is_frozen());
    EXPECT_EQ(bundle_root(), source);
    EXPECT_EQ(resource_path({"assets", "tindrel.png"}), source / "assets" / "tindrel.png");
    EXPECT_EQ(resource_path({}), source);
    EXPECT_EQ(app_icon_path(), source / "assets" / "tindrel.png");
}

TEST(Resources, ExecutableDirIsTheResolvedFolderOfThisProgram) {
    const fs::path dir = executable_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(fs::is_directory(dir));
    // canonical resolves symbolic links, so a program started through a link must still report the
    // folder of the real file.
    EXPECT_EQ(dir, fs::canonical("/proc/self/exe").parent_path());
}

TEST(Resources, BundledToolPathFallsBackToTheSystemSearchPath) {
    const auto sh = bundled_tool_path("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_TRUE(sh->is_absolute());
    EXPECT_EQ(::access(sh->c_str(), X_OK), 0);
    EXPECT_FALSE(bundled_tool_path("tindrel-no-such-tool").has_value());
}

}  // namespace
}  // namespace tindrel::core
