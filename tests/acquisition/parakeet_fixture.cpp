/*
 * Builds the inputs of the installer tests and the pins that describe them. The order in the
 * ParakeetInstallTest constructor matters: the fake prefix is written first, then measured to make
 * the pins, and then the hub gets the file under the names those pins give. FakeSourceCheckout
 * turns two data folders into git repositories by running git as a child process, and later
 * commits go through the same git() helper. The remaining functions read back what an installation
 * left, as folder names, a download count or joined reasons.
 */
#include "parakeet_fixture.h"

#include <chrono>
#include <stdexcept>

#include "core/child_process.h"
#include "core/digest.h"
#include "core/text.h"
#include "support/fake_nemo_prefix.h"
#include "support/files.h"

namespace tindrel::acquisition::parakeet_testing {

namespace {

using tindrel::testing::FakeHub;

// Links are copied as links, so library short names keep pointing at their neighbours inside the
// copy. The target folder is created first, and files already there are overwritten.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(
        from, to,
        fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
}

}  // namespace

// The four letters count towards the size: 4 + 196,604 gives the 196,608 bytes of MODEL_SIZE. The
// bytes must be the same on every call, because the pins hash one call's result and the hub serves
// another's.
std::string model_content() {
    return "GGUF" + FakeHub::generated_content(MODEL_SIZE - 4);
}

ParakeetPins pins_for_prefix(const fs::path& prefix) {
    ParakeetPins pins;
    pins.model_size = MODEL_SIZE;
    pins.model_sha256 = core::sha256_hex(model_content());
    std::vector<PinnedFile> files;
    // Sizes and digests are taken from the disk at this moment, so the prefix must be complete
    // before this runs, and a later change to it makes the pins wrong.
    for (const std::string& relative : tindrel::testing::FAKE_NEMO_PREFIX_FILES) {
        files.push_back({relative, static_cast<std::int64_t>(fs::file_size(prefix / relative)),
                         core::sha256_file_hex(prefix / relative)});
    }
    pins.adoptable_runtime_files = {{LINUX_X64_CPU_TARGET, files}};
    return pins;
}

