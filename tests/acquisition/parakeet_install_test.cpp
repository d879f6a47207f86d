// Installing the Parakeet runtime for real: a prebuilt prefix adopted into a staging folder, the
// model from the loopback fake hub, the manifest, the exchange with the old installation, and what
// every failure, cancellation and tampering leaves behind.

#include "acquisition/parakeet_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "acquisition/install_lock.h"
#include "acquisition/ranged_download.h"
#include "core/digest.h"
#include "parakeet_fixture.h"
#include "support/fake_nemo_prefix.h"
#include "support/files.h"

namespace tindrel::acquisition::parakeet_testing {
namespace {

using tindrel::testing::read_file;
using tindrel::testing::write_file;

// Two names with the same inode are one file, which is how a test tells a hard link from a copy. A
// failed stat is recorded as a test failure, and the zeroed struct then gives 0.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

class ParakeetInstall : public ParakeetInstallTest {
protected:
    // Progress records are added to records_ and never cleared, so they pile up over several
    // installations in one test. Without a cancel argument the event is empty and nothing can
    // cancel the run.
    ParakeetRuntime install(const ParakeetInstallOptions& options, const CancelEvent& cancel = {}) {
        return install_parakeet_runtime(
            [this](const ModelDownloadProgress& record) { records_.push_back(record); }, cancel, options);
    }

    std::vector<ModelDownloadProgress> records_;
};

// The plain successful run, checked from every side: the returned paths, the copied files, the
// manifest's exact text and the report of a separate verification.
TEST_F(ParakeetInstall, APrefixAndTheHubsModelBecomeOneVerifiedInstallation) {
    const ParakeetRuntime runtime = install(prefix_options());

    EXPECT_EQ(runtime.executable, root() / "runtime" / "bin" / "nemo-speech");
    EXPECT_EQ(runtime.model_path, root() / pins_.model_filename);
    EXPECT_EQ(runtime.model_sha256, *pins_.model_sha256);
    EXPECT_EQ(runtime.runtime_version, "1.0.0");
    EXPECT_EQ(runtime.runtime_source_revision, pins_.source_revision);
    EXPECT_EQ(root(), log_.data_dir() / "models" / "asr" / "parakeet-tdt-0.6b-v3-q8-541d1f99");
    EXPECT_EQ(read_file(runtime.model_path), model_content());
    EXPECT_EQ(model_downloads(), 1);
    ASSERT_FALSE(records_.empty());
    EXPECT_EQ(records_.front().model_kind, "parakeet");
    EXPECT_TRUE(std::regex_match(records_.front().job_id, std::regex("[0-9a-f]{32}")))
        << records_.front().job_id;
    EXPECT_TRUE(siblings().empty()) << "no staging folder, no lock, no backup left";

    // The runtime is a copy keeping the prefix's times and permission bits, plus the libraries'
    // short names.
    for (const std::string& relative : tindrel::testing::FAKE_NEMO_PREFIX_FILES) {
        const fs::path copy = root() / "runtime" / relative;
        EXPECT_EQ(read_file(copy), read_file(prefix_ / relative)) << relative;
        EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(prefix_ / relative)) << relative;
        EXPECT_EQ(fs::status(copy).permissions(), fs::status(prefix_ / relative).permissions()) << relative;
    }
    // The link text is a bare file name, for example "libggml.so.0" pointing to
    // "libggml.so.0.12.0". Being relative, it still resolves after the staging folder has been
    // renamed to the root.
    for (const char* name : {"libggml-base.so.0", "libggml-cpu.so.0", "libggml.so.0"}) {
        EXPECT_EQ(fs::read_symlink(root() / "runtime" / "lib" / name), std::string(name) + ".12.0");
    }

