/*
 * Checks how a Whisper model id turns into a download request and how an already downloaded copy
 * is found. Settings come from environment variables pointed at a temporary folder, and a fake
 * engine supplies the table from model id to repository and file, so nothing is downloaded. The
 * first tests cover the two text helpers, one for the download mode and one for folder names. The
 * fixture tests then build requests and compare their fields, and the last one lays out files on
 * disk and asks where the model is cached.
 */
#include "recognition/hub_settings.h"
#include "recognition/model_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/wall_clock.h"
#include "recognition/loading_fake_engine.h"
#include "support/files.h"
#include "support/hub_environment.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeWhisperEngine;

constexpr const char* REPO = "test-org/whisper-ggml";
// The folder name that repo_slug must produce from REPO, written out so the expected paths do not
// depend on the function under test.
constexpr const char* REPO_FOLDER = "test-org_whisper-ggml";
constexpr const char* TINY_FILE = "ggml-tiny.bin";
constexpr const char* TURBO_FILE = "ggml-large-v3-turbo-q8_0.bin";

// Both models share one repository, and therefore one folder, so a test can show that the file of
// one does not count as the other being present.
FakeWhisperEngine table_engine() {
    return FakeWhisperEngine({{"tiny", {REPO, TINY_FILE}}, {"turbo", {REPO, TURBO_FILE}}});
}

// The value is trimmed and lowercased, then compared as a whole: "\tDIRECT" is direct, but
// "directly" is not. Anything unknown, "proxy" included, falls back to auto without an error.
TEST(HuggingfaceDownloadMode, OnlyAutoAndDirectAreModes) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "auto"}, {"", "auto"},         {"Direct ", "direct"}, {"\tDIRECT", "direct"},
        {"proxy", "auto"},      {" AUTO ", "auto"},   {"directly", "auto"},
    };
    for (const auto& [value, mode] : cases) {
        core::MapEnvironment environment;
        if (value) environment.set(HF_DOWNLOAD_MODE_ENV, *value);
        EXPECT_EQ(huggingface_download_mode(environment), mode) << value.value_or("(unset)");
    }
}

// Dots and hyphens stay, and underscores at either end are removed, so "/lead/trail/" becomes
// "lead_trail" and "///" leaves nothing. Callers therefore have to expect an empty result.
TEST(RepoSlug, EveryOtherCharacterBecomesOneUnderscore) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"org/name", "org_name"},
        {"ggerganov/whisper.cpp", "ggerganov_whisper.cpp"},
        {"/lead/trail/", "lead_trail"},
        {"a b:c", "a_b_c"},
        {"a/é-b", "a_é-b"},  // letters of any script stay
        {"__x__", "x"},
        {"///", ""},
    };
    for (const auto& [repo, slug] : cases) EXPECT_EQ(repo_slug(repo), slug) << repo;
}

class WhisperHubSettings : public ::testing::Test {
protected:
    // The download mode starts out unset, so a value set on the machine cannot change the routes;
    // tests that need a mode set one.
    WhisperHubSettings() {
        environment_.set("TINDREL_DATA_DIR", (dir_ / "data").string());
        environment_.set("HF_HUB_CACHE", (dir_ / "hub").string());
        environment_.set(HF_DOWNLOAD_MODE_ENV, std::nullopt);
    }

    fs::path data_folder() const { return dir_ / "data" / "models" / "stt" / REPO_FOLDER; }

    testing::TempDir dir_;
    testing::HubEnvironment environment_;
    FakeWhisperEngine engine_ = table_engine();
};