// The settings are passed on the command line so that commits work without a configured user or a
// signing key. They stand before the caller's arguments because git accepts such options only
// ahead of the subcommand.
std::string git(const fs::path& repository, const std::vector<std::string>& args) {
    core::SpawnOptions spawn;
    spawn.argv = {"git",
                  "-C",
                  repository.string(),
                  "-c",
                  "user.name=Tindrel Tests",
                  "-c",
                  "user.email=tests@tindrel.invalid",
                  "-c",
                  "init.defaultBranch=main",
                  "-c",
                  "commit.gpgsign=false",
                  "-c",
                  "protocol.file.allow=always"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    core::RunOptions run;
    // git explains failures on stderr, so merging it puts the explanation into the exception
    // below.
    run.merge_stderr = true;
    run.timeout = std::chrono::seconds(60);
    const core::RunResult result = core::run_process(spawn, run);
    if (!result.status.success()) throw std::runtime_error("git failed: " + result.stdout_text);
    return std::string(core::strip_blanks(result.stdout_text));
}

FakeSourceCheckout::FakeSourceCheckout() {
    const fs::path data = fs::path(TINDREL_TEST_SOURCE_DIR) / "data";
    const fs::path ggml = dir_ / "ggml";
    source_ = dir_ / "nemo-speech";
    copy_tree(data / "nemo_speech_ggml", ggml);
    // The ggml repository needs its commit before the second repository can take it as a
    // submodule.
    git(ggml, {"init", "-q"});
    git(ggml, {"add", "."});
    git(ggml, {"commit", "-q", "-m", "ggml"});
    copy_tree(data / "nemo_speech_source", source_);
    git(source_, {"init", "-q"});
    // With no remote configured, git resolves the relative address against the repository's own
    // folder, so "../ggml" means the sibling folder made above.
    git(source_, {"submodule", "add", "-q", "../ggml", "ggml"});
    git(source_, {"add", "."});
    git(source_, {"commit", "-q", "-m", "sources"});
}

std::string FakeSourceCheckout::revision() const {
    return git(source_, {"rev-parse", "HEAD"});
}

std::string FakeSourceCheckout::ggml_revision() const {
    return git(source_ / "ggml", {"rev-parse", "HEAD"});
}

// Text equal to what is already committed makes this throw, because git commit fails when nothing
// is staged.
std::string FakeSourceCheckout::commit_change(const std::string& relative, const std::string& text) const {
    tindrel::testing::write_file(source_ / relative, text);
    git(source_, {"add", relative});
    git(source_, {"commit", "-q", "-m", "change " + relative});
    return revision();
}

void write_bundled_runtime(const fs::path& folder, const fs::path& prefix, const ParakeetPins& pins,
                           const std::string& target) {
    copy_tree(prefix, folder);
    tindrel::testing::write_fake_nemo_bundle_manifest(
        folder, {.target = target,
                 .runtime_version = pins.runtime_version,
                 .runtime_source_revision = pins.source_revision,
                 .runtime_backend = pins.backend,
                 .runtime_device = pins.device});
}

// prefix_ is built from work_, so work_ has to stay declared before it. The two TINDREL variables
// are unset so that a developer's own runtime or model cannot stand in for the test's.
ParakeetInstallTest::ParakeetInstallTest() : prefix_(work_ / "prefix") {
    environment_.set("HF_ENDPOINT", hub_.endpoint());
    environment_.set("TINDREL_PARAKEET_BINARY", std::nullopt);
    environment_.set("TINDREL_PARAKEET_MODEL_PATH", std::nullopt);
    tindrel::testing::write_fake_nemo_prefix(prefix_);
    pins_ = pins_for_prefix(prefix_);
    hub_.add_file({.repo_id = pins_.repo_id,
                   .path = pins_.model_filename,
                   .revision = pins_.revision,
                   .content = model_content()});
    host_.target = LINUX_X64_CPU_TARGET;
    host_.packaged = false;
    // This only names a folder; nothing exists there until a test calls write_bundled_runtime().
    host_.bundled_runtime_root = work_ / "shipped" / "parakeet-runtime" / LINUX_X64_CPU_TARGET;
}

ParakeetInstallOptions ParakeetInstallTest::prefix_options() const {
    ParakeetInstallOptions options;
    options.runtime_prefix = prefix_;
    options.pins = pins_;
    options.host = host_;
    return options;
}

std::vector<std::string> ParakeetInstallTest::siblings() const {
    std::vector<std::string> names;
    // Before the first installation even the parent folder is missing, which counts as having no
    // siblings.
    if (!fs::exists(root().parent_path())) return names;
    for (const std::string& name : tindrel::testing::names_in(root().parent_path())) {
        if (name != root().filename().string()) names.push_back(name);
    }
    return names;
}

std::vector<std::string> ParakeetInstallTest::siblings_with(const std::string& part) const {
    std::vector<std::string> names;
    for (const std::string& name : siblings()) {
        if (name.find(part) != std::string::npos) names.push_back(name);
    }
    return names;
}

// The integer division drops the probes: 196,608 + 2 bytes give 1. A resumed download that sends
// only the rest of the file adds less than one.
int ParakeetInstallTest::model_downloads() const {
    // The hub serves nothing else; a download's probes send a byte or two besides.
    return static_cast<int>(hub_.bytes_sent() / MODEL_SIZE);
}

// An empty list of reasons gives an empty string. The report is const, so it must contain
// "reasons": looking up a key does not add it here.
std::string reasons_of(const nlohmann::ordered_json& report) {
    std::string text;
    for (const auto& reason : report["reasons"])
        text += (text.empty() ? "" : "; ") + reason.get<std::string>();
    return text;
}

}  // namespace tindrel::acquisition::parakeet_testing
