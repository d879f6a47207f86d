/*
 * Checks how a record of build capabilities comes about, either parsed from a JSON description or
 * detected from the machine and a resource folder. The parsing tests start from one minimal valid
 * description and alter its keys. The folder tests put marker files into temporary folders, so
 * file names and places decide the result, not contents. The last tests join both ways through
 * build_capabilities_at and build_capabilities. Several expectations hold only on Linux with a CPU
 * build of llama.
 */
#include "core/build_capabilities.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "core/resources.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::core {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Holds only the three required keys, so all other fields show their defaults. It returns a new
// object, which lets each test edit its own copy.
json base_description() {
    return json{{"platform", "linux"}, {"architecture", "x86_64"}, {"audio_backend", "PulseAudio"}};
}

// The parent folders come first because an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the file is complete on return.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(BuildDescription, RequiredKeysDecideWhetherItIsUsed) {
    for (const char* key : {"platform", "architecture", "audio_backend"}) {
        json description = base_description();
        description.erase(key);
        EXPECT_FALSE(capabilities_from_description(description).has_value()) << key;
    }
    // Valid JSON that is not an object must give an empty optional, not an exception; keyed at()
    // and value() calls throw on such values.
    for (const json& not_object : {json::array({1}), json("text"), json(nullptr), json(3)}) {
        EXPECT_FALSE(capabilities_from_description(not_object).has_value()) << not_object;
    }
    const auto caps = capabilities_from_description(base_description());
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->platform, "linux");
    EXPECT_EQ(caps->architecture, "x86_64");
    EXPECT_EQ(caps->audio_backend, "PulseAudio");
    EXPECT_EQ(caps->builtin_summary_accelerator, "cpu");
    EXPECT_FALSE(caps->bundled_ffmpeg);
    EXPECT_FALSE(caps->source_revision.has_value());
}

// A required key must be present but may hold another type: the number 64 is kept as "64" and true
// as "true".
TEST(BuildDescription, RequiredValuesThatAreNotTextsBecomeTheirJsonForm) {
    json description = base_description();
    description["architecture"] = 64;
    description["platform"] = true;
    const auto caps = capabilities_from_description(description);
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->architecture, "64");
    EXPECT_EQ(caps->platform, "true");
}

// An empty text and null count as if the key were absent; other texts pass through unchanged.
TEST(BuildDescription, AcceleratorDefaultsToCpu) {
    const std::vector<std::pair<json, std::string>> cases = {
        {json(""), "cpu"}, {json(nullptr), "cpu"}, {json("cuda"), "cuda"}, {json("metal"), "metal"}};
    for (const auto& [value, expected] : cases) {
        json description = base_description();
        description["builtin_summary_accelerator"] = value;
        EXPECT_EQ(capabilities_from_description(description)->builtin_summary_accelerator, expected) << value;
    }
}

// Emptiness and zero decide, not the wording: "0" and [0] are true because they are not empty,
// while 0, 0.0, "", null, [] and {} are false.
TEST(BuildDescription, FlagsFollowLooseTruth) {
    const std::vector<std::pair<json, bool>> cases = {
        {json(true), true},   {json(1), true},          {json(2.5), true},    {json("yes"), true},
        {json("0"), true},    {json::array({0}), true}, {json(false), false}, {json(0), false},
        {json(0.0), false},   {json(""), false},        {json(nullptr), false}, {json::array(), false},
        {json::object(), false},
    };
    for (const auto& [value, expected] : cases) {
        for (const char* key : {"bundled_ffmpeg", "bundled_ffprobe", "bundled_parakeet_runtime"}) {
            json description = base_description();
            description[key] = value;
            const auto caps = capabilities_from_description(description);
            // The last branch takes whatever key is left, so a key added to the loop needs its own
            // branch here.
            const bool got = std::string(key) == "bundled_ffmpeg"    ? caps->bundled_ffmpeg
                             : std::string(key) == "bundled_ffprobe" ? caps->bundled_ffprobe
                                                                     : caps->bundled_parakeet_runtime;
            EXPECT_EQ(got, expected) << key << " = " << value;
        }
    }
}