    // The manifest: sorted keys, two-space indentation, a final newline, every file of the runtime.
    const std::string text = read_file(root() / "install-manifest.json");
    ASSERT_TRUE(text.ends_with("}\n"));
    EXPECT_TRUE(text.starts_with("{\n  \"installed_at\": ")) << text.substr(0, 40);
    const auto manifest = nlohmann::json::parse(text);
    // nlohmann::json keeps its keys sorted, so parsing and dumping again reproduces the text only
    // if the installer wrote the keys in that order and with the same indentation.
    EXPECT_EQ(text, manifest.dump(2) + "\n");
    EXPECT_EQ(manifest["schema_version"], 1);
    EXPECT_EQ(manifest["target"], "linux-x64-cpu");
    EXPECT_EQ(manifest["model"], (nlohmann::json{{"id", "parakeet"},
                                                 {"backend", "nemo-speech"},
                                                 {"repo_id", "nvidia/parakeet-tdt-0.6b-v3"},
                                                 {"revision", PARAKEET_REVISION},
                                                 {"filename", "parakeet-tdt-0.6b-v3.q8_0.gguf"},
                                                 {"size", MODEL_SIZE},
                                                 {"sha256", *pins_.model_sha256},
                                                 {"license", "CC-BY-4.0"}}));
    const auto& files = manifest["runtime"]["files"];

    EXPECT_EQ(manifest["runtime"]["mode"], "managed");
    EXPECT_EQ(manifest["runtime"]["source_url"], "https://github.com/NVIDIA/NeMo-Speech.cpp.git");
    // The three extra entries are the short library names checked above.
    EXPECT_EQ(files.size(), tindrel::testing::FAKE_NEMO_PREFIX_FILES.size() + 3);
    EXPECT_EQ(files.at("lib/libggml.so.0"), files.at("lib/libggml.so.0.12.0"))
        << "a link counts with its target";
    EXPECT_EQ(files.at("bin/nemo-speech").at("sha256"), core::sha256_file_hex(prefix_ / "bin/nemo-speech"));

