// The start-up step of a packaged build as a function over an environment and a resource root:
// the search path, the CUDA folders on Windows and the certificate bundle, over real folders.

#include "app/packaged_startup.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/resources.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tindrel::app {
namespace {

namespace fs = std::filesystem;
using Values = std::map<std::string, std::string, std::less<>>;

// Each test gets a fresh set of four real folders, because the step decides by what exists on
// disk. Two are resource roots, one complete and one without bin or certificates, and two are CUDA
// folders, one with bin and one without. The string helpers spell the paths as the expected
// environment values do, so tables can be written without knowing the temporary folder's name.
class PackagedStartup : public ::testing::Test {
protected:
    PackagedStartup() {
        fs::create_directories(with_bin() / "bin");
        tindrel::testing::write_file(with_bin() / "certs" / "cacert.pem", "-----BEGIN CERTIFICATE-----\n");
        // The bare root exists and has content, so its cases test the absence of bin and certs
        // rather than a missing root.
        fs::create_directories(without_bin() / "assets");
        fs::create_directories(cuda_with_bin() / "bin");
        // This folder exists but holds lib instead of bin, which separates "present but not
        // usable" from the path `dir_ / "none"` that is not there at all.
        fs::create_directories(cuda_without_bin() / "lib");
    }

    fs::path with_bin() const { return dir_ / "packaged"; }
    fs::path without_bin() const { return dir_ / "bare"; }
    fs::path cuda_with_bin() const { return dir_ / "cuda-12"; }
    fs::path cuda_without_bin() const { return dir_ / "cuda-empty"; }
    std::string bin() const { return (with_bin() / "bin").string(); }
    std::string cuda_bin() const { return (cuda_with_bin() / "bin").string(); }
    std::string bundle() const { return (with_bin() / "certs" / "cacert.pem").string(); }

