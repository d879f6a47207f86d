// Verification of a diarization installation laid out by the test: its interpreter is a small
// wrapper of the root's python3 whose package folder holds distribution records the test writes.
#include <gmock/gmock.h>

#include <fstream>

#include "acquisition/community_fixture.h"
#include "core/digest.h"

namespace tindrel::acquisition::community_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Creates missing parent folders and replaces existing content, so cases can use it both to add
// files and to damage them. The stream closes at the end of the statement, so the text is on disk
// before anything reads it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A complete installation whose parts each case then breaks.
struct FakeInstallation {
    // Pins, package records, model files and manifest are written to agree with one another. A
    // case that changes one of them therefore yields the reasons for that change and no others.
    FakeInstallation() {
        pins_.packages = {{"torch", "2.8.0+cpu"}, {"pyannote.audio", "4.0.7"}};
        pins_.model_files = {{"plda/plda.npz", 12, core::sha256_hex("plda weights")}};
        // The wrapper stands in runtime/bin and sets PYTHONPATH to the neighbouring runtime/site,
        // so python3 finds the distribution records written by install_distribution().
        write_file(root_ / "runtime/bin/python",
                   "#!/bin/sh\nPYTHONPATH=\"$(dirname \"$0\")/../site\" exec python3 \"$@\"\n");
        // A file created through a stream is not executable, and the wrapper has to be run.
        fs::permissions(root_ / "runtime/bin/python", fs::perms::owner_all);
        install_distribution("torch", "2.8.0+cpu");
        install_distribution("pyannote.audio", "4.0.7");
        write_file(root_ / "model/config.yaml", "pipeline: {}\n");
        write_file(root_ / "model/plda/plda.npz", "plda weights");
        manifest_ = {{"schema_version", 1},
                     {"runtime_version", "1"},
                     {"repo_id", COMMUNITY_REPO_ID},
                     {"model_revision", COMMUNITY_REVISION},
                     {"packages", {{"torch", "2.8.0+cpu"}, {"pyannote.audio", "4.0.7"}}}};
        write_manifest();
    }

    // Writes the metadata file from which Python reads an installed package's name and version.
    // The folder name leaves out the version, so a second call for the same package replaces its
    // record instead of adding another.
    void install_distribution(const std::string& name, const std::string& version) {
        write_file(root_ / "runtime/site" / (name + ".dist-info") / "METADATA",
                   "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n");
    }
    // Changes to manifest_ stay in memory until this is called, so a case that edits it must write
    // it again.
    void write_manifest() { write_file(root_ / "install-manifest.json", manifest_.dump(2) + "\n"); }
    tindrel::testing::TempDir work_;
    // Uses work_, which must therefore be declared before it.
    fs::path root_ = work_ / "root";
    CommunityPins pins_;
    nlohmann::json manifest_;
};

TEST(CommunityVerify, CompleteInstallationIsReadyAndReportsWhatItChecked) {
    FakeInstallation t;
    // The folder has to exist, because the system resolves "elsewhere/.." by walking through it.
    fs::create_directories(t.work_ / "elsewhere");
    const fs::path given = t.work_ / "elsewhere" / ".." / "root";
    const nlohmann::ordered_json report = verify_community_install(given, t.pins_);
    EXPECT_TRUE(report.at("ready")) << reasons_of(report);
    EXPECT_EQ(report.at("root"), given.string()) << "the folder as passed in, not resolved";
    EXPECT_EQ(report.at("runtime_python"), (given / "runtime/bin/python").string());
    EXPECT_EQ(report.at("model_revision"), COMMUNITY_REVISION);
    EXPECT_EQ(report.at("manifest").dump(), t.manifest_.dump());
    EXPECT_THAT(report.at("unverified"), IsEmpty());
}

// Keeps the model files that a default CommunityPins lists and takes just the packages from the
// fake installation. Comparisons without a pinned value must go to "unverified" and not to the
// reasons, so the root is ready although the weights are placeholder text.
TEST(CommunityVerify, ReleasePinsListTheUnpinnedModelComparisonsWithoutMakingItUnready) {
    FakeInstallation t;
    CommunityPins release;
    release.packages = t.pins_.packages;
    for (const CommunityModelFile& file : release.model_files) write_file(t.root_ / "model" / file.path, "weights");
    const nlohmann::ordered_json report = verify_community_install(t.root_, release);
    EXPECT_TRUE(report.at("ready")) << reasons_of(report);
    EXPECT_EQ(report.at("unverified").size(), 8u);
    EXPECT_EQ(report.at("unverified")[1], "Community-1 model file SHA-256 is not pinned: embedding/pytorch_model.bin");
}