// Unlike the required values, a number is dropped here, not turned into "1234".
TEST(BuildDescription, RevisionIsKeptOnlyAsText) {
    json description = base_description();
    description["source_revision"] = 1234;
    EXPECT_FALSE(capabilities_from_description(description)->source_revision.has_value());
    description["source_revision"] = "a1b2c3";
    EXPECT_EQ(capabilities_from_description(description)->source_revision, "a1b2c3");
}

TEST(BuildDescription, BrokenFilesAreRefused) {
    tindrel::testing::TempDir dir;
    // The last text has all three required keys, so only its bytes ff fe, which are not valid
    // UTF-8, can cause the refusal.
    const std::vector<std::string> broken = {"{not json", "[1, 2]", "",
                                             "{\"platform\": \"linux\", \"architecture\": \"\xff\xfe\", \"audio_backend\": \"x\"}"};
    for (const std::string& text : broken) {
        std::ofstream(dir / "b.json", std::ios::binary | std::ios::trunc) << text;
        EXPECT_FALSE(read_build_description(dir / "b.json").has_value()) << text;
    }
    EXPECT_FALSE(read_build_description(dir / "missing.json").has_value());
    // Good text at the same path is accepted, which ties the refusals above to the content.
    std::ofstream(dir / "b.json", std::ios::binary | std::ios::trunc) << base_description().dump();
    EXPECT_TRUE(read_build_description(dir / "b.json").has_value());
}

TEST(BuildCapabilitiesRecord, ToDictHoldsEightFieldsInOrder) {
    // The values are given by position, so reordering the struct's fields changes what this line
    // means.
    BuildCapabilities caps{"linux", "aarch64", "PulseAudio", "cuda", true, false, true, std::nullopt};
    // Comparing the dumped text checks the key order too, and that a missing revision is written
    // as null, not left out.
    const auto dict = caps.to_dict();
    EXPECT_EQ(dict.dump(),
              R"({"platform":"linux","architecture":"aarch64","audio_backend":"PulseAudio",)"
              R"("builtin_summary_accelerator":"cuda","bundled_ffmpeg":true,"bundled_ffprobe":false,)"
              R"("bundled_parakeet_runtime":true,"source_revision":null})");
    caps.source_revision = "abc";
    EXPECT_EQ(caps.to_dict()["source_revision"], "abc");
}

TEST(ParakeetRuntime, NeedsAManifestInADirectSubfolder) {
    tindrel::testing::TempDir dir;
    EXPECT_FALSE(has_bundled_parakeet_runtime(dir.path()));
    touch(dir / "parakeet-runtime" / "bundle-manifest.json");  // not in a subfolder
    // This also creates the linux-x86_64 folder, so a subfolder without its own manifest is shown
    // not to count.
    touch(dir / "parakeet-runtime" / "linux-x86_64" / "deeper" / "bundle-manifest.json");
    EXPECT_FALSE(has_bundled_parakeet_runtime(dir.path()));
    touch(dir / "parakeet-runtime" / "linux-x86_64" / "bundle-manifest.json");
    EXPECT_TRUE(has_bundled_parakeet_runtime(dir.path()));
}

TEST(Accelerator, TheCudaBackendLibraryBesideLlamaDecides) {
    struct Case {
        std::vector<fs::path> files;
        std::string expected;
    };
    // The name must be that of the CUDA backend, in the folder itself or in ggml/backends0; the
    // same file under other/ is ignored. No llama library is needed: ggml-cuda.dll alone gives
    // "cuda".
    const std::vector<Case> cases = {
        {{}, "cpu"},
        {{"libllama.so.0"}, "cpu"},
        {{"libllama.so.0", "libggml-vulkan.so", "libggml-hip.so"}, "cpu"},
        {{"libllama.so.0", "libggml-cuda.so"}, "cuda"},
        {{"ggml-cuda.dll"}, "cuda"},
        {{"libggml-cuda.dylib"}, "cuda"},
        {{"ggml/backends0/libggml-cpu-haswell.so"}, "cpu"},
        {{"ggml/backends0/libggml-cuda.so"}, "cuda"},
        {{"other/libggml-cuda.so"}, "cpu"},
    };
    for (const Case& c : cases) {
        tindrel::testing::TempDir dir;
        for (const fs::path& file : c.files) touch(dir / file);
        // The first case has no files, and back() on an empty vector is undefined.
        EXPECT_EQ(accelerator_for_library_folder(dir.path()), c.expected) << (c.files.empty() ? "" : c.files.back());
    }
    tindrel::testing::TempDir dir;
    fs::create_directories(dir / "libggml-cuda.so");  // a folder is not a library
    EXPECT_EQ(accelerator_for_library_folder(dir.path()), "cpu");
}