TEST_F(WhisperHubSettings, TurboRequestNamesItsOneFile) {
    // The trailing slash and the blanks around the token are there to be removed, as the expected
    // values further down show.
    environment_.set("HF_ENDPOINT", "http://127.0.0.1:9/");
    environment_.set("HF_TOKEN", " hf_from_env ");
    // The job id carries whole seconds, so the lower bound has to be truncated too: a request made
    // at 100.7 is named 100, which would fall below an untruncated start.
    const double before = std::trunc(core::wall_clock_seconds());
    const auto request = whisper_model_download_request("turbo", "proxy", "balanced", std::nullopt, std::nullopt,
                                                        std::nullopt, &engine_);
    const double after = core::wall_clock_seconds();

    ASSERT_EQ(request.job_id.rfind("stt-turbo-", 0), 0u) << request.job_id;
    // "stt-turbo-" is 10 characters long, so this keeps just the number. The digit check comes
    // before std::stod, which would otherwise accept a sign or ignore trailing text.
    const std::string seconds = request.job_id.substr(10);
    ASSERT_FALSE(seconds.empty());
    ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << request.job_id;
    EXPECT_GE(std::stod(seconds), before);
    EXPECT_LE(std::stod(seconds), after);
    EXPECT_EQ(request.model_kind, "stt:turbo");
    EXPECT_EQ(request.repo_id, REPO);
    EXPECT_EQ(request.destination, data_folder().string());
    EXPECT_EQ(request.allow_patterns, std::vector<std::string>{TURBO_FILE});
    EXPECT_EQ(request.required_files, std::vector<std::string>{TURBO_FILE});
    EXPECT_EQ(request.probe_filename, TURBO_FILE);
    EXPECT_EQ(request.route_policy, "proxy");
    EXPECT_EQ(request.profile, "balanced");
    EXPECT_EQ(request.token, "hf_from_env");
    EXPECT_EQ(request.endpoint, "http://127.0.0.1:9");
    // Everything else keeps the record's defaults.
    EXPECT_TRUE(request.filenames.empty());
    EXPECT_EQ(request.revision, "main");
    EXPECT_FALSE(request.expected_sha256.has_value());
    EXPECT_FALSE(request.expected_size_bytes.has_value());
    EXPECT_TRUE(request.repo_candidates.empty());
    EXPECT_TRUE(request.filename_regexes.empty());
    EXPECT_FALSE(request.route_hint.has_value());
}

TEST_F(WhisperHubSettings, DirectDownloadModeOverridesTheRouteSetting) {
    // The second value is the route that the mode forces; an empty one means the route passed by
    // the caller must come through unchanged.
    const std::vector<std::pair<std::optional<std::string>, std::string>> modes = {
        {"Direct ", "direct"}, {"proxy", ""}, {std::nullopt, ""}};
    for (const auto& [mode, forced] : modes) {
        environment_.set(HF_DOWNLOAD_MODE_ENV, mode);
        for (const std::string route : {"auto", "proxy", "direct"}) {
            const auto request = whisper_model_download_request("turbo", route, "maximum", std::nullopt, std::nullopt,
                                                                std::nullopt, &engine_);
            EXPECT_EQ(request.route_policy, forced.empty() ? route : forced)
                << "mode " << mode.value_or("(unset)") << ", route " << route;
        }
    }
}

// Explicit arguments beat both the environment and the engine's table. The repository also decides
// the destination folder, while the file name still comes from the table entry for "tiny".
TEST_F(WhisperHubSettings, GivenJobIdRepositoryAndTokenWin) {
    environment_.set("HF_TOKEN", "hf_from_env");
    const auto request = whisper_model_download_request("tiny", "auto", "stable", "model-download-0123", "other/repo",
                                                        "hf_given", &engine_);
    EXPECT_EQ(request.job_id, "model-download-0123");
    EXPECT_EQ(request.repo_id, "other/repo");
    EXPECT_EQ(request.destination, (dir_ / "data" / "models" / "stt" / "other_repo").string());
    EXPECT_EQ(request.allow_patterns, std::vector<std::string>{TINY_FILE});
    EXPECT_EQ(request.token, "hf_given");
    // No endpoint is set in this test, so the public hub is the default.
    EXPECT_EQ(request.endpoint, "https://huggingface.co");
}

// Dots survive in a folder name, so ".." would lead out of the models folder and "/./" would
// shrink to ".", the folder itself. "///" shrinks to nothing, which names no folder of its own
// either.
TEST_F(WhisperHubSettings, RepositoriesThatCannotNameAFolderAreRefused) {
    for (const std::string repo : {"..", "/./", "///"}) {
        EXPECT_THROW(whisper_model_download_request("tiny", "auto", "maximum", std::nullopt, repo, std::nullopt, &engine_),
                     std::invalid_argument)
            << repo;
    }
}