TEST(CommunityVerify, EachFaultBecomesItsReason) {
    struct Case {
        const char* name;
        std::function<void(FakeInstallation&)> arrange;
        std::string expected;
    };
    // The reasons are joined in the order the report gives them, so a case with several faults
    // also fixes that order. The changed model text, "plda weighs", is 11 bytes against the pinned
    // 12.
    const std::vector<Case> cases = {
        {"no manifest", [](FakeInstallation& t) { fs::remove(t.root_ / "install-manifest.json"); },
         "install manifest is missing or invalid"},
        {"manifest not JSON", [](FakeInstallation& t) { write_file(t.root_ / "install-manifest.json", "{"); },
         "install manifest is missing or invalid"},
        {"manifest a list", [](FakeInstallation& t) { write_file(t.root_ / "install-manifest.json", "[1]"); },
         "install manifest is not an object"},
        {"no interpreter and no config",
         [](FakeInstallation& t) {
             // With the interpreter gone, the expected text holds no further reason about the
             // installed packages.
             fs::remove(t.root_ / "runtime/bin/python");
             fs::remove(t.root_ / "model/config.yaml");
         },
         "isolated Python runtime is missing; Community-1 model config is missing"},
        {"every pinned field differs",
         [](FakeInstallation& t) {
             // Four wrong fields give four reasons, which shows that verification does not stop at
             // the first mismatch.
             t.manifest_.update({{"schema_version", 2},
                                 {"runtime_version", "2"},
                                 {"repo_id", "someone/else"},
                                 {"model_revision", "main"}});
             t.write_manifest();
         },
         "install manifest schema is unsupported; runtime version does not match; model repository does not "
         "match; model revision does not match the pinned revision"},
        {"model file changed", [](FakeInstallation& t) { write_file(t.root_ / "model/plda/plda.npz", "plda weighs"); },
         "Community-1 model file failed integrity verification: plda/plda.npz"},
        {"manifest records torch without +cpu",
         [](FakeInstallation& t) {
             // The versions are compared in full: "2.8.0" does not satisfy the pinned "2.8.0+cpu",
             // even though the installed record is still right.
             t.manifest_["packages"]["torch"] = "2.8.0";
             t.write_manifest();
         },
         "runtime package versions do not match the lock"},
        {"installed version changed afterwards",
         [](FakeInstallation& t) { t.install_distribution("torch", "2.9.0+cpu"); },
         "installed runtime package versions were modified"},
        {"interpreter that fails",
         [](FakeInstallation& t) { write_file(t.root_ / "runtime/bin/python", "#!/bin/sh\nexit 1\n"); },
         "installed runtime packages could not be verified"},
        {"distribution missing", [](FakeInstallation& t) { fs::remove_all(t.root_ / "runtime/site"); },
         "installed runtime packages could not be verified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the damage done by one does not reach the next.
        FakeInstallation fresh;
        c.arrange(fresh);
        const nlohmann::ordered_json report = verify_community_install(fresh.root_, fresh.pins_);
        EXPECT_FALSE(report.at("ready"));
        EXPECT_EQ(reasons_of(report), c.expected);
    }
}

TEST(CommunityLayout, WorkerCommandLineEnvironmentAndRequestLine) {
    core::MapEnvironment plain;
    // With no device variable in the environment the command falls back to "cpu".
    EXPECT_THAT(community_worker_command("/rt/bin/python", "/res/community_worker.py", "/m", "abc", 42, plain),
                ElementsAre("/rt/bin/python", "/res/community_worker.py", "--model", "/m", "--revision", "abc",
                            "--device", "cpu", "--parent-pid", "42"));
    core::MapEnvironment chosen({{COMMUNITY_DEVICE_ENV, " cuda:1"}, {"HF_HUB_OFFLINE", "0"}});
    // Index 7 is the value after "--device": interpreter, script, "--model", "m", "--revision",
    // "r" and "--device" take 0 to 6. The leading blank must survive.
    EXPECT_EQ(community_worker_command("p", "w", "m", "r", 1, chosen)[7], " cuda:1") << "taken untrimmed";
    // The result holds just the variables to add, so HF_HUB_OFFLINE, already set to "0", is absent
    // from it.
    EXPECT_EQ(community_worker_environment(chosen),
              (std::map<std::string, std::string>{{"PYANNOTE_METRICS_ENABLED", "0"}, {"TRANSFORMERS_OFFLINE", "1"}}))
        << "a variable the environment sets is kept";
    // Non-ASCII letters stay as they are, while the quotation marks in the path are escaped.
    EXPECT_EQ(community_request_line(3, "/tmp/Запись \"1\".wav"),
              "{\"request_id\": 3, \"audio_path\": \"/tmp/Запись \\\"1\\\".wav\"}");
    // The check command carries the pinned revision and "--check", and no parent process id.
    EXPECT_THAT(community_check_command("p", "w", "m"),
                ElementsAre("p", "w", "--model", "m", "--revision", COMMUNITY_REVISION, "--device", "cpu", "--check"));
}

}  // namespace
}  // namespace tindrel::acquisition::community_testing