TEST(Accelerator, ThisMachinesLibraryIsACpuBuild) {
    const auto folder = llama_library_folder();
    if (folder) {
        EXPECT_TRUE(fs::exists(*folder / "libllama.so.0") || fs::exists(*folder / "libllama.so")) << *folder;
    }
    // The probe must answer "cpu" whether or not a library folder was found.
    EXPECT_EQ(probe_builtin_summary_accelerator(), "cpu");
}

TEST(Detection, ToolsOnTheSearchPathCount) {
    tindrel::testing::TempDir dir;
    // A newly written file has no execute bit, hence the chmod.
    touch(dir / "path" / "ffmpeg");
    ::chmod((dir / "path" / "ffmpeg").c_str(), 0755);
    BuildCapabilities caps;
    {
        // PATH holds just this folder during detection, so an ffprobe elsewhere on the machine's
        // usual path does not count.
        tindrel::testing::ScopedEnv path("PATH", (dir / "path").string());
        EXPECT_EQ(bundled_tool_path("ffmpeg"), dir / "path" / "ffmpeg");
        caps = detect_build_capabilities(dir / "root");
    }
    EXPECT_TRUE(caps.bundled_ffmpeg);
    EXPECT_FALSE(caps.bundled_ffprobe);
    EXPECT_FALSE(caps.bundled_parakeet_runtime);
}

// The shipped description decides as a whole: usable, it is the record; broken, detection runs.
TEST(Detection, AResourceRootsDescriptionWinsUnlessItIsBroken) {
    tindrel::testing::TempDir dir;
    json description = base_description();
    // Platform and audio backend differ from what detection gives on Linux, so the result shows
    // which source was used.
    description["platform"] = "win32";
    description["audio_backend"] = "WASAPI";
    description["bundled_ffmpeg"] = 1;
    description["source_revision"] = "r42";
    std::ofstream(dir / BUILD_DESCRIPTION_FILE) << description.dump();
    const BuildCapabilities shipped = build_capabilities_at(dir.path());
    EXPECT_EQ(shipped, (BuildCapabilities{"win32", "x86_64", "WASAPI", "cpu", true, false, false, "r42"}));

    // One missing required key discards the whole file: the platform returns to "linux" and
    // revision "r42" is gone.
    description.erase("audio_backend");
    std::ofstream(dir / BUILD_DESCRIPTION_FILE, std::ios::trunc) << description.dump();
    touch(dir / "parakeet-runtime" / "linux-x86_64" / "bundle-manifest.json");
    const BuildCapabilities detected = build_capabilities_at(dir.path());
    EXPECT_EQ(detected.platform, "linux");
    EXPECT_EQ(detected.audio_backend, "PulseAudio");
    EXPECT_TRUE(detected.bundled_parakeet_runtime);  // detected in this resource root
    EXPECT_FALSE(detected.source_revision.has_value());
}

TEST(Detection, DetectsThisLinuxMachine) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const BuildCapabilities caps = build_capabilities();  // a source tree ships no description
    EXPECT_EQ(caps.platform, "linux");
    EXPECT_EQ(caps.architecture, names.machine);
    EXPECT_EQ(caps.audio_backend, "PulseAudio");
    EXPECT_EQ(caps.builtin_summary_accelerator, "cpu");
    // Whether the tools are installed varies by machine, so the flags are compared with the
    // lookup, not with fixed values.
    EXPECT_EQ(caps.bundled_ffmpeg, bundled_tool_path("ffmpeg").has_value());
    EXPECT_EQ(caps.bundled_ffprobe, bundled_tool_path("ffprobe").has_value());
    EXPECT_FALSE(caps.source_revision.has_value());
}

}  // namespace
}  // namespace tindrel::core
