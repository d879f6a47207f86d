// Verifying a Parakeet installation without changing it: every reason the report gives, the
// runtime program's version check, prebuilt and shipped runtime folders, the file map's bounds,
// the digest cache, and what the release's own pins leave unverified.

#include "acquisition/parakeet_install.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/internal/parakeet_integrity.h"
#include "core/digest.h"
#include "parakeet_fixture.h"
#include "support/fake_nemo_prefix.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace tindrel::acquisition::parakeet_testing {
namespace {

using tindrel::testing::read_file;
using tindrel::testing::write_file;

class ParakeetVerify : public ParakeetInstallTest {
protected:
    void SetUp() override {
        ParakeetInstallOptions options = prefix_options();
        install_parakeet_runtime({}, {}, options);
    }

    // A copy of the installation, changed by `change`.
    fs::path changed_copy(const std::function<void(const fs::path&, nlohmann::json&)>& change) {
        const fs::path copy = work_ / ("copy-" + std::to_string(copies_++));
        fs::copy(root(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        auto manifest = nlohmann::json::parse(read_file(copy / "install-manifest.json"));
        change(copy, manifest);
        if (!manifest.is_null()) write_file(copy / "install-manifest.json", manifest.dump(2));
        return copy;
    }

    int copies_ = 0;
};

TEST_F(ParakeetVerify, EveryReasonInItsOrder) {
    using J = nlohmann::json;
    struct Case {
        const char* what;
        std::function<void(const fs::path&, J&)> change;
        std::vector<std::string> reasons;
    };
    const auto raw = [](const std::string& text) {
        return [text](const fs::path& copy, J& manifest) {
            write_file(copy / "install-manifest.json", text);
            manifest = nullptr;
        };
    };
    const std::vector<Case> cases = {
        {"as installed", [](const fs::path&, J&) {}, {}},
        {"not JSON", raw("{\"schema_version\": 1,"), {"install manifest is missing or invalid"}},
        {"not an object", raw("[1]"), {"install manifest is not an object"}},
        {"an empty object",
         raw("{}"),
         {"install manifest schema is unsupported", "runtime target does not match this platform",
          "model manifest is missing", "runtime manifest is missing"}},
        {"schema and target",
         [](const fs::path&, J& m) {
             m["schema_version"] = 2;
             m["target"] = "linux-arm64-cpu";
         },
         {"install manifest schema is unsupported", "runtime target does not match this platform"}},
        {"model licence",
         [](const fs::path&, J& m) { m["model"]["license"] = "MIT"; },
         {"model manifest does not match the pinned model"}},
        {"model size",
         [](const fs::path&, J& m) { m["model"]["size"] = 1; },
         {"model manifest does not match the pinned model"}},
        {"model not an object",
         [](const fs::path&, J& m) { m["model"] = "parakeet"; },
         {"model manifest is missing"}},
        {"runtime mode",
         [](const fs::path&, J& m) { m["runtime"]["mode"] = "system"; },
         {"runtime mode is unsupported"}},
        {"runtime version",
         [](const fs::path&, J& m) { m["runtime"]["version"] = "1.0.1"; },
         {"runtime version does not match"}},
        {"source repository",
         [](const fs::path&, J& m) { m["runtime"]["source_url"] = "https://example.invalid/x.git"; },
         {"runtime source repository does not match"}},
        {"backend and device",
         [](const fs::path&, J& m) {
             m["runtime"]["backend"] = "x";
             m["runtime"]["device"] = "cuda";
         },
         {"runtime backend does not match"}},
        {"device",
         [](const fs::path&, J& m) { m["runtime"]["device"] = "cuda"; },
         {"runtime device does not match"}},
        {"no file map",
         [](const fs::path&, J& m) { m["runtime"]["files"] = J::object(); },
         {"runtime file manifest is missing"}},
        {"a path out of the folder",
         [](const fs::path&, J& m) {
             m["runtime"]["files"]["../install-manifest.json"] = {{"size", 1}, {"sha256", ""}};
         },
         {"Runtime manifest path escapes its root: ../install-manifest.json"}},
        {"a link out of the folder",
         [](const fs::path& copy, J& m) {
             fs::create_symlink("../../install-manifest.json", copy / "runtime/lib/outside");
             m["runtime"]["files"]["lib/outside"] = {{"size", 1}, {"sha256", ""}};
         },
         {"Runtime manifest path escapes its root: lib/outside"}},
        {"an entry that is no object",
         [](const fs::path&, J& m) { m["runtime"]["files"]["bin/nemo-speech"] = 5; },
         {"Runtime manifest entry is invalid: bin/nemo-speech"}},
        {"a digest in capitals",
         [](const fs::path&, J& m) {
             auto& digest = m["runtime"]["files"]["lib/libggml.so.0.12.0"]["sha256"];
             std::string upper = digest.get<std::string>();
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             digest = upper;
         },
         {"Runtime file failed integrity verification: lib/libggml.so.0.12.0"}},
        {"a listed folder",
         [](const fs::path&, J& m) {
             m["runtime"]["files"]["lib"] = {{"size", 0}, {"sha256", ""}};
         },
         {"Runtime file is missing: lib"}},
        {"model and runtime both damaged",
         [this](const fs::path& copy, J&) {
             write_file(copy / pins_.model_filename, "short");
             fs::remove(copy / "runtime/bin/nemo-speech");
         },
         {"Parakeet model size does not match"}},
        {"a manifest reason hides the file checks",
         [this](const fs::path& copy, J& m) {
             fs::remove(copy / pins_.model_filename);
             m["runtime"]["device"] = "cuda";
         },
         {"runtime device does not match"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path copy = changed_copy(c.change);
        const auto report = verify(copy);
        EXPECT_EQ(report["reasons"], nlohmann::ordered_json(c.reasons));
        EXPECT_EQ(report["ready"], c.reasons.empty());
        EXPECT_EQ(report["root"], fs::canonical(copy).string());
        EXPECT_EQ(report["model_path"], (fs::canonical(copy) / pins_.model_filename).string());
    }
    // What a report holds, in its order; the runtime is named only when the manifest has one.
    std::vector<std::string> keys;
    const auto report = verify();
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ready", "root", "model_path", "model_revision", "model_sha256",
                                              "runtime_executable", "runtime_version",
                                              "runtime_source_revision", "runtime_backend", "runtime_device",
                                              "reasons", "unverified", "manifest"}));
    const auto empty = verify(changed_copy(raw("{}")));
    EXPECT_TRUE(empty["runtime_executable"].is_null());
    EXPECT_EQ(empty["manifest"], nlohmann::ordered_json::object());
    EXPECT_EQ(verify(work_ / "nowhere")["reasons"],
              nlohmann::ordered_json({"install manifest is missing or invalid"}));
}

TEST_F(ParakeetVerify, TheProgramMustAnswerExactlyThePinnedVersion) {
    // The program checks it was started without preloads and with its own lib/ as the library path.
    const tindrel::testing::ScopedEnv preload("LD_PRELOAD", "");
    const tindrel::testing::ScopedEnv library_path("LD_LIBRARY_PATH", "/nonexistent");
    const std::string mismatch = "NeMo-Speech.cpp runtime version does not match the pinned version";
    const struct {
        const char* what;
        tindrel::testing::FakeNemoVersion version;
        std::string error;
    } cases[] = {
        {"the pinned line", {}, ""},
        {"blank lines and spaces around it", {.stdout_text = "\n  nemo-speech 1.0.0  \r\n\n"}, ""},
        {"on the error stream", {.stdout_text = "", .stderr_text = "nemo-speech 1.0.0\n"}, ""},
        {"a further line", {.stdout_text = "nemo-speech 1.0.0\nbuilt today\n"}, mismatch},
        {"a warning on the error stream", {.stderr_text = "warning: slow CPU\n"}, mismatch},
        {"another version", {.stdout_text = "nemo-speech 1.0.1\n"}, mismatch},
        {"another program", {.stdout_text = "other 1.0.0\n"}, mismatch},
        {"a failing exit", {.exit_code = 1}, mismatch},
        {"nothing", {.stdout_text = ""}, mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path prefix = work_ / "versions" / c.what;
        tindrel::testing::write_fake_nemo_prefix(prefix, c.version);
        const std::string text =
            error_text([&] { verify_adoptable_runtime(prefix, pins_for_prefix(prefix), host_); });
        EXPECT_EQ(text, c.error.empty() ? "(no error)" : c.error);
    }
    const fs::path broken = work_ / "versions" / "broken";
    tindrel::testing::write_fake_nemo_prefix(broken);
    fs::permissions(broken / "bin/nemo-speech", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(error_text([&] { verify_adoptable_runtime(broken, pins_for_prefix(broken), host_); }),
              "Could not execute NeMo-Speech.cpp runtime: ProgramNotFoundError");
}

TEST_F(ParakeetVerify, APrebuiltRuntimeMustBeExactlyThePinnedFiles) {
    const auto refusal = [&](const ParakeetPins& pins, const ParakeetHost& host) {
        return error_text([&] { verify_adoptable_runtime(prefix_, pins, host); });
    };
    EXPECT_EQ(refusal(pins_, host_), "(no error)");
    ParakeetHost arm = host_;
    arm.target = "linux-arm64-cpu";
    EXPECT_EQ(refusal(pins_, arm),
              "No pinned prebuilt NeMo-Speech.cpp runtime is registered for linux-arm64-cpu; build it from "
              "the pinned "
              "source revision instead");

    const std::string notice = "share/licenses/nemo-speech/NOTICE";
    const std::string original = read_file(prefix_ / notice);
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"other content of the same size",
         [&] { write_file(prefix_ / notice, std::string(original.size(), 'x')); }},
        {"longer", [&] { write_file(prefix_ / notice, original + "x"); }},
        {"gone", [&] { fs::remove(prefix_ / notice); }},
        {"a folder",
         [&] {
             fs::remove(prefix_ / notice);
             fs::create_directory(prefix_ / notice);
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(refusal(pins_, host_), "Supplied NeMo-Speech.cpp runtime file is not pinned: " + notice);
        EXPECT_EQ(refusal(ParakeetPins{}, host_),
                  std::string(c.what).starts_with("other") || std::string(c.what) == "longer"
                      ? "(no error)"
                      : "Supplied NeMo-Speech.cpp runtime file is not pinned: " + notice)
            << "the release pins no sizes or digests: only that the file is there";
        fs::remove_all(prefix_ / notice);
        write_file(prefix_ / notice, original);
    }
}

TEST_F(ParakeetVerify, AShippedRuntimeMustMatchItsBundleManifest) {
    const fs::path shipped = work_ / "bundle";
    write_bundled_runtime(shipped, prefix_, pins_, host_.target);
    const std::string good = read_file(shipped / "bundle-manifest.json");
    const auto with = [&](const std::function<void(nlohmann::json&)>& change) {
        auto manifest = nlohmann::json::parse(good);
        change(manifest);
        write_file(shipped / "bundle-manifest.json", manifest.dump());
    };
    const std::string absent =
        "This packaged application has no verified Parakeet runtime for linux-x64-cpu. Install a release "
        "built for "
        "this OS/architecture.";
    const std::string mismatch = "Bundled Parakeet runtime manifest does not match";
    const std::string no_hashes = "Bundled Parakeet runtime file hashes are missing";
    const struct {
        const char* what;
        std::function<void()> change;
        std::string error;
    } cases[] = {
        {"as shipped", [] {}, ""},
        {"no manifest", [&] { fs::remove(shipped / "bundle-manifest.json"); }, absent},
        {"not JSON", [&] { write_file(shipped / "bundle-manifest.json", "{"); }, absent},
        {"not an object", [&] { write_file(shipped / "bundle-manifest.json", "[]"); }, mismatch},
        {"schema", [&] { with([](auto& m) { m["schema_version"] = 2; }); }, mismatch},
        {"target", [&] { with([](auto& m) { m["target"] = "linux-arm64-cpu"; }); }, mismatch},
        {"version", [&] { with([](auto& m) { m["runtime_version"] = "1.0.1"; }); }, mismatch},
        {"source revision", [&] { with([](auto& m) { m.erase("runtime_source_revision"); }); }, mismatch},
        {"backend", [&] { with([](auto& m) { m["runtime_backend"] = "other"; }); }, mismatch},
        {"device", [&] { with([](auto& m) { m["runtime_device"] = "cuda"; }); }, mismatch},
        {"no files", [&] { with([](auto& m) { m.erase("files"); }); }, no_hashes},
        {"empty files", [&] { with([](auto& m) { m["files"] = nlohmann::json::object(); }); }, no_hashes},
        {"files as a list", [&] { with([](auto& m) { m["files"] = nlohmann::json::array({1}); }); },
         no_hashes},
        {"a changed file", [&] { write_file(shipped / "lib/libggml.so.0.12.0", "changed"); },
         "Runtime file failed integrity verification: lib/libggml.so.0.12.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_bundled_runtime(shipped, prefix_, pins_, host_.target);
        c.change();
        nlohmann::json files;
        const std::string text = error_text([&] { files = verify_bundled_runtime(shipped, pins_, host_); });
        EXPECT_EQ(text, c.error.empty() ? "(no error)" : c.error);
        if (c.error.empty()) {
            EXPECT_EQ(files, nlohmann::json::parse(good)["files"]);
        }
    }
}

TEST_F(ParakeetVerify, AnUnchangedFileIsHashedOnceAndAChangedOneAgain) {
    const std::size_t before = internal::integrity_digests_computed();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(verify()["ready"]);
    const std::size_t once = internal::integrity_digests_computed();
    EXPECT_EQ(once, before) << "the installer's last verification already hashed every file";

    // Rewritten with the same bytes: another change time, so it is read again.
    const fs::path model = root() / pins_.model_filename;
    const std::string content = read_file(model);
    fs::remove(model);
    write_file(model, content);
    EXPECT_TRUE(verify()["ready"]);
    EXPECT_EQ(internal::integrity_digests_computed(), once + 1);
    EXPECT_TRUE(verify()["ready"]);
    EXPECT_EQ(internal::integrity_digests_computed(), once + 1);
    internal::clear_integrity_cache();
    EXPECT_TRUE(verify()["ready"]);
    EXPECT_GT(internal::integrity_digests_computed(), once + 1);
}

// The release states no model size or digest: an installation under its pins is still ready,
// names what went unverified, and still notices a model file changed since it was installed.
TEST_F(ParakeetVerify, WhatTheReleaseDoesNotPinIsListedAndStillHeldToTheManifest) {
    ParakeetPins release = pins_;
    release.model_size.reset();
    release.model_sha256.reset();
    auto report = verify_parakeet_install(std::nullopt, release, host_);
    EXPECT_TRUE(report["ready"]) << reasons_of(report);
    EXPECT_EQ(report["unverified"], nlohmann::ordered_json({"Parakeet model size is not pinned",
                                                            "Parakeet model SHA-256 is not pinned"}));
    EXPECT_TRUE(report["model_sha256"].is_null());
    EXPECT_EQ(runtime_from_report(report).model_sha256, "");

    write_file(root() / pins_.model_filename, "X" + model_content().substr(1));
    report = verify_parakeet_install(std::nullopt, release, host_);
    EXPECT_EQ(reasons_of(report), "Parakeet model SHA-256 does not match");
    EXPECT_EQ(ParakeetPins{}.adoptable_runtime_files.at("linux-x64-cpu").size(), 8u);
}

TEST(ParakeetPlatformTarget, NamesTheSystemTheArchitectureAndTheDevice) {
    const struct {
        const char* system;
        const char* machine;
        const char* target;
    } cases[] = {
        {"Linux", "x86_64", "linux-x64-cpu"},    {"Linux", "AMD64", "linux-x64-cpu"},
        {"Linux", "aarch64", "linux-arm64-cpu"}, {"Darwin", "arm64", "macos-arm64-cpu"},
        {"Windows", "AMD64", "windows-x64-cpu"}, {"FreeBSD", "riscv64", "freebsd-riscv64-cpu"},
        {"Linux", "", "linux-unknown-cpu"},      {"Linux", "PPC64LE", "linux-ppc64le-cpu"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform_target_for(c.system, c.machine), c.target) << c.system << c.machine;
    EXPECT_EQ(bundled_runtime_root("linux-x64-cpu").filename(), "linux-x64-cpu");
    EXPECT_EQ(bundled_runtime_root("linux-x64-cpu").parent_path().filename(), "parakeet-runtime");
}

TEST(ParakeetModelRequest, FetchesThePinnedFileOverTheDefaults) {
    const auto request = parakeet_model_download_request("/models/staging", std::string("job-1"));
    EXPECT_EQ(request.job_id, "job-1");
    EXPECT_EQ(request.model_kind, "parakeet");
    EXPECT_EQ(request.repo_id, "nvidia/parakeet-tdt-0.6b-v3");
    EXPECT_EQ(request.revision, PARAKEET_REVISION);
    EXPECT_EQ(request.destination, "/models/staging");
    EXPECT_EQ(request.filenames, std::vector<std::string>{PARAKEET_MODEL_FILENAME});
    EXPECT_EQ(request.required_files, std::vector<std::string>{PARAKEET_MODEL_FILENAME});
    EXPECT_EQ(request.probe_filename, PARAKEET_MODEL_FILENAME);
    EXPECT_FALSE(request.expected_sha256) << "the release pins no digest";
    EXPECT_FALSE(request.expected_size_bytes || request.token);
    EXPECT_EQ(request.endpoint, "");
    EXPECT_EQ(request.route_policy, "auto");
    EXPECT_EQ(request.profile, "maximum");
    EXPECT_EQ(parakeet_model_download_request("/x").job_id.size(), 32u);
}

}  // namespace
}  // namespace tindrel::acquisition::parakeet_testing