// The same unknown id is treated in two ways: asking for a download throws, since there is no file
// to request, while the cache lookups answer that nothing is there.
TEST_F(WhisperHubSettings, AnIdOutsideTheTableIsAnInvalidSizeButNeverCached) {
    try {
        whisper_model_download_request("huge", "auto", "maximum", std::nullopt, std::nullopt, std::nullopt, &engine_);
        FAIL() << "an unknown id made a request";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid model size 'huge'");
    }
    EXPECT_EQ(whisper_model_cached_path("huge", &engine_), std::nullopt);
    EXPECT_FALSE(whisper_model_is_cached("huge", &engine_));
}

// The hub cache keeps snapshots/<commit>/ with refs/<revision> naming the commit; the data
// directory keeps the program's own downloads. Either counts when the model's file lies anywhere
// below the folder, and the hub cache is asked first.
TEST_F(WhisperHubSettings, CachedPathLooksInTheHubCacheThenTheDataDirectory) {
    // Names the folder whose path is expected back, or none.
    enum class Found { nothing, hub_snapshot, data_folder };
    struct Case {
        const char* name;
        std::vector<std::string> snapshot_files;
        std::vector<std::string> data_files;
        bool ref_names_missing_snapshot = false;
        Found found = Found::nothing;
    };
    const std::vector<Case> cases = {
        {"nothing anywhere", {}, {}, false, Found::nothing},
        {"data folder, file in a subfolder", {}, {"nested/deeper/ggml-tiny.bin"}, false, Found::data_folder},
        {"data folder holds another model only", {}, {TURBO_FILE}, false, Found::nothing},
        {"hub snapshot", {TINY_FILE}, {}, false, Found::hub_snapshot},
        {"hub snapshot wins over the data folder", {TINY_FILE}, {TINY_FILE}, false, Found::hub_snapshot},
        {"hub snapshot holds another model only", {TURBO_FILE}, {TINY_FILE}, false, Found::data_folder},
        {"ref names a snapshot that is gone", {TINY_FILE}, {TINY_FILE}, true, Found::data_folder},
    };
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    for (const Case& c : cases) {
        // A new root for each case keeps files written for one from being found in the next.
        const testing::TempDir root;
        const testing::ScopedEnv hub_cache("HF_HUB_CACHE", (root / "hub").string());
        const testing::ScopedEnv data_dir("TINDREL_DATA_DIR", (root / "data").string());
        const fs::path repo_cache = root / "hub" / "models--test-org--whisper-ggml";
        const fs::path snapshot = repo_cache / "snapshots" / commit;
        if (!c.snapshot_files.empty()) {
            // For the stale case the first digit of the commit changes from 0 to f, so the ref
            // names a folder that does not exist. The real snapshot is still on disk with the
            // right file, which shows that the ref decides and that snapshots are not simply
            // scanned.
            testing::write_file(repo_cache / "refs" / "main", c.ref_names_missing_snapshot ? "f" + commit.substr(1) : commit);
            for (const auto& file : c.snapshot_files) testing::write_file(snapshot / file, "weights");
        }
        const fs::path data = root / "data" / "models" / "stt" / REPO_FOLDER;
        for (const auto& file : c.data_files) testing::write_file(data / file, "weights");

        std::optional<std::string> expected;
        // The answer is the snapshot or data folder, not the model file in it. For
        // "nested/deeper/ggml-tiny.bin" it is still the top folder of the repository.
        if (c.found == Found::hub_snapshot) expected = snapshot.string();
        if (c.found == Found::data_folder) expected = data.string();
        EXPECT_EQ(whisper_model_cached_path("tiny", &engine_), expected) << c.name;
        // The yes-or-no form has to agree with the path lookup in each case.
        EXPECT_EQ(whisper_model_is_cached("tiny", &engine_), expected.has_value()) << c.name;
    }
}

}  // namespace
}  // namespace tindrel::recognition