    // The accessors above build on this folder, and as a member it is ready before the constructor
    // body creates anything in it.
    tindrel::testing::TempDir dir_;
};

// Each row is one call of the step: the environment before, the whole environment after, and the
// folders handed to the DLL callback. The platform is a parameter, so the Windows rows run on any
// host, with ";" joining PATH entries instead of ":".
TEST_F(PackagedStartup, EnvironmentCases) {
    using core::Platform;
    struct Case {
        std::string name;
        Platform platform;
        fs::path root;
        Values before;
        // This is the complete result, not just the changes, so a row must repeat variables that
        // are expected to stay as they were.
        Values after;
        // A row that leaves this out expects the callback not to be called.
        std::vector<std::string> dll_folders{};
    };
    const std::string usr = "/usr/bin:/bin";
    const std::string win = "C:\\Windows";
    // The shipped bin is left alone only when it already leads PATH: "/usr/bin:/bin:<bin>" becomes
    // "<bin>:/usr/bin:/bin:<bin>". The CUDA folder is left alone wherever it stands as a whole
    // entry, so "<cuda>64" does not count as "<cuda>" and gets it put in front. When both are
    // added to an empty PATH, CUDA ends up ahead of bin. CUDA_PATH is tried before CUDA_HOME, and
    // the folder chosen is written back to CUDA_PATH; with no usable folder CUDA_PATH keeps its
    // old value.
    const std::vector<Case> cases = {
        {"bin goes in front", Platform::linux_like, with_bin(), {{"PATH", usr}},
         {{"PATH", bin() + ":" + usr}, {"SSL_CERT_FILE", bundle()}, {"REQUESTS_CA_BUNDLE", bundle()}}},
        {"empty PATH becomes bin alone", Platform::linux_like, with_bin(), {{"PATH", ""}},
         {{"PATH", bin()}, {"SSL_CERT_FILE", bundle()}, {"REQUESTS_CA_BUNDLE", bundle()}}},
        {"unset PATH becomes bin alone", Platform::linux_like, with_bin(), {},
         {{"PATH", bin()}, {"SSL_CERT_FILE", bundle()}, {"REQUESTS_CA_BUNDLE", bundle()}}},
        {"a worker inherits bin in front", Platform::linux_like, with_bin(),
         {{"PATH", bin() + ":" + usr}, {"SSL_CERT_FILE", bundle()}, {"REQUESTS_CA_BUNDLE", bundle()}},
         {{"PATH", bin() + ":" + usr}, {"SSL_CERT_FILE", bundle()}, {"REQUESTS_CA_BUNDLE", bundle()}}},
        {"bin elsewhere in PATH still goes in front", Platform::linux_like, with_bin(),
         {{"PATH", usr + ":" + bin()}},
         {{"PATH", bin() + ":" + usr + ":" + bin()}, {"SSL_CERT_FILE", bundle()}, {"REQUESTS_CA_BUNDLE", bundle()}}},
        {"the user's certificate file wins", Platform::linux_like, with_bin(),
         {{"PATH", usr}, {"SSL_CERT_FILE", "/etc/mine.pem"}},
         {{"PATH", bin() + ":" + usr}, {"SSL_CERT_FILE", "/etc/mine.pem"}, {"REQUESTS_CA_BUNDLE", bundle()}}},
        {"an empty value is the user's too", Platform::linux_like, with_bin(),
         {{"PATH", usr}, {"REQUESTS_CA_BUNDLE", ""}},
         {{"PATH", bin() + ":" + usr}, {"SSL_CERT_FILE", bundle()}, {"REQUESTS_CA_BUNDLE", ""}}},
        {"no bin and no bundle change nothing", Platform::linux_like, without_bin(), {{"PATH", usr}},
         {{"PATH", usr}}},
        {"no bin leaves PATH unset", Platform::linux_like, without_bin(), {}, {}},
        {"CUDA is for Windows only", Platform::linux_like, without_bin(),
         {{"PATH", usr}, {"CUDA_HOME", cuda_with_bin().string()}},
         {{"PATH", usr}, {"CUDA_HOME", cuda_with_bin().string()}}},
        {"CUDA_PATH without bin gives way to CUDA_HOME", Platform::windows, without_bin(),
         {{"PATH", win}, {"CUDA_PATH", cuda_without_bin().string()}, {"CUDA_HOME", cuda_with_bin().string()}},
         {{"PATH", cuda_bin() + ";" + win},
          {"CUDA_PATH", cuda_with_bin().string()},
          {"CUDA_HOME", cuda_with_bin().string()}},
         {cuda_bin()}},
        {"an empty CUDA_PATH is passed over", Platform::windows, without_bin(),
         {{"PATH", win}, {"CUDA_PATH", ""}, {"CUDA_HOME", cuda_with_bin().string()}},
         {{"PATH", cuda_bin() + ";" + win},
          {"CUDA_PATH", cuda_with_bin().string()},
          {"CUDA_HOME", cuda_with_bin().string()}},
         {cuda_bin()}},
        {"CUDA_PATH comes before CUDA_HOME", Platform::windows, without_bin(),
         {{"PATH", win}, {"CUDA_PATH", cuda_with_bin().string()}, {"CUDA_HOME", cuda_without_bin().string()}},
         {{"PATH", cuda_bin() + ";" + win},
          {"CUDA_PATH", cuda_with_bin().string()},
          {"CUDA_HOME", cuda_without_bin().string()}},
         {cuda_bin()}},
        {"a PATH holding the CUDA folder keeps its order", Platform::windows, without_bin(),
         {{"PATH", win + ";" + cuda_bin() + ";D:\\tools"}, {"CUDA_PATH", cuda_with_bin().string()}},
         {{"PATH", win + ";" + cuda_bin() + ";D:\\tools"}, {"CUDA_PATH", cuda_with_bin().string()}},
         {cuda_bin()}},
        {"a PATH holding a longer name is not holding it", Platform::windows, without_bin(),
         {{"PATH", cuda_bin() + "64"}, {"CUDA_PATH", cuda_with_bin().string()}},
         {{"PATH", cuda_bin() + ";" + cuda_bin() + "64"}, {"CUDA_PATH", cuda_with_bin().string()}},
         {cuda_bin()}},
        {"shipped bin and CUDA on an empty PATH", Platform::windows, with_bin(),
         {{"PATH", ""}, {"CUDA_HOME", cuda_with_bin().string()}},
         {{"PATH", cuda_bin() + ";" + bin()},
          {"CUDA_PATH", cuda_with_bin().string()},
          {"CUDA_HOME", cuda_with_bin().string()},
          {"SSL_CERT_FILE", bundle()},
          {"REQUESTS_CA_BUNDLE", bundle()}},
         {cuda_bin()}},
        {"no usable CUDA folder", Platform::windows, without_bin(),
         {{"PATH", win}, {"CUDA_PATH", cuda_without_bin().string()}, {"CUDA_HOME", (dir_ / "none").string()}},
         {{"PATH", win}, {"CUDA_PATH", cuda_without_bin().string()}, {"CUDA_HOME", (dir_ / "none").string()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A map stands in for the process environment, so rows cannot affect one another or the
        // test program itself.
        core::MapEnvironment environment(c.before);
        std::vector<std::string> dll_folders;
        // The callback records the folders as text in call order instead of changing the process's
        // DLL search.
        prepare_packaged_environment(
            environment, {.platform = c.platform,
                          .resource_root = c.root,
                          .add_dll_directory = [&](const fs::path& folder) { dll_folders.push_back(folder.string()); }});
        // Comparing whole maps tells an unset variable from an empty one: a bare root with no PATH
        // must give an empty map, not a PATH of "".
        EXPECT_EQ(environment.values(), c.after);
        // This is checked apart from PATH because the two can differ: when PATH already holds the
        // CUDA folder it stays unchanged, yet the folder is still expected here.
        EXPECT_EQ(dll_folders, c.dll_folders);
    }
}

// A run from a source tree skips the step: the process environment stays as it was.
TEST(PackagedStartupInSourceTree, ChangesNothing) {
    // In a packaged build the step is meant to change these variables, so the comparison below
    // would not hold.
    if (core::is_frozen()) GTEST_SKIP() << "this build is packaged";
    // This is the real environment of the test process, so the values are read before the call and
    // compared afterwards.
    auto& environment = core::process_environment();
    const auto path = environment.get("PATH");
    const auto certificates = environment.get("SSL_CERT_FILE");
    run_packaged_startup();
    EXPECT_EQ(environment.get("PATH"), path);
    EXPECT_EQ(environment.get("SSL_CERT_FILE"), certificates);
}

}  // namespace
}  // namespace tindrel::app