    const auto report = verify();
    EXPECT_TRUE(report["ready"]) << reasons_of(report);
    EXPECT_EQ(report["root"], root().string());
    EXPECT_EQ(report["runtime_executable"], runtime.executable.string());
    EXPECT_EQ(report["unverified"], nlohmann::ordered_json::array()) << "these pins leave nothing unchecked";
    // The report alone must carry enough to rebuild the same ParakeetRuntime that the installation
    // returned.
    EXPECT_EQ(runtime_from_report(report), runtime);
}

TEST_F(ParakeetInstall, AReadyInstallationIsAnsweredAtOnceWithoutTheLock) {
    const ParakeetRuntime first = install(prefix_options());
    // Another computer holds the lock: waiting for it would never end in this test.
    fs::create_directory(install_lock_folder(root()));
    // The lock is made by hand, with an owner on another host, so this process cannot look the
    // owner up by its pid.
    write_file(install_lock_folder(root()) / "owner.json",
               R"({"host": "elsewhere", "pid": 1, "token": "x"})");
    std::atomic<int> asked{0};
    // The callback counts and also answers "cancel". If the installer did reach the lock, it would
    // be told to stop at its first question instead of waiting there.
    const ParakeetRuntime again = install(prefix_options(), [&] { return ++asked, true; });
    EXPECT_EQ(again, first);
    EXPECT_EQ(asked.load(), 0) << "not even a cancel check: nothing was to be done";
    EXPECT_EQ(model_downloads(), 1);
}

TEST_F(ParakeetInstall, APrefixTogetherWithACheckoutIsRefusedBeforeAnythingIsTouched) {
    ParakeetInstallOptions options = prefix_options();
    // The checkout folder is never created; the conflict between the two options must be noticed
    // before either path is looked at.
    options.source_checkout = work_ / "checkout";
    EXPECT_EQ(error_text([&] { install(options); }),
              "runtime_prefix and source_checkout are mutually exclusive");
    // The parent folder would hold the root and its staging folders, so its absence shows that the
    // refusal came before any work on the disk.
    EXPECT_FALSE(fs::exists(root().parent_path()));
    EXPECT_TRUE(hub_.requests().empty());
}

// Each kind of damage is reported, and the next installation replaces the damaged one, keeping it
// aside and reusing its model file when that is still intact.
TEST_F(ParakeetInstall, DamageIsReportedAndRepairedWithTheDamagedInstallationKeptAside) {
    // One installation serves all the cases below. Each case damages what the repair before it
    // left, so their order and the growing number of backups are part of the test.
    install(prefix_options());
    const fs::path model = root() / pins_.model_filename;
    // The file is written back without its final newline. The case using this still expects a
    // single reason, so verification goes by the manifest's content and not its layout.
    const auto rewrite_manifest = [&](const std::function<void(nlohmann::json&)>& change) {
        auto manifest = nlohmann::json::parse(read_file(root() / "install-manifest.json"));
        change(manifest);
        write_file(root() / "install-manifest.json", manifest.dump(2));
    };
    // The reason is compared with all reasons joined, so each kind of damage must be reported once
    // and bring no second complaint with it. model_intact tells whether the repair may reuse the
    // model file.
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string reason;
        bool model_intact;
    };
    // The first two cases keep the model's checks apart. Replacing the first byte with "X" keeps
    // the length, so only the digest can notice it, while dropping nine bytes leaves 196,599 and
    // is reported as a size mismatch alone. In the broken link case the removed file is
    // libggml.so.0.12.0, but the reason names libggml.so.0, the link that now leads nowhere.
    const std::vector<Case> cases = {
        {"model bytes changed", [&] { write_file(model, "X" + model_content().substr(1)); },
         "Parakeet model SHA-256 does not match", false},
        {"model cut short", [&] { write_file(model, model_content().substr(9)); },
         "Parakeet model size does not match", false},
        {"model gone", [&] { fs::remove(model); }, "Parakeet model file is missing: " + model.string(),
         false},
        {"runtime file changed",
         [&] { write_file(root() / "runtime/share/licenses/nemo-speech/LICENSE", "other licence"); },
         "Runtime file failed integrity verification: share/licenses/nemo-speech/LICENSE", true},
        {"runtime file gone", [&] { fs::remove(root() / "runtime/lib/libnemo_speech_asr.so"); },
         "Runtime file is missing: lib/libnemo_speech_asr.so", true},
        {"library link broken", [&] { fs::remove(root() / "runtime/lib/libggml.so.0.12.0"); },
         "Runtime file is missing: lib/libggml.so.0", true},
        {"manifest gone", [&] { fs::remove(root() / "install-manifest.json"); },
         "install manifest is missing or invalid", true},
        {"other source revision",
         [&] { rewrite_manifest([](auto& m) { m["runtime"]["source_revision"] = "0123"; }); },
         "runtime source revision does not match", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        EXPECT_EQ(reasons_of(verify()), c.reason);
        EXPECT_FALSE(verify()["ready"]);
        // The inode and both counts are taken before the repair, because the repair moves the
        // damaged folder away. A missing model gives 0, which is not compared later, since that
        // case has model_intact false.
        const ino_t damaged_model = fs::exists(model) ? inode_of(model) : 0;
        const int downloads = model_downloads();
        const std::size_t backups = siblings_with(".invalid-").size();

        install(prefix_options());
        EXPECT_TRUE(verify()["ready"]) << reasons_of(verify());
        // Backups of earlier cases stay, so the count is compared with the one before the repair.
        // With two backups already there, a third must appear and nothing may vanish.
        EXPECT_EQ(siblings_with(".invalid-").size(), backups + 1) << "the damaged one is kept aside";
        EXPECT_EQ(siblings().size(), backups + 1) << "and nothing else is left beside the root";
        if (c.model_intact) {
            EXPECT_EQ(model_downloads(), downloads) << "an intact model is never fetched again";
            // The damaged installation still exists in its backup, so a copied model would have a
            // new inode. An equal inode means that both folders name the same file.
            EXPECT_EQ(inode_of(model), damaged_model) << "it is linked, not copied";
        } else {
            EXPECT_EQ(model_downloads(), downloads + 1);
        }
    }
}

TEST_F(ParakeetInstall, AFailedOrCancelledInstallationLeavesTheRootAsItWas) {
    // This check holds because nothing has been installed yet in this test: the root must not
    // appear until the last pass of the loop below.
    const auto nothing_left = [&](const char* what) {
        EXPECT_FALSE(fs::exists(root())) << what;
        EXPECT_TRUE(siblings().empty()) << what << ": no staging folder and a free lock";
    };
    // A prefix whose program is another version.
    const fs::path other = work_ / "other-prefix";
    // The program answers 1.0.1 while the pins keep their own version. The pins are made from this
    // very prefix, so its sizes and digests agree and the version check is the one that fails.
    tindrel::testing::write_fake_nemo_prefix(other, {.stdout_text = "nemo-speech 1.0.1\n"});
    ParakeetInstallOptions options = prefix_options();
    options.runtime_prefix = other;
    options.pins = pins_for_prefix(other);
    EXPECT_EQ(error_text([&] { install(options); }),
              "NeMo-Speech.cpp runtime version does not match the pinned version");
    nothing_left("wrong version");

    // A model the hub no longer has.
    hub_.set_fault(pins_.repo_id, pins_.model_filename, {.status = 404, .status_count = -1});
    // The wording is left open here; the test asks only that some error was thrown.
    EXPECT_NE(error_text([&] { install(prefix_options()); }), "(no error)");
    nothing_left("model missing on the hub");
    // The fault must be lifted before the loop, whose last pass has to fetch the model.
    hub_.clear_fault(pins_.repo_id, pins_.model_filename);

    // A cancellation at each of the installer's questions in turn: first count them.
    std::atomic<int> questions{0};
    // The returned callback says no until the given question and yes from then on: with 3 it
    // answers false, false, true. It holds cancel_at by value because it outlives this call, and
    // shares the counter by reference so that the loop can reset it.
    const auto counting = [&](int cancel_at) {
        return [&questions, cancel_at] { return ++questions >= cancel_at; };
    };
    // The loop has no end condition of its own. Each pass cancels one question later, until the
    // installer asks fewer questions than cancel_at and finishes. If it asked ten, passes 1 to 10
    // would be cancelled and pass 11 would install. The limit of 500 stops a run that never gets
    // there.
    for (int cancel_at = 1;; ++cancel_at) {
        SCOPED_TRACE(cancel_at);
        ASSERT_LT(cancel_at, 500) << "the installer never finished";
        questions = 0;
        try {
            install(prefix_options(), counting(cancel_at));
        } catch (const DownloadCancelled& cancelled) {
            // Two texts are possible, because the installer and the model download each report a
            // cancellation in their own words, depending on which of them asked.
            const std::string text = cancelled.what();
            EXPECT_TRUE(text == "Parakeet installation was cancelled" ||
                        text == "Загрузка модели остановлена; прогресс сохранён.")
                << text;
            nothing_left("cancelled");
            continue;
        }
        // Reached only when install() returned normally, after every earlier pass had been
        // cancelled and had left nothing behind.
        EXPECT_TRUE(verify()["ready"]);
        EXPECT_GT(cancel_at, 3) << "the lock, the staging and the model step each ask first";
        break;
    }
}

TEST_F(ParakeetInstall, AnInstallerKilledWhileTheModelDownloadedLeavesItForTheNextRunToFinish) {
    // What a killed installer leaves: its staging folder with the model cut off after 100,000 bytes
    // and the state that names them (the bytes after them are not the model's).
    const fs::path leftover = root().parent_path() / ("." + root().filename().string() + ".staging-" +
                                                      std::string(32, 'a'));
    fs::create_directories(leftover / "runtime" / "bin");
    const fs::path model = leftover / pins_.model_filename;
    std::string part = model_content();
    // The file already has its full length, so its size says nothing about progress. The filler
    // makes a wrong resume visible: if bytes after the first 100,000 were kept, the content would
    // not match the pinned digest.
    for (std::size_t i = 100000; i < part.size(); ++i) part[i] = '\xEE';
    write_file(partial_file_path(model), part);
    // The chunk size of 16,777,216 is larger than the whole model, so there is one chunk, number
    // 0, and it is recorded as partly done with 100,000 bytes. The total size must be the model's
    // own for the state to fit the file.
    write_file(partial_state_path(model),
               "{\"chunk_size\":16777216,\"completed\":[],\"etag\":null,\"partial_chunks\":{\"0\":100000},"
               "\"sha256\":null,\"total_size\":" + std::to_string(MODEL_SIZE) + ",\"updated_at\":1.5,\"version\":1}");
    hub_.clear_requests();

    install(prefix_options());

    EXPECT_TRUE(verify()["ready"]) << reasons_of(verify());
    EXPECT_EQ(read_file(root() / pins_.model_filename), model_content());
    std::vector<std::string> model_ranges;
    // The one-byte probe "bytes=0-0" is left out. A request without a range would appear as "none"
    // and fail the comparison below.
    for (const auto& request : hub_.requests())
        if (request.path.find(pins_.model_filename) != std::string::npos && request.range != "bytes=0-0")
            model_ranges.push_back(request.range.value_or("none"));
    // Exactly one request for the rest is expected: bytes 100,000 to 196,607, which is 96,608
    // bytes. Fetching anything from the start again would show up here.
    EXPECT_EQ(model_ranges, std::vector<std::string>{"bytes=100000-" + std::to_string(MODEL_SIZE - 1)});
    // The old staging folder has to go even though its partial model was put to use.
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(siblings().empty());
}

TEST_F(ParakeetInstall, AFailedFinalVerificationPutsThePreviousInstallationBack) {
    install(prefix_options());
    const std::string previous_manifest = read_file(root() / "install-manifest.json");
    // A new release: the old installation no longer verifies under its pins.
    ParakeetInstallOptions options = prefix_options();
    // Only the source revision changes. The checks below rely on root() still naming the same
    // folder, although it is worked out from the old pins_.
    options.pins.source_revision = std::string(40, 'b');
    // The disk loses a file of the new installation right after the swap.
    options.on_step = [&](std::string_view moment) {
        // The hook runs inside install(), after the new folder has taken the root's place and
        // before the final verification, so that verification is what finds the loss.
        if (moment == SWAP_DONE) fs::remove(root() / "runtime/lib/libnemo_speech_asr.so");
    };
    EXPECT_EQ(error_text([&] { install(options); }),
              "Parakeet installation did not pass final verification: Runtime file is missing: "
              "lib/libnemo_speech_asr.so");
    // The manifest records when it was installed, so equal text means that the old installation
    // itself came back and was not built anew.
    EXPECT_EQ(read_file(root() / "install-manifest.json"), previous_manifest);
    EXPECT_TRUE(verify()["ready"]) << "the previous installation is back under the old pins";
    const auto rejected = siblings_with(".failed-");
    ASSERT_EQ(rejected.size(), 1u);
    // The rejected folder's name is the root's name followed by ten digits and eight hex digits.
    EXPECT_TRUE(std::regex_match(
        rejected[0], std::regex(R"(parakeet-tdt-0\.6b-v3-q8-541d1f99\.failed-[0-9]{10}-[0-9a-f]{8})")))
        << rejected[0];
    const auto kept =
        nlohmann::json::parse(read_file(root().parent_path() / rejected[0] / "install-manifest.json"));
    // The folder set aside must be the new installation, which its changed source revision shows.
    EXPECT_EQ(kept["runtime"]["source_revision"], std::string(40, 'b'));
    EXPECT_TRUE(siblings_with(".invalid-").empty()) << "the backup went back to its place";
    EXPECT_TRUE(siblings_with(".staging-").empty());
}

// Between the steps of the swap the root always holds a complete installation, the old one or
// the new one — except in the two-rename sequence of file systems without an exchange, whose gap
// between its renames the next installer closes.
TEST_F(ParakeetInstall, EveryMomentOfTheSwapFindsACompleteInstallationUnderTheRoot) {
    install(prefix_options());
    for (const bool exchange : {true, false}) {
        // A copy is needed because pins_ is replaced at the end of each round, which makes the
        // installation just finished the old one of the next round.
        const ParakeetPins old_pins = pins_;
        SCOPED_TRACE(exchange ? "exchange" : "two renames");
        ParakeetInstallOptions options = prefix_options();
        // Each round needs a revision of its own; with unchanged pins the installation would count
        // as ready and no swap would take place.
        options.pins.source_revision = exchange ? std::string(40, 'c') : std::string(40, 'd');
        options.exchange_folders = exchange;
        std::vector<std::string> seen;
        options.on_step = [&](std::string_view moment) {
            const std::string name(moment);
            seen.push_back(name);
            // Both sets of pins are checked at every step. They differ in the source revision, so
            // the one that verifies tells which installation the root holds at that moment.
            const bool old_ready = verify_parakeet_install(root(), old_pins, host_)["ready"];
            const bool new_ready = verify_parakeet_install(root(), options.pins, host_)["ready"];
            if (name == SWAP_ROOT_MOVED_ASIDE) {
                EXPECT_FALSE(fs::exists(root()));
            } else if (name == SWAP_EXCHANGED || name == SWAP_DONE) {
                EXPECT_TRUE(new_ready) << name;
            } else {
                // This branch covers "locked" and "staged": the new folder is complete by then,
                // but the root must still be the old one.
                EXPECT_TRUE(old_ready) << name;
            }
        };
        install(options);
        const std::vector<std::string> expected =
            exchange ? std::vector<std::string>{"locked", "staged", "exchanged", "swapped"}
                     : std::vector<std::string>{"locked", "staged", "root-moved-aside", "swapped"};
        // The order is compared as well, so a step that is left out, repeated or moved fails here
        // even if the root was complete each time.
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(verify_parakeet_install(root(), options.pins, host_)["ready"]);
        EXPECT_TRUE(siblings_with(".staging-").empty());
        pins_ = options.pins;
    }
    // Each of the two rounds keeps the installation it replaced.
    EXPECT_EQ(siblings_with(".invalid-").size(), 2u);
}

// A packaged build uses its shipped runtime in place: nothing is copied, and the installation
// stays valid only while the shipped folder does.
TEST_F(ParakeetInstall, APackagedBuildInstallsOverItsShippedRuntime) {
    // The bundle has to be in place before the installation, since its files are used where they
    // lie.
    write_bundled_runtime(host_.bundled_runtime_root, prefix_, pins_, host_.target);
    host_.packaged = true;
    ParakeetInstallOptions options = prefix_options();
    // The prefix is taken out so that the shipped runtime is the source; the model still comes
    // from the hub.
    options.runtime_prefix.reset();
    options.host = host_;
    const ParakeetRuntime runtime = install(options);
    EXPECT_EQ(runtime.executable, host_.bundled_runtime_root / "bin" / "nemo-speech");
    EXPECT_EQ(tindrel::testing::names_in(root()),
              (std::vector<std::string>{"install-manifest.json", pins_.model_filename}))
        << "no runtime folder of its own";
    const auto manifest = nlohmann::json::parse(read_file(root() / "install-manifest.json"));
    EXPECT_EQ(manifest["runtime"]["mode"], "bundled");
    // Here the count has no extra three, unlike the managed installation: the short library names
    // are not listed for a bundled runtime, and neither is its bundle manifest.
    EXPECT_EQ(manifest["runtime"]["files"].size(), tindrel::testing::FAKE_NEMO_PREFIX_FILES.size());
    EXPECT_TRUE(verify()["ready"]);

    // Changing a shipped file spoils the installation although nothing under the root was touched,
    // because verification reads the files in the shipped folder.
    write_file(host_.bundled_runtime_root / "lib/libnemo_speech_asr.so", "changed");
    EXPECT_EQ(reasons_of(verify()), "Runtime file failed integrity verification: lib/libnemo_speech_asr.so");
    // The shipped folder's place is taken from the host on each verification and not from the
    // manifest. The report therefore names the executable under the new path, even though no file
    // exists there.
    host_.bundled_runtime_root = work_ / "elsewhere";
    EXPECT_EQ(reasons_of(verify()), "Runtime file is missing: bin/nemo-speech");
    EXPECT_EQ(verify()["runtime_executable"], (work_ / "elsewhere" / "bin" / "nemo-speech").string());
}

}  // namespace
}  // namespace tindrel::acquisition::parakeet_testing
