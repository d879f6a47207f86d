// Building the runtime from a source checkout for real: a tiny CMake project laid out like the
// NeMo-Speech.cpp sources, made a git repository with a ggml submodule, checked out at the pinned
// revisions, built with its own scripts and presets and installed into the staging folder.

#include "acquisition/parakeet_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/child_process.h"
#include "parakeet_fixture.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace tindrel::acquisition::parakeet_testing {
namespace {

using tindrel::testing::read_file;
using tindrel::testing::write_file;

class ParakeetSourceBuild : public ParakeetInstallTest {
protected:
    // Options that build from the checkout, with pins naming its revisions.
    ParakeetInstallOptions checkout_options() const {
        ParakeetInstallOptions options;
        options.source_checkout = checkout_.path();
        options.pins = pins_;
        options.pins.source_revision = checkout_.revision();
        options.pins.ggml_revision = checkout_.ggml_revision();
        options.host = host_;
        return options;
    }

    void expect_nothing_left(const std::string& what) const {
        EXPECT_FALSE(fs::exists(root())) << what;
        EXPECT_TRUE(siblings().empty()) << what << ": no staging folder and a free lock";
    }

    FakeSourceCheckout checkout_;
};

TEST_F(ParakeetSourceBuild, ThePinnedCheckoutIsBuiltInstalledAndRuns) {
    const ParakeetInstallOptions options = checkout_options();
    const ParakeetRuntime runtime = install_parakeet_runtime({}, {}, options);
    EXPECT_EQ(runtime.executable, root() / "runtime" / "bin" / "nemo-speech");
    EXPECT_EQ(runtime.runtime_source_revision, checkout_.revision());
    const auto report = verify_parakeet_install(std::nullopt, options.pins, host_);
    EXPECT_TRUE(report["ready"]) << reasons_of(report);
    // Only what the project installs; its sources, dependencies and work folders are gone.
    const auto files = report["manifest"]["runtime"]["files"];
    std::vector<std::string> names;
    for (const auto& [name, entry] : files.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"bin/nemo-speech", "lib/libnemo_speech_asr.so",
                                               "share/licenses/nemo-speech/LICENSE"}));
    EXPECT_EQ(tindrel::testing::names_in(root()),
              (std::vector<std::string>{"install-manifest.json", pins_.model_filename, "runtime"}));

    // The program runs as recognition starts it: with the runtime's lib/ as the library path it
    // writes a result per input; without it, it cannot even start.
    write_file(work_ / "inputs" / "turn-1.wav", "RIFF");
    fs::create_directories(work_ / "outputs");
    core::SpawnOptions spawn;
    spawn.argv = {runtime.executable.string(),
                  "transcribe",
                  (work_ / "inputs").string(),
                  "--model",
                  runtime.model_path.string(),
                  "--output-dir",
                  (work_ / "outputs").string(),
                  "--format",
                  "json"};
    spawn.set_environment = {{"LD_LIBRARY_PATH", (root() / "runtime" / "lib").string()}};
    EXPECT_TRUE(core::run_process(spawn).status.success());
    EXPECT_EQ(nlohmann::json::parse(read_file(work_ / "outputs" / "turn-1.json")),
              nlohmann::json({{"text", ""}, {"words", nlohmann::json::array()}}));
    spawn.set_environment.clear();
    spawn.unset_environment = {"LD_LIBRARY_PATH"};
    EXPECT_FALSE(core::run_process(spawn).status.success());
}

TEST_F(ParakeetSourceBuild, ABrokenBuildFailsWithTheCompilersOutputMasked) {
    const std::string original = read_file(checkout_.path() / "src" / "nemo_speech.cpp");
    checkout_.commit_change("src/nemo_speech.cpp",
                            "#error \"cannot fetch https://builder:hunter2@git.example.invalid/x.git with "
                            "hf_abcdefghijklmnopq\"\n" +
                                original);
    const std::string text = error_text([&] { install_parakeet_runtime({}, {}, checkout_options()); });
    const std::string start = "Pinned NeMo-Speech.cpp build command failed (cmake): ";
    ASSERT_EQ(text.rfind(start, 0), 0u) << text;
    EXPECT_NE(text.find("https://***@git.example.invalid/x.git"), std::string::npos) << text;
    EXPECT_NE(text.find("hf_***"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("abcdefghijklmnopq"), std::string::npos) << text;
    EXPECT_EQ(log_.text().find("hunter2"), std::string::npos);
    expect_nothing_left("broken build");
}

TEST_F(ParakeetSourceBuild, ACheckoutOffItsPinsIsRefusedBeforeItIsBuilt) {
    struct Case {
        const char* what;
        std::function<void(ParakeetInstallOptions&)> change;
        std::string error;  // the start of the error text
    };
    const std::vector<Case> cases = {
        {"a revision the checkout lacks", [](auto& o) { o.pins.source_revision = std::string(40, '0'); },
         "Pinned NeMo-Speech.cpp build command failed (git): "},
        {"a name that is no commit id", [](auto& o) { o.pins.source_revision = "main"; },
         "NeMo-Speech.cpp checkout revision does not match"},
        {"another ggml revision", [](auto& o) { o.pins.ggml_revision = std::string(40, 'a'); },
         "Pinned ggml submodule revision does not match"},
        {"another platform", [](auto& o) { o.host.target = "linux-arm64-cpu"; },
         "Automatic pinned NeMo-Speech.cpp source builds are currently validated only for Linux x86_64 CPU. "
         "This "
         "platform requires a release-time verified runtime bundle; detected linux-arm64-cpu."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParakeetInstallOptions options = checkout_options();
        c.change(options);
        const std::string text = error_text([&] { install_parakeet_runtime({}, {}, options); });
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        expect_nothing_left(c.what);
    }
    // Without the build programs on the search path nothing is started.
    const ParakeetInstallOptions options = checkout_options();
    const tindrel::testing::ScopedEnv path("PATH", (work_ / "empty").string());
    EXPECT_EQ(error_text([&] { install_parakeet_runtime({}, {}, options); }),
              "Cannot build the pinned NeMo-Speech.cpp runtime: git is missing");
    expect_nothing_left("no programs");
}

}  // namespace
}  // namespace tindrel::acquisition::parakeet_testing
